// The HTTPS client's HTTP/1.1 exchanges: one request, then its answer, on a connection that may
// be kept for the next.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <optional>

#include "internal/https/client_internal.h"

namespace pellmora::https::internal {
namespace {

namespace http = beast::http;
using AnswerParser = http::response_parser<http::buffer_body>;

// The request as sent: absolute-form to a plain-HTTP proxy, origin-form otherwise.
http::request<http::string_body> BuildRequest(const Target& t,
                                              const std::optional<ProxyInfo>& proxy,
                                              const Request& req) {
  http::request<http::string_body> hreq;
  hreq.version(11);
  hreq.method_string(req.method);
  if (proxy && t.scheme == "http") {
    hreq.target(t.scheme + "://" + t.authority + t.target);
    if (!proxy->auth_header.empty()) hreq.set(http::field::proxy_authorization, proxy->auth_header);
  } else {
    hreq.target(t.target);
  }
  hreq.set(http::field::host, t.authority);
  bool has_ua = false;
  // These four fields are set from the target and the body here, so the caller's copies are
  // dropped to avoid duplicates or a conflicting length. The rest go through insert, which keeps
  // repeated fields where set would leave only the last.
  for (const auto& [name, value] : req.headers.entries()) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
      continue;
    }
    if (EqualFold(name, "User-Agent")) has_ua = true;
    hreq.insert(name, value);
  }
  if (!has_ua) hreq.set(http::field::user_agent, "Pellmora");
  if (req.has_body || !req.body.empty()) {
    hreq.body() = req.body;
    hreq.content_length(req.body.size());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A bodyless POST, PUT or PATCH states a length of 0, while a bodyless GET carries no length
    // at all.
    hreq.content_length(0);
  }
  return hreq;
}

// Reads the answer's header into p, skipping interim 1xx answers; false with step filled when
// it did not come.
template <class Stream>
asio::awaitable<bool> ReadAnswerHeader(Stream& stream, Conn& conn, const Request& req,
                                       const Deadlines& d, const ClientOptions& opts,
                                       std::optional<AnswerParser>& p, StepError& step) {
  auto& lowest = conn.lowest();
  for (;;) {
    // A parser handles one message, so each interim answer needs a new one. Bytes read past the
    // header stay in conn.buf for the next parser.
    p.emplace();
    p->header_limit(1 << 20);
    // The parser's own body limit is off because ExchangeOn cuts the body at max_body and still
    // returns the answer.
    p->body_limit(boost::none);
    // An answer to HEAD may state a Content-Length with no body following; without skip the read
    // would wait for it.
    if (req.method == "HEAD") p->skip(true);
    lowest.expires_at(Earlier(d.overall, opts.response_header_timeout));
    const size_t before = conn.buf.size();
    auto [hec, hn] = co_await http::async_read_header(stream, conn.buf, *p, kNoThrow);
    if (hec) {
      step.ec = hec;
      // Bytes already buffered before the read count too, since they also came from the server.
      step.any_response_byte = before > 0 || hn > 0 || conn.buf.size() > 0;
      if (hec == beast::error::timeout) step.err = HeaderTimeoutError(d);
      co_return false;
    }
    int s = p->get().result_int();
    // 101 ends the exchange of interim answers, so it is handed back as a final one.
    if (s >= 100 && s < 200 && s != 101) continue;
    co_return true;
  }
}

// Writes the request, reads the header through ReadAnswerHeader, then gathers the body in chunks.
// It is a template because the TLS and plain streams are different types.
template <class Stream>
asio::awaitable<Exchanged> ExchangeOn(Stream& stream, Conn& conn, const Target& t,
                                      const std::optional<ProxyInfo>& proxy, const Request& req,
                                      const Deadlines& d, const ClientOptions& opts,
                                      StepError& step) {
  http::request<http::string_body> hreq = BuildRequest(t, proxy, req);
  auto& lowest = conn.lowest();
  lowest.expires_at(d.overall);
  auto [wec, wn] = co_await http::async_write(stream, hreq, kNoThrow);
  // A server may answer (and close) before taking the whole body; its answer still counts.
  if (wec && wec != asio::error::broken_pipe && wec != asio::error::connection_reset) {
    step.ec = wec;
    co_return std::nullopt;
  }
  std::optional<AnswerParser> p;
  if (!co_await ReadAnswerHeader(stream, conn, req, d, opts, p, step)) co_return std::nullopt;
  step.any_response_byte = true;
  Response resp;
  resp.status = p->get().result_int();
  for (const auto& f : p->get()) resp.headers.Add(f.name_string(), std::string(f.value()));
  // Body, kept up to max_body.
  const size_t max_body = req.max_body < 0 ? 0 : static_cast<size_t>(req.max_body);
  char chunk[16384];
  lowest.expires_at(d.overall);
  while (!p->is_done()) {
    p->get().body().data = chunk;
    p->get().body().size = sizeof chunk;
    auto [bec, bn] = co_await http::async_read(stream, conn.buf, *p, kNoThrow);
    // The parser leaves the unused part of chunk in size: with 12000 of 16384 left over, 4384
    // bytes arrived. need_buffer only says that chunk is full, so it is cleared and the loop
    // offers chunk again.
    size_t got = sizeof chunk - p->get().body().size;
    if (bec == http::error::need_buffer) bec = {};
    size_t room = max_body > resp.body.size() ? max_body - resp.body.size() : 0;
    resp.body.append(chunk, std::min(got, room));
    // A body of exactly max_body bytes is not truncated. With max_body 20000, a first full chunk
    // leaves room for 3616, and a second full one is cut there. The unread rest would be taken for
    // the next answer, so the connection is not reusable.
    if (got > room) {
      resp.truncated = true;
      co_return std::make_pair(std::move(resp), false);
    }
    if (bec) {
      step.ec = bec;
      step.err = BodyReadError(d, bec);
      co_return std::nullopt;
    }
  }
  resp.proto = "HTTP/1.1";
  // keep_alive is false when the server asked to close or when the body's end was marked only by
  // the close.
  co_return std::make_pair(std::move(resp), p->get().keep_alive());
}

}  // namespace

asio::awaitable<Exchanged> ExchangeHttp1(Conn& conn, const Target& t,
                                         const std::optional<ProxyInfo>& proxy, const Request& req,
                                         const Deadlines& d, const ClientOptions& opts,
                                         StepError& step) {
  if (conn.tls) co_return co_await ExchangeOn(*conn.tls, conn, t, proxy, req, d, opts, step);
  co_return co_await ExchangeOn(*conn.tcp, conn, t, proxy, req, d, opts, step);
}

}  // namespace pellmora::https::internal
