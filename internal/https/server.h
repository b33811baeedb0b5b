// HTTPS server: TLS 1.3 over TCP, HTTP/2 or HTTP/1.1 with keep-alive (chosen by ALPN), routes by
// method and exact path; both framings share the router, limits and time-outs.
//
// Handlers are plain blocking functions run on an elastic worker pool, so they may call other
// services; the request's body is read only when the handler asks for it, after it has checked
// the caller. Beast and Asio stay inside the package's .cc files and private headers.
#ifndef PELLMORA_INTERNAL_HTTPS_SERVER_H_
#define PELLMORA_INTERNAL_HTTPS_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/https/message.h"

namespace pellmora::https {

// "http: request body too large": ReadBody went past the route's limit.
extern const base::Error ErrBodyTooLarge;

// One request as a handler sees it. Used by one handler call only; not thread-safe.
class ServerRequest {
 public:
  virtual ~ServerRequest() = default;
  virtual const std::string& method() const = 0;
  // The path part of the request target (before any "?"), as sent.
  virtual const std::string& path() const = 0;
  // The query part after "?" (empty when none).
  virtual const std::string& query() const = 0;
  // The protocol the request came by: "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0".
  virtual const std::string& proto() const = 0;
  virtual const Headers& headers() const = 0;
  // The peer's address: "1.2.3.4:5678" or "[::1]:5678".
  virtual const std::string& remote_addr() const = 0;
  // The declared Content-Length, if any.
  virtual std::optional<uint64_t> content_length() const = 0;
  // Ends when the server gives up on running requests during shutdown.
  virtual const base::Context& context() const = 0;
  // Reads the whole body (once; later calls return the same result). Blocks the handler's thread.
  // Fails with ErrBodyTooLarge past the route's limit, or with the transport's error (time-out,
  // closed connection).
  virtual base::Result<std::string> ReadBody() = 0;
};

// The host part of a remote address ("1.2.3.4:5678" gives "1.2.3.4", "[::1]:80" gives "::1");
// the whole text when it has no port part.
std::string HostOf(std::string_view remote_addr);

// The answer a handler builds. The body is buffered and sent after the handler returns.
class ResponseWriter {
 public:
  Headers& headers() { return headers_; }
  // Sets the status; only the first call (or the first Write) counts.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends to the body; sets status 200 when none was set.
  void Write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

// Routes by method and exact path. GET routes also answer HEAD (without body); a known path asked
// with another method gets 405 with Allow; an unknown path gets 404 "404 page not found".
class Router {
 public:
  // body_limit: the most body bytes ReadBody gives; negative means no limit.
  void Handle(std::string method, std::string path, int64_t body_limit, Handler handler);

  struct Route {
    int64_t body_limit = 0;
    Handler handler;
  };
  // The route for method and path; nullptr and the allowed methods (for 405) when none matches.
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::string>* allowed) const;

 private:
  std::map<std::string, std::map<std::string, Route>, std::less<>> paths_;
};

// Certificate chain and key as PEM text, with the chain's first certificate as DER.
struct KeyPair {
  std::string chain_pem;
  std::string key_pem;
  std::string leaf_der;
};

// Splits a listen address ("host:port", "[v6]:port", ":port") into host (empty: every address)
// and port (a decimal 0 to 65535; 0 asks for a free port) by base::SplitHostPort, without looking
// the host up. Fails with "listen tcp <listen>: missing port in address" for a text without a
// colon, "listen tcp: " and the splitter's failure for another malformed text (an unbracketed IPv6
// host among them), or "listen tcp <listen>: invalid port".
base::Error ParseListenAddress(const std::string& listen, std::string* host, uint16_t* port);

// Reads a PEM certificate chain and its private key (each a regular file of at most
// base::kMaxPemFileBytes) and checks that they belong together. Fails with the file error or the
// TLS library's error.
base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);
// Same from PEM text.
base::Result<KeyPair> ParseKeyPair(std::string chain_pem, std::string key_pem);

struct ServerOptions {
  // host:port to listen on; ":port" means every address, and "" is refused (it has no port).
  std::string listen;
  // TLS key pair; without one the server speaks plain HTTP (loopback stand-ins only).
  std::optional<KeyPair> tls;
  // Offer HTTP/2 by ALPN; off, the handshake names no protocol and clients stay on HTTP/1.1
  // (a stand-in for servers without HTTP/2).
  bool http2 = true;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds read_timeout{20'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds idle_timeout{90'000};
  std::chrono::milliseconds shutdown_grace{5'000};
  uint32_t max_header_bytes = 64 << 10;
  int max_connections = 4096;
  int io_threads = 2;
  int max_handler_threads = 256;
  // Receives the server's own error lines (failed TLS handshakes, refused connections).
  std::function<void(const std::string&)> error_log;
};

class Server {
 public:
  // Listens and starts serving at once. Fails when the address cannot be bound or the TLS
  // settings are refused.
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions options, Router router);

  virtual ~Server() = default;
  // The address actually listened on, host:port.
  virtual std::string Address() const = 0;
  // Graceful stop: no new connections, idle ones closed, running requests get the shutdown grace,
  // then their contexts end and their connections close. Blocks until every handler returned.
  // Idempotent and thread-safe; must not be called from a handler.
  virtual void Shutdown() = 0;
};

}  // namespace pellmora::https

#endif  // PELLMORA_INTERNAL_HTTPS_SERVER_H_
