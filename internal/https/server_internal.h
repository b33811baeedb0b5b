// The HTTPS server's parts shared by its protocols (internal to this package): server.cc listens,
// shakes hands and shuts down; server_http1.cc and server_http2.cc each serve one connection of
// their protocol through ServeHttp1 or ServeHttp2, the connection interface below.
#ifndef PELLMORA_INTERNAL_HTTPS_SERVER_INTERNAL_H_
#define PELLMORA_INTERNAL_HTTPS_SERVER_INTERNAL_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/https/asio_util.h"
#include "internal/https/server.h"
#include "internal/https/worker_pool.h"

namespace pellmora::https::internal {

namespace beast = boost::beast;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One open connection as the server's shutdown sees it.
struct ConnEntry {
  explicit ConnEntry(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  std::atomic<bool> idle{true};
  // Closes the socket; set and run on the strand only.
  std::function<void()> close;
  // Asks the peer to stop opening requests (HTTP/2 GOAWAY); set and run on the strand only.
  std::function<void()> drain;
};

// What a connection uses of the server that accepted it: options, routes, the handlers' pool,
// the requests' parent context, the shutdown flag and the server's own log. Thread-safe.
class ServerCore {
 public:
  ServerCore(ServerOptions opts, Router router);

  const ServerOptions& options() const { return opts_; }
  const Router& router() const { return router_; }
  WorkerPool& pool() { return pool_; }
  // Parent of every request's context; ends when the server gives up on running requests.
  const base::Context& context() const { return ctx_; }
  // True from the start of Shutdown: connections take no new requests.
  bool shutting_down() const { return shutting_down_.load(); }

  // Writes a line of the server's own (no-op without an error log).
  void Log(const std::string& line);
  // Writes a line of the server's own, a few a second at most for one kind of line from one
  // client host, so a flood of them stays a few lines. Lines held back from hosts the throttle no
  // longer tells apart are counted in a line of their own that names none of them.
  void LogFrom(std::string_view kind, std::string_view remote, std::string line);
  // Calls handler on the calling thread (a pool thread); a handler that throws is logged and
  // answered with 500.
  void RunHandler(const Handler& handler, ServerRequest& request, ResponseWriter& writer,
                  const std::string& remote);

 protected:
  ServerOptions opts_;
  Router router_;
  // The connections' I/O. Declared before the pool so that it outlives it: a handler's job may
  // hold the last reference to a connection whose timers belong to it.
  asio::io_context ioc_;
  WorkerPool pool_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> shutting_down_{false};

 private:
  base::LogThrottle log_throttle_;
};

// The route for a request, or nullptr when w already holds the router's own answer (404, 405).
const Router::Route* RouteFor(const Router& router, std::string_view method, std::string_view path,
                              ResponseWriter& w);
// The answer a request gets when its header fields pass the limit.
ResponseWriter HeaderTooLargeAnswer();
// Adds the fields every answer carries; false for statuses that have no body (and no length).
bool CompleteAnswer(ResponseWriter& w);

// The connection interface: each serves one accepted connection's requests in its protocol until
// the connection ends, on the connection's strand (entry.strand). They set entry.close (and
// entry.drain) for the server's shutdown, mark the connection idle between requests, and take
// no new request once the server is shutting down. remote is the peer's "host:port".
//
// HTTP/1.1 with keep-alive, over plain TCP (loopback stand-ins) or TLS.
asio::awaitable<void> ServeHttp1(ServerCore& server, TcpStream& stream, ConnEntry& entry,
                                 const std::string& remote);
asio::awaitable<void> ServeHttp1(ServerCore& server, TlsStream& stream, ConnEntry& entry,
                                 const std::string& remote);
// HTTP/2 (chosen by ALPN), over TLS.
asio::awaitable<void> ServeHttp2(ServerCore& server, TlsStream& stream, ConnEntry& entry,
                                 const std::string& remote);

}  // namespace pellmora::https::internal

#endif  // PELLMORA_INTERNAL_HTTPS_SERVER_INTERNAL_H_
