/*
 * Runs the listening side of the HTTP server: Start binds the address, launches AcceptLoop and
 * starts the threads that run ioc_. Each accepted socket gets its own strand and a Serve
 * coroutine, which does the TLS handshake if one is configured and passes the stream to ServeHttp1
 * or ServeHttp2. conns_, guarded by mu_, holds an entry for each connection from before Serve
 * starts until ForgetOnExit removes it, and Shutdown waits for it to empty. The close and drain
 * hooks in an entry are used on that connection's strand. Routing, handler calls and answer
 * defaults are kept apart from either protocol.
 */
#include "internal/https/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/https/server_internal.h"
#include "internal/https/tls_util.h"

namespace pellmora::https {

const base::Error ErrBodyTooLarge = base::NewError("http: request body too large");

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

// A second call with the same method and path replaces the first route.
void Router::Handle(std::string method, std::string path, int64_t body_limit, Handler handler) {
  paths_[std::move(path)][std::move(method)] = Route{body_limit, std::move(handler)};
}

// HEAD falls back to the GET route unless it has its own. allowed is filled only when the path is
// known but the method is not; for an unknown path it is left untouched, and RouteFor relies on
// that to tell 404 from 405.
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
      // HEAD is added because GET answers it, but not when it is registered itself, which would
      // list it twice. GET and POST routes thus give GET, HEAD, POST after the sort.
      if (name == "GET" && !methods.count("HEAD")) allowed->push_back("HEAD");
    }
    std::sort(allowed->begin(), allowed->end());
  }
  return nullptr;
}

