#include "internal/https/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/https/tls_util.h"
#include "internal/https/worker_pool.h"

namespace pellmora::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

const base::Error ErrBodyTooLarge = base::NewError("http: request body too large");

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string ReadWholeFile(const std::string& path, base::Error* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = base::Errorf("open %s: %s", path, std::strerror(errno));
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) *err = base::Errorf("read %s: %s", path, std::strerror(errno));
  return out.str();
}

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

std::string HostOf(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    auto close = remote_addr.find(']');
    if (close != std::string_view::npos &&
        (close + 1 == remote_addr.size() || remote_addr[close + 1] == ':')) {
      return std::string(remote_addr.substr(1, close - 1));
    }
    return std::string(remote_addr);
  }
  auto colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos || remote_addr.find(':') != colon) {
    return std::string(remote_addr);
  }
  return std::string(remote_addr.substr(0, colon));
}

void Router::Handle(std::string method, std::string path, int64_t body_limit, Handler handler) {
  paths_[std::move(path)][std::move(method)] = Route{body_limit, std::move(handler)};
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::string>* allowed) const {
  auto it = paths_.find(path);
  if (it == paths_.end()) return nullptr;
  const auto& methods = it->second;
  if (auto m = methods.find(std::string(method)); m != methods.end()) return &m->second;
  if (method == "HEAD") {
    if (auto m = methods.find("GET"); m != methods.end()) return &m->second;
  }
  if (allowed) {
    allowed->clear();
    for (const auto& [name, route] : methods) {
      allowed->push_back(name);
      if (name == "GET" && !methods.count("HEAD")) allowed->push_back("HEAD");
    }
    std::sort(allowed->begin(), allowed->end());
  }
  return nullptr;
}

base::Result<KeyPair> ParseKeyPair(std::string chain_pem, std::string key_pem) {
  ERR_clear_error();
  KeyPair kp;
  {
    BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
    X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf) return base::NewError("tls: failed to find any PEM data in certificate input");
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf.get(), &der);
    if (n <= 0) return base::Errorf("tls: %s", OpenSslErrors());
    kp.leaf_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    EvpKeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    if (!key) return base::NewError("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
      ERR_clear_error();
      return base::NewError("tls: private key does not match public key");
    }
  }
  kp.chain_pem = std::move(chain_pem);
  kp.key_pem = std::move(key_pem);
  return kp;
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  base::Error err;
  std::string chain = ReadWholeFile(cert_file, &err);
  if (err) return err;
  std::string key = ReadWholeFile(key_file, &err);
  if (err) return err;
  return ParseKeyPair(std::move(chain), std::move(key));
}

namespace {

// One open connection as the server's shutdown sees it.
struct ConnEntry {
  explicit ConnEntry(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  std::atomic<bool> idle{true};
  // Closes the socket; set and run on the strand only.
  std::function<void()> close;
};

// Hands a job to the pool; the completion resumes the awaiting coroutine on its executor.
struct PoolInitiation {
  WorkerPool* pool;
  asio::any_io_executor ex;
  std::shared_ptr<std::function<void()>> job;

