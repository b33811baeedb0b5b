// The HTTPS client's parts shared by its protocols (internal to this package): client.cc dials,
// pools connections and follows redirects; client_http1.cc and client_http2.cc each carry one
// request over a connection of their protocol through ExchangeHttp1 or ExchangeHttp2, the
// connection interface below.
#ifndef PELLMORA_INTERNAL_HTTPS_CLIENT_INTERNAL_H_
#define PELLMORA_INTERNAL_HTTPS_CLIENT_INTERNAL_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/https/asio_util.h"
#include "internal/https/client.h"

struct nghttp2_session;

namespace pellmora::https::internal {

namespace beast = boost::beast;

struct H2Exchange;

// One connection to a server (or through a proxy), owned by one request at a time. Touched on
// the client's I/O thread only.
struct Conn {
  // Set once closed, so a closed connection never goes back to (or out of) the idle pool.
  bool closed = false;
  std::unique_ptr<beast::tcp_stream> tcp;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buf;
  base::Error verify_error;
  // Set when the server chose HTTP/2; one request at a time runs on it.
  nghttp2_session* h2 = nullptr;
  H2Exchange* exchange = nullptr;
  ~Conn();
  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *tcp; }
  void Close();
};

struct Target {
  std::string scheme;
  std::string host;  // as dialed: no brackets
  std::string port;
  std::string authority;  // host[:port] for Host and CONNECT
  std::string target;     // origin-form path and query
  bool ip_literal = false;
};

struct ProxyInfo {
  std::string host, port, authority, auth_header;
};

// The deadline of one Do: the earlier of the context's and the client's own.
struct Deadlines {
  SteadyClock::time_point overall = SteadyClock::time_point::max();
  bool client_limited = false;
};

// How one failed step is reported.
struct StepError {
  beast::error_code ec;
  base::Error err;
  bool any_response_byte = false;
};

// The earlier of a and now + limit (a when limit is not positive).
SteadyClock::time_point Earlier(SteadyClock::time_point a, std::chrono::milliseconds limit);
// The error of a response whose headers did not arrive in time.
base::Error HeaderTimeoutError(const Deadlines& d);
// The error of a body that could not be read to its end; always matches ErrBodyRead.
base::Error BodyReadError(const Deadlines& d, const beast::error_code& ec);
std::string ToLower(std::string_view s);

// The connection interface: each carries req on conn and reads the answer, keeping up to
// req.max_body bytes of its body. They return the answer and whether conn may carry another
// request, or nullopt with step saying what failed (and whether any answer byte came, which
// decides whether a reused connection's failure is retried). Run on the client's I/O thread.
using Exchanged = std::optional<std::pair<Response, bool>>;
// HTTP/1.1, over plain TCP or TLS, directly or through proxy.
asio::awaitable<Exchanged> ExchangeHttp1(Conn& conn, const Target& t,
                                         const std::optional<ProxyInfo>& proxy, const Request& req,
                                         const Deadlines& d, const ClientOptions& opts,
                                         StepError& step);
// HTTP/2 (chosen by ALPN) on a connection StartHttp2 has set up.
asio::awaitable<Exchanged> ExchangeHttp2(Conn& conn, const Target& t, const Request& req,
                                         const Deadlines& d, const ClientOptions& opts,
                                         StepError& step);
// Starts the client side of HTTP/2 on conn; false when the library refused.
bool StartHttp2(Conn& conn);

}  // namespace pellmora::https::internal

#endif  // PELLMORA_INTERNAL_HTTPS_CLIENT_INTERNAL_H_