// Takes the first certificate in the chain as the leaf, keeps its DER form and checks that the key
// belongs to it, so a mismatched pair is refused before any server uses it. Both PEM texts are
// stored as given.
base::Result<KeyPair> ParseKeyPair(std::string chain_pem, std::string key_pem) {
  // OpenSSL queues errors per thread; clearing the queue keeps leftovers from earlier calls out of
  // the messages built below.
  ERR_clear_error();
  KeyPair kp;
  {
    BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
    X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf) return base::NewError("tls: failed to find any PEM data in certificate input");
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is copied and then released with
    // OPENSSL_free.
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

// host and port are written only on success; on an error the caller's values stay as they were.
base::Error ParseListenAddress(const std::string& listen, std::string* host, uint16_t* port) {
  auto hp = base::SplitHostPort(listen);
  if (!hp.ok()) {
    // A text without any colon keeps its own wording; other malformed forms (an unbracketed IPv6
    // host among them) get the splitter's reason.
    if (listen.find(':') == std::string::npos) {
      return base::Errorf("listen tcp %s: missing port in address", listen);
    }
    return base::Wrap(hp.error(), "listen tcp");
  }
  std::optional<uint16_t> p = base::ParseListenPort(hp->port);
  if (!p) return base::Errorf("listen tcp %s: invalid port", listen);
  *host = std::move(hp->host);
  *port = *p;
  return {};
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto chain = base::ReadFileLimited(cert_file, base::kMaxPemFileBytes);
  if (!chain.ok()) return chain.error();
  auto key = base::ReadFileLimited(key_file, base::kMaxPemFileBytes);
  if (!key.ok()) return key.error();
  return ParseKeyPair(std::move(*chain), std::move(*key));
}

namespace internal {

namespace ssl = asio::ssl;

namespace {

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

// Returns the route, or null after writing the complete 404 or 405 answer into w, in which case
// the caller has no handler to run.
const Router::Route* RouteFor(const Router& router, std::string_view method, std::string_view path,
                              ResponseWriter& w) {
  std::vector<std::string> allowed;
  const Router::Route* route = router.Find(method, path, &allowed);
  if (route) return route;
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
  return nullptr;
}

ResponseWriter HeaderTooLargeAnswer() {
  ResponseWriter w;
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(431);
  w.Write("431 Request Header Fields Too Large");
  return w;
}

// Fills in the headers a handler left out and returns whether the status may carry a body: false
// for 1xx, 204 and 304. A default Content-Type is set only when there is a body to describe.
bool CompleteAnswer(ResponseWriter& w) {
  if (!w.headers().Has("Date")) w.headers().Set("Date", HttpDate());
  const int status = w.status();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless && !w.headers().Has("Content-Type") && !w.body().empty()) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  }
  return !bodiless;
}

ServerCore::ServerCore(ServerOptions opts, Router router)
    : opts_(std::move(opts)), router_(std::move(router)), pool_(opts_.max_handler_threads) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

void ServerCore::Log(const std::string& line) {
  if (opts_.error_log) opts_.error_log(line);
}

// Throttles by kind and host without the port, so a peer that reconnects from new ports still
// counts as one source. Lines held back are counted and reported with the next one let through.
void ServerCore::LogFrom(std::string_view kind, std::string_view remote, std::string line) {
  if (!opts_.error_log) return;
  const std::string host = HostOf(remote);
  uint64_t left_out = 0, unnamed_left_out = 0;
  if (!log_throttle_.Allow(std::string(kind) + " " + host, SteadyClock::now(), &left_out,
                           &unnamed_left_out)) {
    return;
  }
  if (left_out > 0) {
    line += " (" + std::to_string(left_out) + " more like it from " + host + " left out)";
  }
  opts_.error_log(line);
  if (unnamed_left_out > 0) {
    opts_.error_log("http: " + std::to_string(unnamed_left_out) +
                    " more lines from hosts not told apart left out");
  }
}

// An exception from a handler ends only its own request: it is logged and turned into a 500, and
// does not reach the connection's coroutine.
void ServerCore::RunHandler(const Handler& handler, ServerRequest& request, ResponseWriter& writer,
                            const std::string& remote) {
  try {
    handler(request, writer);
  } catch (const std::exception& e) {
    LogFrom("panic", remote, "http: panic serving " + remote + ": " + e.what());
    // A fresh writer drops the headers and body the handler had set before it threw, so no
    // half-built answer goes out under the 500.
    writer = ResponseWriter();
    writer.WriteHeader(500);
  } catch (...) {
    LogFrom("panic", remote, "http: panic serving " + remote);
    writer = ResponseWriter();
    writer.WriteHeader(500);
  }
}

namespace {

class ServerImpl final : public Server, private ServerCore {
 public:
  ServerImpl(ServerOptions opts, Router router)
      : ServerCore(std::move(opts), std::move(router)),
        acceptor_strand_(asio::make_strand(ioc_)),
        acceptor_(acceptor_strand_),
        work_(asio::make_work_guard(ioc_)) {}

  ~ServerImpl() override { Shutdown(); }

  base::Error Start() {
    // Without a key pair ssl_ stays empty, and Serve then speaks plain HTTP/1.1.
    if (opts_.tls) {
      ssl_.emplace(ssl::context::tls_server);
      SSL_CTX* c = ssl_->native_handle();
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
      // Idle connections give their TLS record buffers back.
      SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
      // No session is ever resumed by the fleet's clients: no tickets to make and send on every
      // handshake, no cache to keep.
      SSL_CTX_set_num_tickets(c, 0);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
      // With http2 off no protocol is ever selected in the handshake, so Serve takes the HTTP/1.1
      // branch.
      if (opts_.http2) SSL_CTX_set_alpn_select_cb(c, &SelectAlpn, nullptr);
      beast::error_code ec;
      ssl_->use_certificate_chain(asio::buffer(opts_.tls->chain_pem), ec);
      if (!ec) ssl_->use_private_key(asio::buffer(opts_.tls->key_pem), ssl::context::pem, ec);
      if (ec) return base::Errorf("tls: %s", ec.message());
    }
    auto ep = ResolveListen(opts_.listen);
    if (!ep.ok()) return ep.error();
    beast::error_code ec;
    acceptor_.open(ep->protocol(), ec);
    // Lets an IPv6 socket take IPv4 connections too; this must be set before bind. Each step here
    // runs only if the ones before it succeeded, so ec keeps the first failure.
    if (!ec && ep->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(*ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return base::Errorf("listen tcp %s: %s", opts_.listen.empty() ? ":0" : opts_.listen,
                          ec.message());
    }
    // Read back from the socket, so a requested port 0 shows up as the port really given.
    address_ = FormatEndpoint(acceptor_.local_endpoint());
    {
      std::lock_guard lock(mu_);
      // From here on Drained waits for AcceptLoop to end. If Start fails earlier the flag stays
      // false and Shutdown does not wait for a loop that never ran.
      accept_started_ = true;
    }
    asio::co_spawn(acceptor_strand_, AcceptLoop(), asio::detached);
    for (int i = 0; i < std::max(1, opts_.io_threads); ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
    return {};
  }

  std::string Address() const override { return address_; }

  // Stops accepting, closes idle connections, asks busy ones to drain, and after shutdown_grace
  // cancels the handlers' context and closes what is left. A second caller, the destructor
  // included, waits until the first has finished. It must not be called from an I/O thread, since
  // it joins them.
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
    // The acceptor is closed on its own strand because AcceptLoop uses it there; the close also
    // ends a pending accept.
    asio::post(acceptor_strand_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    std::unique_lock lock(mu_);
    for (auto& [id, c] : conns_) {
      if (c->idle.load()) {
        PostClose(c);
      } else {
        asio::post(c->strand, [c = c] {
          if (c->drain) c->drain();
        });
      }
    }
    // The wait releases mu_, which Forget and the end of AcceptLoop need in order to make Drained
    // true.
    bool drained = cv_.wait_for(lock, opts_.shutdown_grace, [&] { return Drained(); });
    if (!drained) {
      cancel_();
      for (auto& [id, c] : conns_) PostClose(c);
      cv_.wait(lock, [&] { return Drained(); });
    }
    lock.unlock();
    cancel_();
    // The work guard keeps the threads running while nothing is pending, so it is released before
    // they are stopped and joined.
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
    // Our preference first: HTTP/2, then HTTP/1.1.
    static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};
    unsigned char* sel = nullptr;
    // The server's list comes first in the call, so its order decides when the client offers both.
    if (SSL_select_next_proto(&sel, outlen, kProtocols, sizeof kProtocols, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
      *out = sel;
      return SSL_TLSEXT_ERR_OK;
    }
    // With nothing in common the handshake goes on without a protocol, and Serve uses HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }

  // An empty host means all addresses, as an IPv6 endpoint that Start opens to IPv4 too. A literal
  // address is used directly; other names are resolved and the first result is taken.
  base::Result<tcp::endpoint> ResolveListen(const std::string& listen) {
    std::string host;
    uint16_t p = 0;
    if (base::Error err = ParseListenAddress(listen, &host, &p)) return err;
    if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(p));
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, std::to_string(p), ec);
    if (ec || results.empty()) return base::Errorf("listen tcp %s: %s", listen, ec.message());
    return results.begin()->endpoint();
  }

  // Call with mu_ held. An empty conns_ is not enough, because a loop still running could add
  // another connection.
  bool Drained() const { return conns_.empty() && (accept_done_ || !accept_started_); }

  void PostClose(const std::shared_ptr<ConnEntry>& c) {
    // The hook is tested when the posted task runs, not now, since Serve may have cleared it by
    // then. The captured pointer keeps the entry alive until that moment.
    asio::post(c->strand, [c] {
      if (c->close) c->close();
    });
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(ioc_);
      auto [ec, sock] = co_await acceptor_.async_accept(strand, kNoThrow);
      if (ec) {
        if (shutting_down_.load() || !acceptor_.is_open()) break;
        LogFrom("accept", "", "http: Accept error: " + ec.message());
        // A lasting accept error, such as having no file descriptors left, would otherwise make
        // this loop spin.
        asio::steady_timer t(acceptor_strand_, std::chrono::milliseconds(50));
        co_await t.async_wait(kNoThrow);
        continue;
      }
      auto entry = std::make_shared<ConnEntry>(strand);
      uint64_t id;
      {
        std::lock_guard lock(mu_);
        // Shutdown sets the flag under the same mutex, so a connection is either in conns_ before
        // Shutdown walks it or is not added at all.
        if (shutting_down_.load()) break;
        if (static_cast<int>(conns_.size()) >= opts_.max_connections) {
          beast::error_code ignored;
          sock.close(ignored);
          // Logged once for each stretch at the limit; the next connection that is let in resets
          // the flag.
          if (!limit_logged_) Log("http: connection limit reached; refusing connections");
          limit_logged_ = true;
          continue;
        }
        limit_logged_ = false;
        id = next_id_++;
        conns_.emplace(id, entry);
      }
      // The completion handler runs when Serve returns and also when it throws, so the entry is
      // removed either way.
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

  // Waits for the first bytes, does the handshake if TLS is on, and serves the protocol. Whenever
  // the socket moves into a new stream object the close hook is replaced, because each hook refers
  // to the object that holds the socket at that time.
  asio::awaitable<void> Serve(tcp::socket sock, std::shared_ptr<ConnEntry> entry) {
    beast::error_code ec;
    auto remote_ep = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : FormatEndpoint(remote_ep);
    sock.set_option(tcp::no_delay(true), ec);
    // Nothing large (TLS state, buffers) is set up before the peer's first bytes, so silent
    // connections cost little more than their socket.
    {
      entry->close = [&sock] {
        beast::error_code ignored;
        sock.close(ignored);
      };
      // A close posted by Shutdown before the hook was set found nothing to call. Checking the
      // flag after setting the hook catches that case, here and after each later replacement.
      if (shutting_down_.load()) entry->close();
      asio::steady_timer limit(sock.get_executor(), opts_.header_timeout);
      // The timer fires without an error only when the time is up; it then cancels the wait below,
      // and Serve ends on the error.
      limit.async_wait([&sock](beast::error_code tec) {
        beast::error_code ignored;
        if (!tec) sock.cancel(ignored);
      });
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kNoThrow);
      limit.cancel();
      entry->close = nullptr;
      if (wec || !sock.is_open()) co_return;
    }
    beast::tcp_stream tcp_stream(std::move(sock));
    if (!ssl_) {
      entry->close = Closer{&tcp_stream};
      if (shutting_down_.load()) entry->close();
      co_await ServeHttp1(*this, tcp_stream, *entry, remote);
      entry->close = nullptr;
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ssl_);
    entry->close = Closer{&beast::get_lowest_layer(stream)};
    if (shutting_down_.load()) entry->close();
    // The handshake gets a full header_timeout of its own, apart from the wait for the first
    // bytes.
    beast::get_lowest_layer(stream).expires_after(opts_.header_timeout);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (hec) {
      if (!shutting_down_.load()) {
        LogFrom("tls handshake", remote,
                "http: TLS handshake error from " + remote + ": " + DescribeTlsError(hec));
      }
    } else {
      // These stay null and 0 when no protocol was selected; the view is then empty and the
      // HTTP/1.1 branch is taken.
      const unsigned char* proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
      if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
        co_await ServeHttp2(*this, stream, *entry, remote);
      } else {
        co_await ServeHttp1(*this, stream, *entry, remote);
      }
    }
    // The stream is destroyed when this coroutine ends while a posted close may still hold the
    // entry, so the hooks that refer to it are cleared.
    entry->close = nullptr;
    entry->drain = nullptr;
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

  asio::strand<asio::io_context::executor_type> acceptor_strand_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> ssl_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::string address_;

  // Guards conns_ and the fields after it. cv_ is notified when a connection goes, when AcceptLoop
  // ends and when Shutdown is done.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<ConnEntry>> conns_;
  uint64_t next_id_ = 0;
  bool accept_done_ = false;
  bool accept_started_ = false;
  bool limit_logged_ = false;
  bool shutdown_started_ = false;
  bool shutdown_done_ = false;
};

}  // namespace
}  // namespace internal

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Router router) {
  auto s = std::make_unique<internal::ServerImpl>(std::move(options), std::move(router));
  if (auto err = s->Start()) {
    // Start failed before any thread or loop began, so this returns without waiting for the grace
    // time, and the destructor's own call then finds the work done.
    s->Shutdown();
    return err;
  }
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace pellmora::https