  template <class Handler>
  void operator()(Handler handler) const {
    auto h = std::make_shared<Handler>(std::move(handler));
    auto ex_copy = ex;
    auto job_copy = job;
    pool->Post([h, ex_copy, job_copy] {
      (*job_copy)();
      asio::post(ex_copy, [h] { (*h)(); });
    });
  }
};

// Runs fn on the pool and resumes the coroutine on its own executor afterwards.
asio::awaitable<void> RunOnPool(WorkerPool& pool, std::shared_ptr<std::function<void()>> job) {
  auto ex = co_await asio::this_coro::executor;
  // A named initiation: temporaries with owning members inside a co_await expression are
  // mishandled by g++ 12.
  PoolInitiation init{&pool, ex, std::move(job)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                       asio::use_awaitable);
}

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
    for (const auto& f : req) headers_.Add(f.name_string(), std::string(f.value()));
    if (parser_.content_length()) content_length_ = *parser_.content_length();
  }

  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }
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
  std::string method_, path_, query_;
  Headers headers_;
  std::optional<uint64_t> content_length_;
  bool read_ = false;
  bool body_done_ = false;
  std::string body_;
  base::Error body_err_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions opts, Router router)
      : opts_(std::move(opts)),
        router_(std::move(router)),
        acceptor_strand_(asio::make_strand(ioc_)),
        acceptor_(acceptor_strand_),
        pool_(opts_.max_handler_threads),
        work_(asio::make_work_guard(ioc_)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }

  ~ServerImpl() override { Shutdown(); }

  base::Error Start() {
    if (opts_.tls) {
      ssl_.emplace(ssl::context::tls_server);
      SSL_CTX* c = ssl_->native_handle();
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
      SSL_CTX_set_alpn_select_cb(c, &SelectAlpn, nullptr);
      beast::error_code ec;
      ssl_->use_certificate_chain(asio::buffer(opts_.tls->chain_pem), ec);
      if (!ec) ssl_->use_private_key(asio::buffer(opts_.tls->key_pem), ssl::context::pem, ec);
      if (ec) return base::Errorf("tls: %s", ec.message());
    }
    auto ep = ResolveListen(opts_.listen);
    if (!ep.ok()) return ep.error();
    beast::error_code ec;
    acceptor_.open(ep->protocol(), ec);
    if (!ec && ep->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(*ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return base::Errorf("listen tcp %s: %s", opts_.listen.empty() ? ":0" : opts_.listen,
                          ec.message());
    }
    address_ = FormatEndpoint(acceptor_.local_endpoint());
    {
      std::lock_guard lock(mu_);
      accept_started_ = true;
    }
    asio::co_spawn(acceptor_strand_, AcceptLoop(), asio::detached);
    for (int i = 0; i < std::max(1, opts_.io_threads); ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
    return {};
  }

  std::string Address() const override { return address_; }

  void Shutdown() override {
    {
      std::unique_lock lock(mu_);
      if (shutdown_started_) {
        cv_.wait(lock, [&] { return shutdown_done_; });
        return;
      }
      shutdown_started_ = true;
      shutting_down_.store(true);
    }
    asio::post(acceptor_strand_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    std::unique_lock lock(mu_);
    for (auto& [id, c] : conns_) {
      if (c->idle.load()) PostClose(c);
    }
    bool drained = cv_.wait_for(lock, opts_.shutdown_grace, [&] { return Drained(); });
    if (!drained) {
      cancel_();
      for (auto& [id, c] : conns_) PostClose(c);
      cv_.wait(lock, [&] { return Drained(); });
    }
    lock.unlock();
    cancel_();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    lock.lock();
    shutdown_done_ = true;
    cv_.notify_all();
  }

 private:
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void*) {
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
      *out = sel;
      return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  base::Result<tcp::endpoint> ResolveListen(const std::string& listen) {
    std::string host, port;
    auto colon = listen.rfind(':');
    if (colon == std::string::npos)
      return base::Errorf("listen tcp %s: missing port in address", listen);
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    unsigned long p = 0;
    try {
      size_t used = 0;
      p = std::stoul(port, &used);
      if (used != port.size() || p > 65535) throw std::out_of_range("port");
    } catch (...) {
      return base::Errorf("listen tcp %s: invalid port", listen);
    }
    if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(p));
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return base::Errorf("listen tcp %s: %s", listen, ec.message());
    return results.begin()->endpoint();
  }

  bool Drained() const { return conns_.empty() && (accept_done_ || !accept_started_); }

  void PostClose(const std::shared_ptr<ConnEntry>& c) {
    asio::post(c->strand, [c] {
      if (c->close) c->close();
    });
  }

  void Log(const std::string& line) {
    if (opts_.error_log) opts_.error_log(line);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(ioc_);
      auto [ec, sock] = co_await acceptor_.async_accept(strand, kNoThrow);
      if (ec) {
        if (shutting_down_.load() || !acceptor_.is_open()) break;
        Log("http: Accept error: " + ec.message());
        asio::steady_timer t(acceptor_strand_, std::chrono::milliseconds(50));
        co_await t.async_wait(kNoThrow);
        continue;
      }
      auto entry = std::make_shared<ConnEntry>(strand);
      uint64_t id;
      {
        std::lock_guard lock(mu_);
        if (shutting_down_.load()) break;
        if (static_cast<int>(conns_.size()) >= opts_.max_connections) {
          beast::error_code ignored;
          sock.close(ignored);
          if (!limit_logged_) Log("http: connection limit reached; refusing connections");
          limit_logged_ = true;
          continue;
        }
        limit_logged_ = false;
        id = next_id_++;
        conns_.emplace(id, entry);
      }
      asio::co_spawn(strand, Serve(std::move(sock), entry), ForgetOnExit{this, id});
    }
    std::lock_guard lock(mu_);
    accept_done_ = true;
    cv_.notify_all();
  }

  struct ForgetOnExit {
    ServerImpl* self;
    uint64_t id;
    void operator()(std::exception_ptr) const { self->Forget(id); }
  };

  void Forget(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    cv_.notify_all();
  }

  asio::awaitable<void> Serve(tcp::socket sock, std::shared_ptr<ConnEntry> entry) {
    beast::error_code ec;
    auto remote_ep = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : FormatEndpoint(remote_ep);
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream tcp_stream(std::move(sock));
    if (!ssl_) {
      entry->close = Closer{&tcp_stream};
      if (shutting_down_.load()) entry->close();
      co_await ServeHttp(tcp_stream, *entry, remote);
      entry->close = nullptr;
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ssl_);
    entry->close = Closer{&beast::get_lowest_layer(stream)};
    if (shutting_down_.load()) entry->close();
    beast::get_lowest_layer(stream).expires_after(opts_.header_timeout);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (hec) {
      if (!shutting_down_.load()) {
        Log("http: TLS handshake error from " + remote + ": " + DescribeTlsError(hec));
      }
    } else {
      co_await ServeHttp(stream, *entry, remote);
    }
    entry->close = nullptr;
  }

  // After answering without reading the body: read and drop what the client still sends for a
  // moment, so closing does not reset the connection before the client has read the answer.
  static asio::awaitable<void> DiscardUnread(beast::tcp_stream& lowest) {
    lowest.expires_after(std::chrono::milliseconds(500));
    static char sink[16384];
    size_t total = 0;
    while (total < (4u << 20)) {
      auto [ec, n] = co_await lowest.socket().async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
      total += n;
    }
  }

  struct Closer {
    beast::tcp_stream* s;
    void operator()() const { CloseStream(*s); }
  };

  static void CloseStream(beast::tcp_stream& s) {
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
  }

  template <class Stream>
  asio::awaitable<void> WriteSimple(Stream& stream, http::status status, std::string body) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(opts_.write_timeout);
    co_await http::async_write(stream, res, kNoThrow);
  }

  // One handler call, run on the pool.
  struct HandlerJob {
    ServerImpl* self;
    const Handler* handler;
    ServerRequest* request;
    ResponseWriter* writer;
    std::string remote;
    void operator()() const {
      try {
        (*handler)(*request, *writer);
      } catch (const std::exception& e) {
        self->Log("http: panic serving " + remote + ": " + e.what());
        *writer = ResponseWriter();
        writer->WriteHeader(500);
      } catch (...) {
        self->Log("http: panic serving " + remote);
        *writer = ResponseWriter();
        writer->WriteHeader(500);
      }
    }
  };

  template <class Stream>
  asio::awaitable<void> ServeHttp(Stream& stream, ConnEntry& entry, const std::string& remote) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      if (buf.size() == 0) {
        entry.idle.store(true);
        if (shutting_down_.load()) co_return;
        lowest.expires_after(first ? opts_.header_timeout : opts_.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(8192), kNoThrow);
        if (ec) co_return;
        buf.commit(n);
      }
      entry.idle.store(false);
      first = false;
      const auto start = SteadyClock::now();
      http::request_parser<http::string_body> parser;
      parser.header_limit(opts_.max_header_bytes);
      parser.body_limit(boost::none);
      lowest.expires_at(start + opts_.header_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kNoThrow);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WriteSimple(stream, http::status::request_header_fields_too_large,
                               "431 Request Header Fields Too Large");
        } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                   ec != asio::error::eof && ec != asio::error::operation_aborted &&
                   ec != asio::ssl::error::stream_truncated &&
                   ec != asio::error::connection_reset) {
          co_await WriteSimple(stream, http::status::bad_request, "400 Bad Request");
        }
        co_return;
      }
      const auto header_end = SteadyClock::now();
      auto& req = parser.get();
      std::string_view target = req.target();
      std::string path(target.substr(0, target.find('?')));
      std::vector<std::string> allowed;
      const Router::Route* route = router_.Find(req.method_string(), path, &allowed);
      const bool is_head = req.method() == http::verb::head;

      ResponseWriter w;
      bool body_consumed = parser.is_done();
      if (route == nullptr) {
        w.headers().Set("Content-Type", "text/plain; charset=utf-8");
        w.headers().Set("X-Content-Type-Options", "nosniff");
        if (allowed.empty()) {
          w.WriteHeader(404);
          w.Write("404 page not found\n");
        } else {
          std::string allow;
          for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
          w.headers().Set("Allow", allow);
          w.WriteHeader(405);
          w.Write("Method Not Allowed\n");
        }
      } else {
        auto [rctx, rcancel] = base::WithCancel(ctx_);
        auto r =
            std::make_shared<RequestImpl<Stream>>(stream, buf, parser, entry.strand, remote, rctx,
                                                  route->body_limit, start + opts_.read_timeout);
        auto job = std::make_shared<std::function<void()>>(
            HandlerJob{this, &route->handler, r.get(), &w, remote});
        co_await RunOnPool(pool_, std::move(job));
        rcancel();
        body_consumed = r->BodyConsumed();
      }

      const bool keep_alive = req.keep_alive() && body_consumed && !shutting_down_.load() &&
                              !EqualFold(w.headers().Get("Connection"), "close");
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(w.status()));
      for (const auto& [name, value] : w.headers().entries()) res.insert(name, value);
      if (!res.count(http::field::date)) res.set(http::field::date, HttpDate());
      const int status = w.status();
      const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
      if (!bodiless) {
        if (!res.count(http::field::content_type) && !w.body().empty()) {
          res.set(http::field::content_type, "text/plain; charset=utf-8");
        }
        res.content_length(w.body().size());
        if (!is_head) res.body() = w.body();
      }
      res.keep_alive(keep_alive);
      const auto write_deadline = header_end + opts_.write_timeout;
      if (SteadyClock::now() >= write_deadline) co_return;
      lowest.expires_at(write_deadline);
      http::response_serializer<http::string_body> sr{res};
      beast::error_code wec;
      if (is_head || bodiless) {
        std::tie(wec, std::ignore) = co_await http::async_write_header(stream, sr, kNoThrow);
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(stream, sr, kNoThrow);
      }
      if (wec || !keep_alive) {
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!wec && !body_consumed) co_await DiscardUnread(lowest);
        co_return;
      }
    }
  }

  ServerOptions opts_;
  Router router_;
  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> acceptor_strand_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> ssl_;
  WorkerPool pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::string address_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<ConnEntry>> conns_;
  uint64_t next_id_ = 0;
  bool accept_done_ = false;
  bool accept_started_ = false;
  bool limit_logged_ = false;
  bool shutdown_started_ = false;
  bool shutdown_done_ = false;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Router router) {
  auto s = std::make_unique<ServerImpl>(std::move(options), std::move(router));
  if (auto err = s->Start()) {
    s->Shutdown();
    return err;
  }
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace pellmora::https
