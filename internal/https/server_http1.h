// The HTTPS server's HTTP/1.1 connection, a template over its stream, instantiated for TLS in
// server_http1.cc and for plain TCP in server_http1_tcp.cc so that each file compiles the HTTP
// templates for one stream only. Internal to this package.
#ifndef PELLMORA_INTERNAL_HTTPS_SERVER_HTTP1_H_
#define PELLMORA_INTERNAL_HTTPS_SERVER_HTTP1_H_

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <memory>
#include <optional>
#include <tuple>

#include "internal/https/server_internal.h"

namespace pellmora::https::internal {

namespace http = beast::http;
using Parser = http::request_parser<http::string_body>;

// Runs job on the pool and resumes the coroutine on its own executor afterwards.
asio::awaitable<void> RunOnPool(WorkerPool& pool, std::shared_ptr<std::function<void()>> job);

// After answering without reading the body: read and drop what the client still sends for a
// moment, so closing does not reset the connection before the client has read the answer.
asio::awaitable<void> DiscardUnread(beast::tcp_stream& lowest);

// One request as its handler sees it; ReadBody reads the rest of the body on the connection's
// strand while the handler's thread waits.
template <class Stream>
class RequestImpl : public ServerRequest {
 public:
  RequestImpl(Stream& stream, beast::flat_buffer& buf,
              http::request_parser<http::string_body>& parser,
              asio::strand<asio::io_context::executor_type> strand, std::string remote,
              base::Context ctx, int64_t limit, SteadyClock::time_point read_deadline)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        strand_(std::move(strand)),
        remote_(std::move(remote)),
        ctx_(std::move(ctx)),
        limit_(limit),
        read_deadline_(read_deadline) {
    const auto& req = parser_.get();
    method_ = std::string(req.method_string());
    std::string_view target = req.target();
    auto q = target.find('?');
    path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) query_ = std::string(target.substr(q + 1));
    proto_ = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : req) headers_.Add(f.name_string(), std::string(f.value()));
    if (parser_.content_length()) content_length_ = *parser_.content_length();
  }

  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }
  const std::string& proto() const override { return proto_; }
  const Headers& headers() const override { return headers_; }
  const std::string& remote_addr() const override { return remote_; }
  std::optional<uint64_t> content_length() const override { return content_length_; }
  const base::Context& context() const override { return ctx_; }

  base::Result<std::string> ReadBody() override {
    if (read_) {
      if (body_err_) return body_err_;
      return body_;
    }
    read_ = true;
    if (parser_.is_done()) return body_;
    if (limit_ >= 0 && content_length_ && *content_length_ > static_cast<uint64_t>(limit_)) {
      body_err_ = ErrBodyTooLarge;
      return body_err_;
    }
    if (limit_ >= 0) {
      parser_.body_limit(static_cast<uint64_t>(limit_));
    } else {
      parser_.body_limit(boost::none);
    }
    bool expect_continue = EqualFold(headers_.Get("Expect"), "100-continue");
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    asio::post(strand_, [this, expect_continue, &done] {
      beast::get_lowest_layer(stream_).expires_at(read_deadline_);
      auto read = [this, &done] {
        http::async_read(stream_, buf_, parser_,
                         [&done](beast::error_code ec, size_t) { done.set_value(ec); });
      };
      if (!expect_continue) return read();
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [read, &done](beast::error_code ec, size_t) {
                          if (ec) return done.set_value(ec);
                          read();
                        });
    });
    beast::error_code ec = fut.get();
    if (ec == http::error::body_limit) {
      body_err_ = ErrBodyTooLarge;
    } else if (ec) {
      body_err_ = base::Errorf("read request body: %s", ec.message());
    } else {
      body_ = std::move(parser_.get().body());
      body_done_ = true;
      return body_;
    }
    return body_err_;
  }

  // Whether the connection can carry another request after this one.
  bool BodyConsumed() const { return parser_.is_done() || body_done_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buf_;
  http::request_parser<http::string_body>& parser_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::string remote_;
  base::Context ctx_;
  int64_t limit_;
  SteadyClock::time_point read_deadline_;
  std::string method_, path_, query_, proto_;
  Headers headers_;
  std::optional<uint64_t> content_length_;
  bool read_ = false;
  bool body_done_ = false;
  std::string body_;
  base::Error body_err_;
};

// One HTTP/1.1 connection: each request's header is read, its handler run on the pool and its
// answer written before the next request is read. Runs on the connection's strand.
template <class Stream>
class Http1Conn {
 public:
  Http1Conn(ServerCore& server, Stream& stream, ConnEntry& entry, const std::string& remote)
      : server_(server),
        opts_(server.options()),
        stream_(stream),
        entry_(entry),
        remote_(remote),
        lowest_(beast::get_lowest_layer(stream)) {}

  // Serves requests until the peer or a limit ends the connection, or the server shuts down.
  asio::awaitable<void> Run() {
    bool first = true;
    for (;;) {
      if (buf_.size() == 0) {
        entry_.idle.store(true);
        if (server_.shutting_down()) co_return;
        lowest_.expires_after(first ? opts_.header_timeout : opts_.idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(8192), kNoThrow);
        if (ec) co_return;
        buf_.commit(n);
      }
      entry_.idle.store(false);
      first = false;
      if (!co_await ServeOne()) co_return;
    }
  }

