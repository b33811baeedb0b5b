// HTTP(S) client over Beast + OpenSSL: HTTP/2 (by ALPN) or HTTP/1.1 with connection reuse, TLS
// either checked by a caller's peer check (certificate pinning) or by the trust store with
// host-name check and SNI, proxies (from the environment or given), per-request deadlines from the
// context.
//
// Requests run on a small process-wide I/O thread pool; Do blocks the calling thread and must not
// be called from a handler of those threads (use DoAsync from Asio code).
#ifndef PELLMORA_INTERNAL_HTTPS_CLIENT_H_
#define PELLMORA_INTERNAL_HTTPS_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/lookup.h"
#include "internal/base/result.h"
#include "internal/https/message.h"

namespace pellmora::https {

struct ClientOptions {
  // When set, replaces the chain and host-name checks: called during every TLS handshake with the
  // peer's certificates as DER (leaf first; empty when the peer sent none). A failure ends the
  // handshake before anything is sent, and its text appears in the request's error.
  std::function<base::Error(const std::vector<std::string>& chain_der)> verify_peer;
  // Extra trust roots (PEM) for the ordinary check; empty means the system trust store only.
  std::string ca_pem;
  // Lowest TLS version: 12 or 13.
  int min_tls_version = 12;

  // Offer HTTP/2 first when connecting by TLS; servers without it answer over HTTP/1.1.
  bool http2 = true;

  // Take the proxy from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case).
  bool proxy_from_environment = false;
  // A fixed proxy, "http://host:port"; wins over the environment. Loopback targets never use one.
  std::string proxy_url;

  // The lookup of target and proxy host names (an IP address needs none); empty means the
  // system's. A request that ends first leaves it running on its own thread.
  base::HostLookup lookup;

  std::chrono::milliseconds dial_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Limit for the answer's header after the request was sent; zero means none.
  std::chrono::milliseconds response_header_timeout{0};
  // Overall limit of one Do (redirects and body included); zero means none.
  std::chrono::milliseconds timeout{0};

  // Idle kept-alive connections: at most this many in all, each closed after idle_timeout.
  int max_idle_connections = 100;
  std::chrono::milliseconds idle_timeout{90'000};

  // Redirects followed; zero returns 3xx answers as they are. The Authorization header never
  // follows a redirect to another host or to plain HTTP.
  int max_redirects = 0;
  // Asked before each redirect with the next URL and the count so far; a failure stops and
  // becomes the request's error.
  std::function<base::Error(const std::string& next_url, int followed)> check_redirect;

  // Called with every answer received (before redirects are followed), from an I/O thread.
  std::function<void(const Response&)> on_response;
};

// Matches (with base::Is) a request error raised while reading the answer's body, after its
// status and header arrived (the server closed early, a malformed body, a time-out mid-body).
extern const base::Error ErrBodyRead;

class Client {
 public:
  // Fails when the TLS settings are refused (for example bad ca_pem) or the proxy URL is invalid.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions options);

  virtual ~Client() = default;

  // Sends req and reads the answer. Fails with the transport error (text like
  // `Get "https://host/x": <cause>`), with the context's error when it ended (ErrCanceled or
  // ErrDeadlineExceeded, recognisable with Is), or with the redirect check's failure. A failure
  // while reading the body also matches ErrBodyRead.
  // Thread-safe; blocks the caller.
  virtual base::Result<Response> Do(const base::Context& ctx, Request req) = 0;

  // Like Do, calling done on an I/O thread when finished. Never blocks.
  virtual void DoAsync(const base::Context& ctx, Request req,
                       std::function<void(base::Result<Response>)> done) = 0;

  // Closes every idle kept-alive connection. Thread-safe.
  virtual void CloseIdleConnections() = 0;
};

// The proxy to use for target_url under the environment rules, or "" for none: HTTPS_PROXY for
// https, HTTP_PROXY for http, skipped for loopback hosts and hosts matched by NO_PROXY.
std::string ProxyFromEnvironment(const std::string& target_url);

}  // namespace pellmora::https

#endif  // PELLMORA_INTERNAL_HTTPS_CLIENT_H_
