#include "internal/https/server.h"

#include <nghttp2/nghttp2.h>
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
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/https/h2_guard.h"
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

base::Error ParseListenAddress(const std::string& listen, std::string* host, uint16_t* port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return base::Errorf("listen tcp %s: missing port in address", listen);
  *host = listen.substr(0, colon);
  const std::string text = listen.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(text, &used);
    if (used != text.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return base::Errorf("listen tcp %s: invalid port", listen);
  }
  *port = static_cast<uint16_t>(p);
  return {};
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto chain = base::ReadFileLimited(cert_file, base::kMaxPemFileBytes);
  if (!chain.ok()) return chain.error();
  auto key = base::ReadFileLimited(key_file, base::kMaxPemFileBytes);
  if (!key.ok()) return key.error();
  return ParseKeyPair(std::move(*chain), std::move(*key));
}

namespace {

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

// The route for a request, or nullptr when w already holds the router's own answer (404, 405).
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

// The answer a request gets when its header fields pass the limit.
ResponseWriter HeaderTooLargeAnswer() {
  ResponseWriter w;
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(431);
  w.Write("431 Request Header Fields Too Large");
  return w;
}

// Adds the fields every answer carries; false for statuses that have no body (and no length).
bool CompleteAnswer(ResponseWriter& w) {
  if (!w.headers().Has("Date")) w.headers().Set("Date", HttpDate());
  const int status = w.status();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless && !w.headers().Has("Content-Type") && !w.body().empty()) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  }
  return !bodiless;
}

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
      // Idle connections give their TLS record buffers back.
      SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
      // No session is ever resumed by the fleet's clients: no tickets to make and send on every
      // handshake, no cache to keep.
      SSL_CTX_set_num_tickets(c, 0);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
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
      if (c->idle.load()) {
        PostClose(c);
      } else {
        asio::post(c->strand, [c = c] {
          if (c->drain) c->drain();
        });
      }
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
    // Our preference first: HTTP/2, then HTTP/1.1.
    static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                               't', 'p', '/', '1', '.', '1'};
    unsigned char* sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, kProtocols, sizeof kProtocols, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
      *out = sel;
      return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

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

  bool Drained() const { return conns_.empty() && (accept_done_ || !accept_started_); }

  void PostClose(const std::shared_ptr<ConnEntry>& c) {
    asio::post(c->strand, [c] {
      if (c->close) c->close();
    });
  }

  void Log(const std::string& line) {
    if (opts_.error_log) opts_.error_log(line);
  }

  // Writes a line of the server's own, a few a second at most for one kind of line from one
  // client host, so a flood of them stays a few lines.
  void LogFrom(std::string_view kind, std::string_view remote, std::string line) {
    if (!opts_.error_log) return;
    const std::string host = HostOf(remote);
    uint64_t left_out = 0;
    if (!log_throttle_.Allow(std::string(kind) + " " + host, SteadyClock::now(), &left_out)) {
      return;
    }
    if (left_out > 0) {
      line += " (" + std::to_string(left_out) + " more like it from " + host + " left out)";
    }
    opts_.error_log(line);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(ioc_);
      auto [ec, sock] = co_await acceptor_.async_accept(strand, kNoThrow);
      if (ec) {
        if (shutting_down_.load() || !acceptor_.is_open()) break;
        LogFrom("accept", "", "http: Accept error: " + ec.message());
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
    // Nothing large (TLS state, buffers) is set up before the peer's first bytes, so silent
    // connections cost little more than their socket.
    {
      entry->close = [&sock] {
        beast::error_code ignored;
        sock.close(ignored);
      };
      if (shutting_down_.load()) entry->close();
      asio::steady_timer limit(sock.get_executor(), opts_.header_timeout);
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
        LogFrom("tls handshake", remote,
                "http: TLS handshake error from " + remote + ": " + DescribeTlsError(hec));
      }
    } else {
      const unsigned char* proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
      if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
        auto conn = std::make_shared<H2Conn>(this, stream, *entry, remote);
        co_await conn->Run();
      } else {
        co_await ServeHttp(stream, *entry, remote);
      }
    }
    entry->close = nullptr;
    entry->drain = nullptr;
  }

  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  // One HTTP/2 stream: the request as received, its body under flow control, and its answer.
  // Fields without a note are touched on the connection's strand only.
  struct H2Stream {
    int32_t id = 0;
    std::string method, path, query, authority;
    Headers headers;
    size_t header_bytes = 0;
    bool header_too_large = false;
    bool is_head = false;
    bool handler_running = false;
    bool closed = false;
    // The session has reset it (or will): its handler is not started.
    bool doomed = false;
    // Before the answer: when the header must be complete; after: when the answer must be sent.
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    SteadyClock::time_point start;
    std::optional<uint64_t> content_length;
    int64_t limit = -1;
    ResponseWriter writer;
    size_t sent = 0;
    base::Context ctx;
    base::CancelFunc cancel;

    // Shared with the handler's thread.
    std::mutex mu;
    std::condition_variable cv;
    std::string body;
    size_t unconsumed = 0;  // received bytes not yet given back to the peer's send window
    bool reading = false;
    bool remote_done = false;
    bool over_limit = false;
    bool discard = false;  // answered: the rest of the body is dropped
    std::string failure;   // why the body can no longer arrive
  };

  class H2Request final : public ServerRequest {
   public:
    H2Request(std::shared_ptr<H2Stream> st, std::function<void()> start_reading,
              std::function<void()> reset, std::string remote, SteadyClock::time_point deadline)
        : st_(std::move(st)),
          start_reading_(std::move(start_reading)),
          reset_(std::move(reset)),
          remote_(std::move(remote)),
          deadline_(deadline) {}
    const std::string& method() const override { return st_->method; }
    const std::string& path() const override { return st_->path; }
    const std::string& query() const override { return st_->query; }
    const std::string& proto() const override {
      static const std::string kProto = "HTTP/2.0";
      return kProto;
    }
    const Headers& headers() const override { return st_->headers; }
    const std::string& remote_addr() const override { return remote_; }
    std::optional<uint64_t> content_length() const override { return st_->content_length; }
    const base::Context& context() const override { return st_->ctx; }

    base::Result<std::string> ReadBody() override {
      if (read_) {
        if (err_) return err_;
        return body_;
      }
      read_ = true;
      if (st_->limit >= 0 && st_->content_length &&
          *st_->content_length > static_cast<uint64_t>(st_->limit)) {
        return err_ = ErrBodyTooLarge;
      }
      std::unique_lock lock(st_->mu);
      if (!st_->remote_done && !st_->over_limit && st_->failure.empty()) {
        st_->reading = true;
        lock.unlock();
        start_reading_();
        lock.lock();
      }
      bool ended = st_->cv.wait_until(lock, deadline_, [&] {
        return st_->remote_done || st_->over_limit || !st_->failure.empty();
      });
      if (st_->over_limit) return err_ = ErrBodyTooLarge;
      if (!st_->failure.empty()) return err_ = base::Errorf("read request body: %s", st_->failure);
      if (!ended) {
        st_->failure = "i/o timeout";
        lock.unlock();
        reset_();
        return err_ = base::NewError("read request body: i/o timeout");
      }
      body_ = std::move(st_->body);
      return body_;
    }

   private:
    std::shared_ptr<H2Stream> st_;
    std::function<void()> start_reading_;
    std::function<void()> reset_;
    std::string remote_;
    SteadyClock::time_point deadline_;
    bool read_ = false;
    std::string body_;
    base::Error err_;
  };

  // An HTTP/2 connection: a reading task feeds the session, the running task writes what the
  // session has to send and watches the time limits. Both run on the connection's strand.
  //
  // A client that breaks one of the guard's limits, or sends what the session refuses, is told
  // why in a GOAWAY written after what is already on its way; nothing more of it is parsed, and
  // a client that does not read is cut off after kEndingGrace.
  class H2Conn : public std::enable_shared_from_this<H2Conn> {
   public:
    static constexpr int32_t kStreamWindow = 64 << 10;
    static constexpr int32_t kConnectionWindow = 1 << 20;
    static constexpr uint32_t kMaxStreams = 100;
    // A header list this many times the cap is no client's mistake.
    static constexpr size_t kHeaderListFarPast = 4;
    // How long the last writes of a connection that is being ended may take.
    static constexpr std::chrono::milliseconds kEndingGrace{1000};

    H2Conn(ServerImpl* server, TlsStream& stream, ConnEntry& entry, std::string remote)
        : server_(server),
          stream_(stream),
          entry_(entry),
          remote_(std::move(remote)),
          wake_(stream.get_executor()),
          write_guard_(stream.get_executor()),
          guard_(H2Limits{}, SteadyClock::now()) {}

    ~H2Conn() {
      if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> Run() {
      auto self = shared_from_this();
      if (!Start()) co_return;
      auto& lowest = beast::get_lowest_layer(stream_);
      lowest.expires_never();
      entry_.drain = [self] { self->Drain(); };
      if (server_->shutting_down_.load()) Drain();
      last_active_ = SteadyClock::now();
      asio::co_spawn(stream_.get_executor(), ReadLoop(self), [self](std::exception_ptr) {
        self->reader_done_ = true;
        self->Wake();
      });
      for (;;) {
        if (end_code_ == 0 && !Flush()) break;
        // Once the connection is being ended nothing more is taken from the session.
        const bool last = end_code_ != 0;
        if (last) {
          out_ += GoawayFrame(nghttp2_session_get_last_proc_stream_id(session_), end_code_);
        }
        if (!out_.empty()) {
          std::string out;
          out.swap(out_);
          const int acks = std::exchange(acks_in_out_, 0);
          writing_ = true;
          GuardWrite(SteadyClock::now() + (last ? kEndingGrace : server_->opts_.write_timeout));
          auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(out), kNoThrow);
          writing_ = false;
          write_guard_.cancel();
          if (wec || last) break;
          guard_.AcksWritten(acks);
          continue;
        }
        if (reader_done_) break;
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
        wake_.expires_at(CheckDeadlines());
        co_await wake_.async_wait(kNoThrow);
      }
      // Ends every request still running, then waits for the reader and the handlers.
      finished_ = true;
      entry_.drain = nullptr;
      CloseSocket();
      for (auto& [id, st] : streams_) Fail(*st, "connection closed");
      while (!reader_done_ || running_ > 0) {
        wake_.expires_after(std::chrono::seconds(1));
        co_await wake_.async_wait(kNoThrow);
      }
      streams_.clear();
    }

   private:
    bool Start() {
      nghttp2_session_callbacks* cbs = nullptr;
      if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
      nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSend);
      nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &OnInvalidFrame);
      nghttp2_option* opt = nullptr;
      nghttp2_option_new(&opt);
      nghttp2_option_set_no_auto_window_update(opt, 1);
      SetSessionLimits(opt);
      int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
      nghttp2_option_del(opt);
      nghttp2_session_callbacks_del(cbs);
      if (rv != 0) return false;
      nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      };
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
      return true;
    }

    // The guard holds each of these itself; on the session they are a second line, set to give
    // way to the guard, whose GOAWAY says why.
    static void SetSessionLimits(nghttp2_option* opt) {
      const H2Limits limits;
      nghttp2_option_set_max_outbound_ack(opt, static_cast<size_t>(limits.max_unsent_acks));
#ifdef PELLMORA_NGHTTP2_HAS_MAX_SETTINGS
      nghttp2_option_set_max_settings(opt, static_cast<size_t>(limits.max_settings_entries));
#endif
#ifdef PELLMORA_NGHTTP2_HAS_MAX_CONTINUATIONS
      nghttp2_option_set_max_continuations(opt, static_cast<size_t>(limits.max_continuations));
#endif
#ifdef PELLMORA_NGHTTP2_HAS_STREAM_RESET_RATE_LIMIT
      // The session counts the client's resets only and refills in whole seconds: one second's
      // refill more keeps it behind the guard.
      const auto rate = static_cast<uint64_t>(limits.resets_per_second);
      nghttp2_option_set_stream_reset_rate_limit(
          opt, static_cast<uint64_t>(limits.reset_burst) + rate, rate);
#endif
    }

    static asio::awaitable<void> ReadLoop(std::shared_ptr<H2Conn> self) {
      // Held for the connection's whole life, idle or not; the TLS layer keeps whole records,
      // so a small buffer only means more turns.
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buf), kNoThrow);
        if (ec || self->finished_ || self->end_code_ != 0) break;
        self->last_active_ = SteadyClock::now();
        std::span<const uint8_t> in(buf.data(), n);
        for (;;) {
          const size_t admitted = self->guard_.Admit(in, SteadyClock::now());
          if (self->guard_.broken()) {
            self->End(kH2EnhanceYourCalm, self->guard_.reason());
            co_return;
          }
          if (!self->Parse(in.first(admitted))) co_return;
          in = in.subspan(admitted);
          self->guard_.NewTurn();
          if (in.empty()) break;
          // The turn's frames are parsed: other connections on this thread go first.
          co_await asio::post(self->stream_.get_executor(), asio::use_awaitable);
          if (self->finished_ || self->end_code_ != 0) co_return;
        }
        // Requests start once the whole read is parsed, so that none starts for a stream the
        // same read resets, or on a connection the read ends.
        self->DispatchReady();
      }
    }

    // Hands the client's bytes to the session; false when nothing more is to be read (and the
    // requests they completed are dropped).
    bool Parse(std::span<const uint8_t> in) {
      const auto rv = nghttp2_session_mem_recv(session_, in.data(), in.size());
      if (rv < 0 && end_code_ == 0 && rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        // Floods and frame counts past the session's own limits; the callbacks fail only
        // after ending the connection themselves.
        const bool ours = rv == NGHTTP2_ERR_NOMEM || rv == NGHTTP2_ERR_CALLBACK_FAILURE;
        End(ours ? kH2InternalError : kH2EnhanceYourCalm,
            std::string("session refused the client's frames: ") +
                nghttp2_strerror(static_cast<int>(rv)));
      }
      if (rv < 0 || end_code_ != 0) {
        ready_.clear();
        Wake();
        return false;
      }
      ApplyConsumed();
      // Taken from the session at once, also while a write is under way: the resets it decided
      // are counted (and their streams closed) before the next turn opens more.
      if (!Flush()) End(kH2InternalError, "session failed");
      Wake();
      if (end_code_ != 0) {
        ready_.clear();
        return false;
      }
      if (!nghttp2_session_want_read(session_)) {
        // The session ended the connection itself; its GOAWAY is the last thing to write.
        ready_.clear();
        CutWritesShort();
        return false;
      }
      return true;
    }

    // Ends the connection for a limit the client broke.
    void End(uint32_t code, const std::string& reason) {
      if (end_code_ != 0 || finished_) return;
      end_code_ = code;
      server_->LogFrom("http2 " + reason, remote_,
                       "http2: ending connection from " + remote_ + ": " + reason);
      CutWritesShort();
      Wake();
    }

    // A write under way gets at most kEndingGrace more.
    void CutWritesShort() {
      if (!writing_) return;
      GuardWrite(std::min(write_guard_.expiry(), SteadyClock::now() + kEndingGrace));
    }

    // Closes the socket when the write under way is not done by deadline.
    void GuardWrite(SteadyClock::time_point deadline) {
      write_guard_.expires_at(deadline);
      write_guard_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->CloseSocket();
      });
    }

    // Moves what the session has to send into out_, up to 64 KiB; false when the session
    // failed.
    bool Flush() {
      while (out_.size() < (64u << 10) && end_code_ == 0) {
        ApplyConsumed();
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      return true;
    }

    void Wake() { wake_.cancel(); }

    void CloseSocket() {
      auto& lowest = beast::get_lowest_layer(stream_);
      beast::error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest.close();
    }

    void Drain() {
      if (finished_ || draining_) return;
      draining_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      Wake();
    }

    // Resets streams past their limits; the next moment something is due.
    SteadyClock::time_point CheckDeadlines() {
      const auto now = SteadyClock::now();
      auto next = SteadyClock::time_point::max();
      for (auto& [id, st] : streams_) {
        if (st->closed) continue;
        if (st->deadline <= now) {
          st->deadline = SteadyClock::time_point::max();
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          next = now;
        } else {
          next = std::min(next, st->deadline);
        }
      }
      entry_.idle.store(streams_.empty());
      if (streams_.empty() && running_ == 0) {
        // The first request is awaited like an HTTP/1.1 connection's first header.
        const auto idle =
            last_active_ + (served_ ? server_->opts_.idle_timeout : server_->opts_.header_timeout);
        if (idle <= now) {
          Drain();
          next = now;
        } else {
          next = std::min(next, idle);
        }
      }
      return next;
    }

    std::shared_ptr<H2Stream> Find(int32_t id) {
      auto it = streams_.find(id);
      return it == streams_.end() ? nullptr : it->second;
    }

    void Consume(int32_t id, size_t n) {
      if (n > 0) consumed_.emplace_back(id, n);
    }

    // Gives received bytes back to the peer's windows (outside the session's callbacks).
    void ApplyConsumed() {
      for (auto [id, n] : consumed_) {
        if (id == 0 || !Find(id) || Find(id)->closed) {
          nghttp2_session_consume_connection(session_, n);
        } else {
          nghttp2_session_consume(session_, id, n);
        }
      }
      consumed_.clear();
    }

    void Fail(H2Stream& st, const char* why) {
      {
        std::lock_guard lock(st.mu);
        if (!st.remote_done && st.failure.empty()) st.failure = why;
      }
      st.cv.notify_all();
      if (st.cancel) st.cancel();
    }

    void StartReading(const std::shared_ptr<H2Stream>& st) {
      if (finished_ || st->closed) return;
      size_t n;
      {
        std::lock_guard lock(st->mu);
        n = st->unconsumed;
        st->unconsumed = 0;
      }
      Consume(st->id, n);
      ApplyConsumed();
      Wake();
    }

    void Reset(const std::shared_ptr<H2Stream>& st) {
      if (finished_ || st->closed) return;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      Wake();
    }

    // Starts the requests whose headers the last read completed, except those already reset: a
    // client that resets what it opens, or makes the server reset it, runs no handlers.
    void DispatchReady() {
      std::vector<std::shared_ptr<H2Stream>> ready;
      ready.swap(ready_);
      for (const auto& st : ready) {
        if (!st->closed && !st->doomed && end_code_ == 0) Dispatch(st);
      }
    }

    // Headers complete: answers from the router, or runs the route's handler on the pool.
    void Dispatch(const std::shared_ptr<H2Stream>& st) {
      served_ = true;
      st->deadline = SteadyClock::time_point::max();
      const auto header_end = SteadyClock::now();
      if (st->header_too_large) return Answer(st, HeaderTooLargeAnswer(), header_end);
      if (st->method.empty() || st->path.empty()) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        return;
      }
      if (!st->headers.Has("Host") && !st->authority.empty()) {
        st->headers.Set("Host", st->authority);
      }
      if (std::string cl = st->headers.Get("Content-Length"); !cl.empty()) {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
        if (ec == std::errc() && end == cl.data() + cl.size()) st->content_length = v;
      }
      ResponseWriter w;
      const Router::Route* route = RouteFor(server_->router_, st->method, st->path, w);
      if (!route) return Answer(st, std::move(w), header_end);
      st->limit = route->body_limit;
      {
        // Body bytes that came in the headers' read, before the limit was known.
        std::lock_guard lock(st->mu);
        if (st->limit >= 0 && st->body.size() > static_cast<uint64_t>(st->limit)) {
          st->over_limit = true;
          std::string().swap(st->body);
          Consume(st->id, st->unconsumed);
          st->unconsumed = 0;
        }
      }
      std::tie(st->ctx, st->cancel) = base::WithCancel(server_->ctx_);
      st->handler_running = true;
      ++running_;
      auto self = shared_from_this();
      auto strand = entry_.strand;
      auto request = std::make_shared<H2Request>(
          st, [self, st, strand] { asio::post(strand, [self, st] { self->StartReading(st); }); },
          [self, st, strand] { asio::post(strand, [self, st] { self->Reset(st); }); }, remote_,
          st->start + server_->opts_.read_timeout);
      ServerImpl* server = server_;
      const Handler* handler = &route->handler;
      server_->pool_.Post([self, st, strand, request, server, handler, header_end] {
        HandlerJob{server, handler, request.get(), &st->writer, self->remote_}();
        asio::post(strand, [self, st, header_end] { self->HandlerDone(st, header_end); });
      });
    }

    void HandlerDone(const std::shared_ptr<H2Stream>& st, SteadyClock::time_point header_end) {
      --running_;
      st->handler_running = false;
      st->cancel();
      if (finished_ || st->closed) {
        streams_.erase(st->id);
        Wake();
        return;
      }
      Answer(st, std::move(st->writer), header_end);
    }

    void Answer(const std::shared_ptr<H2Stream>& st, ResponseWriter w,
                SteadyClock::time_point header_end) {
      st->writer = std::move(w);
      ResponseWriter& a = st->writer;
      const bool with_body = CompleteAnswer(a);
      std::vector<std::string> names;
      names.reserve(a.headers().entries().size() + 1);
      const std::string status = std::to_string(a.status());
      const std::string length = std::to_string(a.body().size());
      std::vector<nghttp2_nv> nva;
      auto add = [&nva](std::string_view name, std::string_view value) {
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                       value.size(), NGHTTP2_NV_FLAG_NONE});
      };
      add(":status", status);
      for (const auto& [name, value] : a.headers().entries()) {
        // Connection-specific fields have no place in HTTP/2.
        if (EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
            EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade") ||
            EqualFold(name, "Proxy-Connection") || EqualFold(name, "Content-Length")) {
          continue;
        }
        std::string lower(name);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(std::move(lower));
      }
      size_t i = 0;
      for (const auto& [name, value] : a.headers().entries()) {
        if (EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
            EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade") ||
            EqualFold(name, "Proxy-Connection") || EqualFold(name, "Content-Length")) {
          continue;
        }
        add(names[i++], value);
      }
      if (with_body) add("content-length", length);
      nghttp2_data_provider prd{};
      prd.source.ptr = st.get();
      prd.read_callback = &ReadAnswer;
      const bool send_body = with_body && !st->is_head && !a.body().empty();
      nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), send_body ? &prd : nullptr);
      st->deadline = header_end + server_->opts_.write_timeout;
      Wake();
    }

    static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
      auto* st = static_cast<H2Stream*>(source->ptr);
      const std::string& body = st->writer.body();
      size_t n = std::min(length, body.size() - st->sent);
      std::memcpy(buf, body.data() + st->sent, n);
      st->sent += n;
      if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }

    static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
      }
      auto st = std::make_shared<H2Stream>();
      st->id = frame->hd.stream_id;
      st->start = SteadyClock::now();
      st->deadline = st->start + self->server_->opts_.header_timeout;
      self->streams_[st->id] = std::move(st);
      self->entry_.idle.store(false);
      return 0;
    }

    static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto st = self->Find(frame->hd.stream_id);
      if (!st) return 0;
      // Counted as a header-list limit counts them, trailers with the request's fields. The
      // limit is not announced: the session would refuse such streams, where the peer should
      // see 431 as over HTTP/1.1.
      st->header_bytes += namelen + valuelen + 32;
      if (st->header_bytes > self->server_->opts_.max_header_bytes && !self->Tolerate(*st)) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      if (st->header_too_large || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        st->method = std::move(v);
        st->is_head = st->method == "HEAD";
      } else if (n == ":path") {
        auto q = v.find('?');
        st->path = v.substr(0, q);
        if (q != std::string::npos) st->query = v.substr(q + 1);
      } else if (n == ":authority") {
        st->authority = std::move(v);
      } else if (!n.empty() && n[0] != ':') {
        st->headers.Add(n, std::move(v));
      }
      return 0;
    }

    // A header list past the cap keeps its 431 while it may be a client's mistake: the
    // connection's first such list, up to kHeaderListFarPast times the cap. Otherwise the
    // connection ends, and the session's decoding with it.
    bool Tolerate(H2Stream& st) {
      if (!st.header_too_large) {
        st.header_too_large = true;
        ++oversized_lists_;
      }
      const size_t cap = server_->opts_.max_header_bytes;
      if (oversized_lists_ > 1) {
        End(kH2EnhanceYourCalm, "a second header list past the limit");
      } else if (st.header_bytes > kHeaderListFarPast * cap) {
        End(kH2EnhanceYourCalm, "a header list far past the limit");
      }
      return end_code_ == 0;
    }

    static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto st = self->Find(frame->hd.stream_id);
      if (!st) return 0;
      const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end_stream) {
          std::lock_guard lock(st->mu);
          st->remote_done = true;
        }
        self->ready_.push_back(st);
        return 0;
      }
      if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
        {
          std::lock_guard lock(st->mu);
          st->remote_done = true;
        }
        st->cv.notify_all();
      }
      return 0;
    }

    static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto st = self->Find(id);
      if (!st) {
        self->Consume(0, len);
        return 0;
      }
      bool notify = false;
      {
        std::lock_guard lock(st->mu);
        if (st->over_limit || !st->failure.empty() || st->discard) {
          self->Consume(id, len);
        } else if (st->limit >= 0 && st->body.size() + len > static_cast<uint64_t>(st->limit)) {
          // Past the route's limit nothing more is kept.
          st->over_limit = true;
          notify = true;
          std::string().swap(st->body);
          self->Consume(id, st->unconsumed + len);
          st->unconsumed = 0;
        } else {
          st->body.append(reinterpret_cast<const char*>(data), len);
          if (st->reading) {
            self->Consume(id, len);
          } else {
            st->unconsumed += len;
          }
        }
      }
      if (notify) st->cv.notify_all();
      return 0;
    }

    // The session reset the stream or will: a stream-level error it found in the client's
    // frames.
    static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      if (auto st = self->Find(frame->hd.stream_id)) st->doomed = true;
      return 0;
    }

    static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      self->CountSent(*frame);
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
      auto st = self->Find(frame->hd.stream_id);
      if (!st) return 0;
      std::lock_guard lock(st->mu);
      if (st->remote_done) return 0;
      // The answer is out: the rest of the request body is taken and dropped until the whole
      // request's time is up (clients that see a reset here may drop the answer too).
      st->discard = true;
      self->Consume(st->id, st->unconsumed);
      st->unconsumed = 0;
      st->deadline = st->start + self->server_->opts_.read_timeout;
      return 0;
    }

    // Streams the server reset, and acknowledgements on their way to the socket, for the guard.
    void CountSent(const nghttp2_frame& frame) {
      if (frame.hd.type == NGHTTP2_RST_STREAM) {
        guard_.ServerReset(SteadyClock::now());
        if (guard_.broken()) End(kH2EnhanceYourCalm, guard_.reason());
      } else if ((frame.hd.type == NGHTTP2_PING || frame.hd.type == NGHTTP2_SETTINGS) &&
                 (frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        ++acks_in_out_;
      }
    }

    static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
      auto* self = static_cast<H2Conn*>(user);
      auto st = self->Find(id);
      if (!st) return 0;
      st->closed = true;
      {
        std::lock_guard lock(st->mu);
        self->Consume(0, st->unconsumed);
        st->unconsumed = 0;
      }
      if (st->handler_running) {
        self->Fail(*st, "stream closed");
      } else {
        self->streams_.erase(id);
      }
      self->last_active_ = SteadyClock::now();
      return 0;
    }

    ServerImpl* server_;
    TlsStream& stream_;
    ConnEntry& entry_;
    std::string remote_;
    asio::steady_timer wake_;
    asio::steady_timer write_guard_;
    H2Guard guard_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
    // What the session has handed over for the socket, not yet being written, and the
    // acknowledgements among it.
    std::string out_;
    int acks_in_out_ = 0;
    // Streams whose request headers the current read completed.
    std::vector<std::shared_ptr<H2Stream>> ready_;
    std::vector<std::pair<int32_t, size_t>> consumed_;
    SteadyClock::time_point last_active_;
    int running_ = 0;
    int oversized_lists_ = 0;
    // The GOAWAY code the connection is being ended with; 0 while it goes on.
    uint32_t end_code_ = 0;
    bool served_ = false;
    bool draining_ = false;
    bool writing_ = false;
    bool reader_done_ = false;
    bool finished_ = false;
  };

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

  // Writes an answer of the server's own and ends the connection.
  template <class Stream>
  asio::awaitable<void> WriteSimple(Stream& stream, ResponseWriter w) {
    CompleteAnswer(w);
    http::response<http::string_body> res{static_cast<http::status>(w.status()), 11};
    for (const auto& [name, value] : w.headers().entries()) res.insert(name, value);
    res.set(http::field::connection, "close");
    res.body() = w.body();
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
        self->LogFrom("panic", remote, "http: panic serving " + remote + ": " + e.what());
        *writer = ResponseWriter();
        writer->WriteHeader(500);
      } catch (...) {
        self->LogFrom("panic", remote, "http: panic serving " + remote);
        *writer = ResponseWriter();
        writer->WriteHeader(500);
      }
    }
  };

  // Reads a request header into parser, leaving any body bytes in buf. The parser's own limit
  // counts only the bytes it has not yet taken in, so a header arriving in several reads could
  // pass it; here the whole header counts.
  template <class Stream>
  asio::awaitable<beast::error_code> ReadHeader(Stream& stream, beast::flat_buffer& buf,
                                                http::request_parser<http::string_body>& parser) {
    size_t taken = 0;
    for (;;) {
      if (buf.size() > 0) {
        beast::error_code ec;
        const size_t used = parser.put(buf.data(), ec);
        buf.consume(used);
        taken += used;
        if (parser.is_header_done()) co_return beast::error_code();
        if (ec && ec != http::error::need_more) co_return ec;
      }
      const size_t held = taken + buf.size();
      if (held >= opts_.max_header_bytes) co_return http::error::header_limit;
      auto [ec, n] = co_await stream.async_read_some(
          buf.prepare(std::min<size_t>(16384, opts_.max_header_bytes - held)), kNoThrow);
      if (ec == asio::error::eof) {
        co_return held == 0 ? beast::error_code(http::error::end_of_stream)
                            : beast::error_code(http::error::partial_message);
      }
      if (ec) co_return ec;
      buf.commit(n);
    }
  }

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
      beast::error_code ec = co_await ReadHeader(stream, buf, parser);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WriteSimple(stream, HeaderTooLargeAnswer());
          // The rest of the header may still be on its way; closing on it would reset the
          // connection before the client has read the answer.
          beast::error_code ignored;
          lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
          co_await DiscardUnread(lowest);
        } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                   ec != asio::error::eof && ec != asio::error::operation_aborted &&
                   ec != asio::ssl::error::stream_truncated &&
                   ec != asio::error::connection_reset) {
          ResponseWriter bad;
          bad.WriteHeader(400);
          bad.Write("400 Bad Request");
          co_await WriteSimple(stream, std::move(bad));
        }
        co_return;
      }
      const auto header_end = SteadyClock::now();
      auto& req = parser.get();
      std::string_view target = req.target();
      std::string path(target.substr(0, target.find('?')));
      const bool is_head = req.method() == http::verb::head;

      ResponseWriter w;
      bool body_consumed = parser.is_done();
      const Router::Route* route = RouteFor(router_, req.method_string(), path, w);
      if (route) {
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
      if (SteadyClock::now() >= write_deadline) co_return;
      lowest.expires_at(write_deadline);
      http::response_serializer<http::string_body> sr{res};
      beast::error_code wec;
      if (is_head || !with_body) {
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

  base::LogThrottle log_throttle_;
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