 private:
  // Reads, handles and answers one request; false when the connection is to end.
  asio::awaitable<bool> ServeOne() {
    const auto start = SteadyClock::now();
    Parser parser;
    parser.header_limit(opts_.max_header_bytes);
    parser.body_limit(boost::none);
    lowest_.expires_at(start + opts_.header_timeout);
    beast::error_code ec = co_await ReadHeader(parser);
    if (ec) {
      co_await RefuseHeader(ec);
      co_return false;
    }
    const auto header_end = SteadyClock::now();
    ResponseWriter w;
    const bool body_consumed = co_await Handle(parser, start, w);
    co_return co_await WriteAnswer(parser.get(), w, body_consumed, header_end);
  }

  // Reads a request header into parser, leaving any body bytes in buf_. The parser's own limit
  // counts only the bytes it has not yet taken in, so a header arriving in several reads could
  // pass it; here the whole header counts.
  asio::awaitable<beast::error_code> ReadHeader(Parser& parser) {
    size_t taken = 0;
    for (;;) {
      if (buf_.size() > 0) {
        beast::error_code ec;
        const size_t used = parser.put(buf_.data(), ec);
        buf_.consume(used);
        taken += used;
        if (parser.is_header_done()) co_return beast::error_code();
        if (ec && ec != http::error::need_more) co_return ec;
      }
      const size_t held = taken + buf_.size();
      if (held >= opts_.max_header_bytes) co_return http::error::header_limit;
      auto [ec, n] = co_await stream_.async_read_some(
          buf_.prepare(std::min<size_t>(16384, opts_.max_header_bytes - held)), kNoThrow);
      if (ec == asio::error::eof) {
        co_return held == 0 ? beast::error_code(http::error::end_of_stream)
                            : beast::error_code(http::error::partial_message);
      }
      if (ec) co_return ec;
      buf_.commit(n);
    }
  }

  // Answers a header that could not be read: 431 past the limit, 400 when malformed, nothing
  // when the peer went away or took too long.
  asio::awaitable<void> RefuseHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      co_await WriteSimple(HeaderTooLargeAnswer());
      // The rest of the header may still be on its way; closing on it would reset the
      // connection before the client has read the answer.
      beast::error_code ignored;
      lowest_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_await DiscardUnread(lowest_);
    } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
               ec != asio::error::eof && ec != asio::error::operation_aborted &&
               ec != asio::ssl::error::stream_truncated && ec != asio::error::connection_reset) {
      ResponseWriter bad;
      bad.WriteHeader(400);
      bad.Write("400 Bad Request");
      co_await WriteSimple(std::move(bad));
    }
  }

  // Writes an answer of the server's own and ends the connection.
  asio::awaitable<void> WriteSimple(ResponseWriter w) {
    CompleteAnswer(w);
    http::response<http::string_body> res{static_cast<http::status>(w.status()), 11};
    for (const auto& [name, value] : w.headers().entries()) res.insert(name, value);
    res.set(http::field::connection, "close");
    res.body() = w.body();
    res.prepare_payload();
    lowest_.expires_after(opts_.write_timeout);
    co_await http::async_write(stream_, res, kNoThrow);
  }

  // Fills w: the router's own answer, or the route's handler's, run on the pool. Returns
  // whether the request's body has been read to its end.
  asio::awaitable<bool> Handle(Parser& parser, SteadyClock::time_point start, ResponseWriter& w) {
    auto& req = parser.get();
    std::string_view target = req.target();
    std::string path(target.substr(0, target.find('?')));
    const Router::Route* route = RouteFor(server_.router(), req.method_string(), path, w);
    if (!route) co_return parser.is_done();
    auto [rctx, rcancel] = base::WithCancel(server_.context());
    auto r =
        std::make_shared<RequestImpl<Stream>>(stream_, buf_, parser, entry_.strand, remote_, rctx,
                                              route->body_limit, start + opts_.read_timeout);
    ServerCore* server = &server_;
    const Handler* handler = &route->handler;
    const std::string* remote = &remote_;
    ServerRequest* request = r.get();
    auto job = std::make_shared<std::function<void()>>([server, handler, request, &w, remote] {
      server->RunHandler(*handler, *request, w, *remote);
    });
    co_await RunOnPool(server_.pool(), std::move(job));
    rcancel();
    co_return r->BodyConsumed();
  }

  // Writes w as the answer to req; false when the connection is to end.
  asio::awaitable<bool> WriteAnswer(const http::request<http::string_body>& req, ResponseWriter& w,
                                    bool body_consumed, SteadyClock::time_point header_end) {
    const bool is_head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive() && body_consumed && !server_.shutting_down() &&
                            !EqualFold(w.headers().Get("Connection"), "close");
    const bool with_body = CompleteAnswer(w);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(w.status()));
    for (const auto& [name, value] : w.headers().entries()) res.insert(name, value);
    if (with_body) {
      res.content_length(w.body().size());
      if (!is_head) res.body() = w.body();
    }
    res.keep_alive(keep_alive);
    const auto write_deadline = header_end + opts_.write_timeout;
    if (SteadyClock::now() >= write_deadline) co_return false;
    lowest_.expires_at(write_deadline);
    http::response_serializer<http::string_body> sr{res};
    beast::error_code wec;
    if (is_head || !with_body) {
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream_, sr, kNoThrow);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream_, sr, kNoThrow);
    }
    if (wec || !keep_alive) {
      beast::error_code ignored;
      lowest_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!wec && !body_consumed) co_await DiscardUnread(lowest_);
      co_return false;
    }
    co_return true;
  }

  ServerCore& server_;
  const ServerOptions& opts_;
  Stream& stream_;
  ConnEntry& entry_;
  const std::string& remote_;
  beast::tcp_stream& lowest_;
  beast::flat_buffer buf_;
};

}  // namespace pellmora::https::internal

#endif  // PELLMORA_INTERNAL_HTTPS_SERVER_HTTP1_H_
