/*
 * Carries out HTTP and HTTPS requests as coroutines on one shared I/O thread, with redirects,
 * proxies, time limits and reuse of connections. Do and DoAsync both start Run, which calls Exec;
 * Exec calls RoundTrip once per redirect hop, and RoundTrip takes an idle connection or has Dial
 * build one (lookup, connect, proxy tunnel, TLS) before Exchange sends the request. A single
 * Deadlines value made in Exec bounds the whole chain. A context that ends closes the connection
 * through a shared slot, so the pending step fails and its caller reports the context's error.
 * Init must succeed before the first request, which Client::New sees to.
 */
#include "internal/https/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/asio_context.h"
#include "internal/base/hostport.h"
#include "internal/https/client_internal.h"
#include "internal/https/tls_util.h"

namespace pellmora::https {

// BodyReadError wraps this into each of its results, so a caller can tell a failed body from a
// request that got no answer.
const base::Error ErrBodyRead = base::NewError("reading response body");

namespace internal {

namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The sooner of a and now + limit; a limit of zero or less means no limit. With a 30 s away, a
// limit of 10 s gives now + 10 s, and a limit of 60 s gives a.
SteadyClock::time_point Earlier(SteadyClock::time_point a, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return a;
  auto b = SteadyClock::now() + limit;
  return b < a ? b : a;
}

// Tells apart the limits that can run out while waiting for headers. Before d.overall it can only
// be the separate header limit; after it, client_limited says whether the client's timeout or the
// context's deadline had set d.overall.
base::Error HeaderTimeoutError(const Deadlines& d) {
  if (SteadyClock::now() < d.overall) {
    return base::NewError("net/http: timeout awaiting response headers");
  }
  if (d.client_limited) {
    return base::Errorf("%w (Client.Timeout exceeded while awaiting headers)",
                        base::ErrDeadlineExceeded);
  }
  return base::ErrDeadlineExceeded;
}

namespace {

// A peer that stops early shows up as one of three codes, depending on the layer that notices; all
// read the same to the caller.
std::string BodyErrorText(const beast::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  return ec.message();
}

// The system's trust roots, loaded once per trust-store location and shared by every client that
// adds none of its own: loading them costs most of a megabyte.
X509_STORE* SystemTrustStore() {
  // Kept for the life of the process, so clients in static objects can still use the stores during
  // exit. The mutex covers the loading too: two clients made at once do not both load the roots.
  static std::mutex mu;
  static auto* stores = new std::map<std::string, X509_STORE*>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // The key is read from the environment on each call, so a changed certificate file or directory
  // variable gets a store of its own.
  const std::string where =
      env(X509_get_default_cert_file_env()) + "\n" + env(X509_get_default_cert_dir_env());
  std::lock_guard lock(mu);
  X509_STORE*& store = (*stores)[where];
  if (!store) {
    // When this fails the entry stays null, and the next call tries again.
    store = X509_STORE_new();
    // Missing locations leave the store empty, as they would a context's own.
    if (store) X509_STORE_set_default_paths(store);
    // Locations that could not be read leave entries in this thread's OpenSSL error queue, where a
    // later TLS call could take them for its own failure.
    ERR_clear_error();
  }
  return store;
}

// Our slot on an SSL object (Asio's stream keeps its own data in the application slot).
int ConnIndex() {
  // The index holds for every SSL object in the process, so it is reserved once. Handshake stores
  // the Conn under it and VerifyPeer reads it back.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Closes the connection in a slot (if any) on the I/O thread; run when a context ends.
struct CloseSlot {
  // The slot is a pointer to a pointer because the context's callback is registered before a
  // connection may exist; Dial fills it in later.
  asio::io_context* ioc;
  std::shared_ptr<std::shared_ptr<Conn>> slot;
  void operator()() const {
    auto s = slot;
    // The slot is looked at only once on the I/O thread, where Dial writes it, so the two cannot
    // race. An empty slot means there is nothing to close yet.
    asio::post(*ioc, [s] {
      if (*s) (*s)->Close();
    });
  }
};

}  // namespace

// Only a timeout at or past the overall deadline counts as a deadline error. A timeout before it
// came from some shorter limit and is reported by its own text.
base::Error BodyReadError(const Deadlines& d, const beast::error_code& ec) {
  if (ec == beast::error::timeout && SteadyClock::now() >= d.overall) {
    return d.client_limited ? base::Errorf("%w (Client.Timeout exceeded while reading body): %w",
                                           base::ErrDeadlineExceeded, ErrBodyRead)
                            : base::Errorf("%w: %w", ErrBodyRead, base::ErrDeadlineExceeded);
  }
  return base::Errorf("%w: %s", ErrBodyRead, BodyErrorText(ec));
}

void Conn::Close() {
  // Set first, since TakeIdle and RoundTrip go by this flag to keep a closed connection out of
  // use.
  closed = true;
  beast::error_code ec;
  // The peer may already be gone, so the error is dropped. Closing the stream next also ends the
  // operations still pending on it, which is how an ended context wakes a waiting request.
  lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest().close();
}

namespace {

// One I/O thread serves every client of the process; all client state below is touched only on
// it (except the idle pool, which has its own lock).
struct Runtime {
  // The work guard keeps run() from returning while no request is active; without it the thread
  // would end before the first one.
  Runtime() : work(asio::make_work_guard(ioc)) {
    std::thread([this] { ioc.run(); }).detach();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

Runtime& GetRuntime() {
  // Never destroyed: clients may live in static objects.
  static Runtime* rt = new Runtime();
  return *rt;
}

// The upper-case name wins, and a variable set to nothing counts as not set.
std::string GetEnvEither(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  // ".localhost" is 10 characters long, so the size test asks for at least one more in front:
  // "a.localhost" passes, a bare ".localhost" does not.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

// NO_PROXY: comma-separated names (".example.com" or "example.com" match the name and its
// subdomains), IP addresses, CIDR ranges or "*"; an optional ":port" must equal the target's.
bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::string h = ToLower(host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // After the last item pos becomes size + 1, which ends the loop; an empty list makes one pass
    // with an empty item.
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    item = ToLower(item);
    if (item.empty()) continue;
    if (item == "*") return true;
    beast::error_code ec;
    if (item.find('/') != std::string::npos) {
      auto net = asio::ip::make_network_v4(item, ec);
      if (ec) continue;
      auto addr = asio::ip::make_address_v4(h, ec);
      if (!ec && asio::ip::network_v4(addr, net.prefix_length()).canonical() == net.canonical()) {
        return true;
      }
      continue;
    }
    std::string item_port;
    // Exactly one colon means "name:port". An unbracketed IPv6 address has more and stays whole,
    // so it cannot carry a port.
    if (item.front() != '[' && std::count(item.begin(), item.end(), ':') == 1) {
      item_port = item.substr(item.find(':') + 1);
      item = item.substr(0, item.find(':'));
    } else if (item.front() == '[') {
      auto close = item.find(']');
      if (close != std::string::npos) {
        // For "[::1]:8443" the bracket closes at index 4, the port is read from index 6, and the
        // item becomes "::1", the form in which ParseTarget gives the host.
        if (close + 1 < item.size() && item[close + 1] == ':') item_port = item.substr(close + 2);
        item = item.substr(1, close - 1);
      }
    }
    if (!item_port.empty() && item_port != port) continue;
    if (item.front() == '.') item.erase(item.begin());
    if (h == item || (h.size() > item.size() && h.ends_with("." + item))) return true;
  }
  return false;
}

// Splits an absolute http or https URL into what the dialing and the request need. The host loses
// the brackets of an IPv6 address, while authority keeps them along with the port as written. User
// information in the URL is not carried over.
base::Result<Target> ParseTarget(const std::string& url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return base::Errorf("parse %q: %s", url, parsed.error().message());
  urls::url_view u = *parsed;
  Target t;
  t.scheme = ToLower(u.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return base::Errorf("unsupported protocol scheme %q", std::string(u.scheme()));
  }
  t.host = u.host_address();
  if (t.host.empty()) return base::Errorf("parse %q: missing host", url);
  t.ip_literal = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                             : (t.scheme == "https" ? "443" : "80");
  t.authority = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

base::Result<ProxyInfo> ParseProxy(std::string text) {
  // Proxy settings are often written as plain "host:port", which would not parse as an absolute
  // URL.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) return base::Errorf("invalid proxy URL %q", text);
  urls::url_view u = *parsed;
  if (ToLower(u.scheme()) != "http") {
    return base::Errorf("proxy scheme %q is not supported", std::string(u.scheme()));
  }
  ProxyInfo p;
  p.host = u.host_address();
  if (p.host.empty()) return base::Errorf("invalid proxy URL %q", text);
  p.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  p.authority = std::string(u.encoded_host_and_port());
  if (u.has_userinfo()) {
    // user() and password() undo percent-encoding, so a password written as "a%40b" is sent as
    // "a@b" before the Base64 step.
    std::string cred = std::string(u.user()) + ":" + std::string(u.password());
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    // encoded_size gives the room to reserve; the string is then cut to the length really written.
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    p.auth_header = "Basic " + enc;
  }
  return p;
}

// Shapes the method for the front of error texts: "POST" gives "Post", and an empty method gives
// "Get".
std::string MethodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += ToLower(method.substr(1));
  return out;
}

// Net errors for which a reused connection is retried once on a fresh one.
bool IsStaleConnError(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message;
}

// One client's options, TLS context and idle pool. It must be owned by a shared_ptr, because
// DoAsync hands shared_from_this() to the coroutine.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(ClientOptions opts)
      : opts_(std::move(opts)), ssl_(ssl::context::tls_client) {}

  base::Error Init() {
    SSL_CTX* c = ssl_.native_handle();
    // Any setting below 13 gives TLS 1.2 as the least version.
    SSL_CTX_set_min_proto_version(c, opts_.min_tls_version >= 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // HTTP/2 first; servers without it keep HTTP/1.1.
    static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // ALPN lists put a length byte before each name: 8 for "http/1.1", 2 for "h2". The order is
    // the client's preference.
    static const unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (opts_.http2) {
      SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn);
    } else {
      SSL_CTX_set_alpn_protos(c, kAlpnHttp11, sizeof kAlpnHttp11);
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (opts_.verify_peer) {
      // The callback takes the place of OpenSSL's whole chain check, so verify_peer alone decides;
      // no trust store is loaded, and Handshake sets no expected host name.
      SSL_CTX_set_cert_verify_callback(c, &ClientImpl::VerifyPeer, this);
    } else if (opts_.ca_pem.empty()) {
      X509_STORE* store = SystemTrustStore();
      if (!store) return base::Errorf("tls: trust store: %s", OpenSslErrors());
      // set1 takes a reference of its own, so freeing this context leaves the shared store alive
      // for other clients.
      SSL_CTX_set1_cert_store(c, store);
    } else {
      // Extra roots need a store of this client's own.
      beast::error_code ec;
      // The error of this call is overwritten by the next one: missing system roots are tolerated,
      // unreadable extra roots are not.
      ssl_.set_default_verify_paths(ec);
      ssl_.add_certificate_authority(asio::buffer(opts_.ca_pem), ec);
      if (ec) return base::Errorf("tls: invalid trust roots: %s", ec.message());
    }
    if (!opts_.proxy_url.empty()) {
      // Parsed here only so that a bad setting fails when the client is made; RoundTrip parses it
      // again for use.
      auto p = ParseProxy(opts_.proxy_url);
      if (!p.ok()) return p.error();
    }
    return {};
  }

  // The pool is moved into the posted task, which therefore does not refer to this object after it
  // is gone.
  ~ClientImpl() override { CloseIdleConnections(); }

  // Blocks until DoAsync delivers. It must not be called on the I/O thread, for example from
  // on_response or a done callback: that thread would wait for work only it can do.
  base::Result<Response> Do(const base::Context& ctx, Request req) override {
    // Shared because std::function needs a callable that can be copied, and a promise cannot be.
    auto done = std::make_shared<std::promise<base::Result<Response>>>();
    auto fut = done->get_future();
    DoAsync(ctx, std::move(req),
            [done](base::Result<Response> r) { done->set_value(std::move(r)); });
    return fut.get();
  }

  // done runs on the I/O thread, so one that blocks holds up every client's requests.
  void DoAsync(const base::Context& ctx, Request req,
               std::function<void(base::Result<Response>)> done) override {
    asio::co_spawn(GetRuntime().ioc, Run(shared_from_this(), ctx, std::move(req), std::move(done)),
                   asio::detached);
  }

  // Keeps the client alive until the request ends.
  static asio::awaitable<void> Run(std::shared_ptr<ClientImpl> self, base::Context ctx, Request req,
                                   std::function<void(base::Result<Response>)> done) {
    // Filled inside the try but delivered outside it, so an exception thrown by done is not taken
    // for a failed request and done is not called twice.
    std::optional<base::Result<Response>> r;
    try {
      r.emplace(co_await self->Exec(ctx, std::move(req)));
    } catch (const std::exception& e) {
      r.emplace(base::Errorf("http client: %s", e.what()));
    }
    done(std::move(*r));
  }

  // Connections in use are not affected, since TakeIdle has removed them from the list. The swap
  // keeps the lock short.
  void CloseIdleConnections() override {
    std::list<Idle> drop;
    {
      std::lock_guard lock(pool_mu_);
      drop.swap(idle_);
    }
    if (drop.empty()) return;
    // Sockets belong to the I/O thread; close them there.
    asio::post(GetRuntime().ioc, [drop = std::move(drop)]() mutable {
      for (auto& i : drop) i.conn->Close();
    });
  }

 private:
  struct Idle {
    // Scheme, host, port and proxy, as RoundTrip builds it; only an equal key may reuse the
    // connection.
    std::string key;
    std::shared_ptr<Conn> conn;
    SteadyClock::time_point since;
  };

  // OpenSSL calls this during the handshake in place of its own check; 1 accepts and 0 refuses.
  // verify_peer is given the certificates in DER form, the server's own first.
  static int VerifyPeer(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<ClientImpl*>(arg);
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* conn = ssl ? static_cast<Conn*>(SSL_get_ex_data(ssl, ConnIndex())) : nullptr;
    std::vector<std::string> chain;
    auto add = [&](X509* x) {
      unsigned char* der = nullptr;
      // With a null pointer passed in, i2d_X509 allocates the buffer, so it is copied out and
      // freed here.
      int n = i2d_X509(x, &der);
      if (n > 0) {
        chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
      }
    };
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) add(leaf);
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(rest); ++i) {
        X509* x = sk_X509_value(rest, i);
        // The list the peer sent usually holds the leaf as well, which was added above.
        if (x != leaf) add(x);
      }
    }
    base::Error err = self->opts_.verify_peer(chain);
    if (!err) return 1;
    // OpenSSL passes on only a general code, so the real reason is left on the connection for
    // Handshake to report.
    if (conn) conn->verify_error = err;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  // Removes and returns the longest-idle usable connection for key, or null. Taking it out of the
  // list is what gives one request sole use of it. The walk goes on after a match so that every
  // expired or closed entry is cleared too.
  std::shared_ptr<Conn> TakeIdle(const std::string& key) {
    std::lock_guard lock(pool_mu_);
    auto now = SteadyClock::now();
    std::shared_ptr<Conn> found;
    for (auto it = idle_.begin(); it != idle_.end();) {
      // Tested before the key, so an expired connection is closed even when it would match: with a
      // 60 s limit, one put back 61 s ago is not reused.
      if (now - it->since > opts_.idle_timeout) {
        it->conn->Close();
        it = idle_.erase(it);
      } else if (it->conn->closed) {
        it = idle_.erase(it);
      } else if (!found && it->key == key) {
        found = it->conn;
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  // Makes conn available to later requests. The cap counts all keys together, and the oldest goes
  // first: with a cap of 2 and two held, a third is added and the front one is closed.
  void PutIdle(const std::string& key, std::shared_ptr<Conn> conn) {
    if (opts_.max_idle_connections <= 0) return conn->Close();
    std::lock_guard lock(pool_mu_);
    idle_.push_back(Idle{key, std::move(conn), SteadyClock::now()});
    while (static_cast<int>(idle_.size()) > opts_.max_idle_connections) {
      idle_.front().conn->Close();
      idle_.pop_front();
    }
  }

  // The error when the context or the client's own timeout is the cause, with the context first.
  // An empty result means a limit of the single step ran out, and the caller words that itself.
  base::Error TimeoutError(const base::Context& ctx, const Deadlines& d, const char* where) {
    if (ctx.Done()) return ctx.Err();
    if (d.client_limited && SteadyClock::now() >= d.overall) {
      return base::Errorf("%w (Client.Timeout exceeded while %s)", base::ErrDeadlineExceeded,
                          where);
    }
    return {};
  }

  // Follows redirects by rewriting req and going round again. The deadlines are fixed once, before
  // the loop, so further hops gain no extra time.
  asio::awaitable<base::Result<Response>> Exec(base::Context ctx, Request req) {
    Deadlines d;
    if (auto cd = ctx.Deadline()) d.overall = *cd;
    if (opts_.timeout.count() > 0) {
      auto mine = SteadyClock::now() + opts_.timeout;
      // With a context that ends in 30 s and a timeout of 10 s, overall is 10 s away and
      // client_limited is set. On a tie the context's deadline stands.
      if (mine < d.overall) {
        d.overall = mine;
        d.client_limited = true;
      }
    }
    int followed = 0;
    for (;;) {
      auto r = co_await RoundTrip(ctx, req, d);
      if (!r.ok()) {
        co_return base::Errorf("%s %q: %w", MethodTitle(req.method), req.url, r.error());
      }
      r->url = req.url;
      // Sees every response, including the redirects that are about to be followed.
      if (opts_.on_response) opts_.on_response(*r);
      const int s = r->status;
      const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      std::string location = r->headers.Get("Location");
      // A redirect status without a Location, or with redirects turned off, is handed back as an
      // ordinary response.
      if (opts_.max_redirects <= 0 || !redirect || location.empty()) co_return r;
      auto base_url = urls::parse_absolute_uri(req.url);
      auto ref = urls::parse_uri_reference(location);
      if (!base_url || !ref) {
        co_return base::Errorf("%s %q: failed to parse Location header %q", MethodTitle(req.method),
                               req.url, location);
      }
      urls::url next;
      auto rr = urls::resolve(*base_url, *ref, next);
      if (!rr) {
        co_return base::Errorf("%s %q: failed to resolve Location header %q",
                               MethodTitle(req.method), req.url, location);
      }
      // ParseTarget takes absolute URIs, whose grammar has no fragment, so one left in place would
      // fail the next hop.
      next.remove_fragment();
      std::string next_url(next.buffer());
      // With a limit of 2, the redirects met at followed 0 and 1 are taken and a third ends in
      // this error.
      if (followed >= opts_.max_redirects) {
        co_return base::Errorf("%s %q: stopped after %d redirects", MethodTitle(req.method),
                               next_url, followed);
      }
      if (opts_.check_redirect) {
        // followed is not yet increased, so the first redirect is checked with 0.
        if (auto err = opts_.check_redirect(next_url, followed)) {
          co_return base::Errorf("%s %q: %w", MethodTitle(req.method), next_url, err);
        }
      }
      ++followed;
      auto from = ParseTarget(req.url);
      auto to = ParseTarget(next_url);
      if (!to.ok())
        co_return base::Errorf("%s %q: %w", MethodTitle(req.method), next_url, to.error());
      const bool same_origin =
          from.ok() && ToLower(from->host) == ToLower(to->host) && from->port == to->port;
      if (!same_origin || to->scheme != "https") {
        req.headers.Del("Authorization");
        req.headers.Del("Cookie");
      }
      // The body goes together with the headers that describe it. Statuses 307 and 308 skip this
      // and repeat the method and body unchanged.
      if ((s == 301 || s == 302 || s == 303) && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        req.has_body = false;
        req.headers.Del("Content-Type");
        req.headers.Del("Content-Length");
      }
      req.url = next_url;
    }
  }

  // One request and its response, without redirects. The connection ends up either back in the
  // pool or closed.
  asio::awaitable<base::Result<Response>> RoundTrip(const base::Context& ctx, const Request& req,
                                                    const Deadlines& d) {
    auto target = ParseTarget(req.url);
    if (!target.ok()) co_return target.error();
    std::optional<ProxyInfo> proxy;
    // Loopback hosts are reached directly even when proxy_url is set.
    if (!IsLoopbackHost(target->host)) {
      std::string ptext = opts_.proxy_url;
      if (ptext.empty() && opts_.proxy_from_environment) ptext = ProxyFromEnvironment(req.url);
      if (!ptext.empty()) {
        auto p = ParseProxy(ptext);
        if (!p.ok()) co_return base::Errorf("proxyconnect: %w", p.error());
        proxy = *p;
      }
    }
    const std::string key = target->scheme + "://" + target->host + ":" + target->port + "|" +
                            (proxy ? proxy->authority : "");
    // At most two passes: only the first looks in the pool, and only a pooled connection can lead
    // to a retry.
    for (int attempt = 0;; ++attempt) {
      if (ctx.Done()) co_return ctx.Err();
      std::shared_ptr<Conn> conn = attempt == 0 ? TakeIdle(key) : nullptr;
      const bool reused = conn != nullptr;
      auto conn_slot = std::make_shared<std::shared_ptr<Conn>>(conn);
      auto& ioc = GetRuntime().ioc;
      base::DoneRegistration reg = ctx.OnDone(CloseSlot{&ioc, conn_slot});
      if (!conn) {
        auto dialed = co_await Dial(ctx, *target, proxy, d, conn_slot);
        if (!dialed.ok()) co_return dialed.error();
        conn = *dialed;
      }
      StepError step;
      auto resp = co_await Exchange(*conn, *target, proxy, req, d, step);
      if (resp) {
        // Ends the context's hold on the connection before it is pooled; otherwise this context,
        // ending later, could close it under another request.
        reg.Reset();
        // A context that ended may already have queued this connection's close.
        if (resp->second && !ctx.Done() && !conn->closed) {
          PutIdle(key, conn);
        } else {
          conn->Close();
        }
        co_return std::move(resp->first);
      }
      reg.Reset();
      conn->Close();
      // Comes before the other causes because CloseSlot's close looks like an ordinary network
      // error here.
      if (ctx.Done()) co_return ctx.Err();
      // Once part of an answer has arrived, the server has acted on the request, so it is not sent
      // again. The same error on a fresh connection is a real failure.
      if (reused && !step.any_response_byte && IsStaleConnError(step.ec)) continue;
      if (step.err) co_return step.err;
      if (step.ec == beast::error::timeout) {
        if (auto e = TimeoutError(ctx, d, "awaiting headers")) co_return e;
        co_return base::NewError("net/http: timeout awaiting response headers");
      }
      co_return base::NewError(step.ec.message());
    }
  }

  // Builds a connection ready for Exchange. Each step needs the one before it: connect, then the
  // tunnel, then TLS inside the tunnel.
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> Dial(
      const base::Context& ctx, const Target& t, const std::optional<ProxyInfo>& proxy,
      const Deadlines& d, std::shared_ptr<std::shared_ptr<Conn>> slot) {
    auto& ioc = GetRuntime().ioc;
    // Behind a proxy only the proxy's name is looked up here; the target's name is left to the
    // proxy.
    const std::string& host = proxy ? proxy->host : t.host;
    const std::string& port = proxy ? proxy->port : t.port;
    auto endpoints = co_await Resolve(ctx, host, port, d);
    if (!endpoints.ok()) co_return endpoints.error();
    // Put in the slot before connecting, so a context that ends during any later step can close
    // it.
    auto conn = std::make_shared<Conn>();
    conn->tcp = std::make_unique<beast::tcp_stream>(ioc);
    *slot = conn;
    // One limit for the whole connect, however many endpoints are tried.
    conn->tcp->expires_at(Earlier(d.overall, opts_.dial_timeout));
    auto [cec, ep] = co_await conn->tcp->async_connect(*endpoints, kNoThrow);
    if (cec) {
      if (ctx.Done()) co_return ctx.Err();
      if (cec == beast::error::timeout) {
        if (auto e = TimeoutError(ctx, d, "dialing")) co_return e;
        co_return base::Errorf("dial tcp %s:%s: i/o timeout", host, port);
      }
      co_return base::Errorf("dial tcp %s:%s: %s", host, port, cec.message());
    }
    beast::error_code ignored;
    // Only affects delay, so a failure is ignored.
    conn->tcp->socket().set_option(tcp::no_delay(true), ignored);
    // Plain http needs no tunnel: the request goes to the proxy itself, and Exchange passes the
    // proxy on for that.
    if (proxy && t.scheme == "https") {
      if (auto err = co_await ProxyTunnel(ctx, *conn, t, *proxy, d)) co_return err;
    }
    if (t.scheme != "https") co_return conn;
    if (auto err = co_await Handshake(ctx, conn, t, d)) co_return err;
    co_return conn;
  }

  // The endpoints to dial for host and port: an IP address as it is, a name through the lookup.
  // A system lookup cannot be cancelled, and one that hangs must hold no other request: each runs
  // on a thread of its own, abandoned when the context ends or the request's deadline or the dial
  // limit passes.
  asio::awaitable<base::Result<std::vector<tcp::endpoint>>> Resolve(const base::Context& ctx,
                                                                    const std::string& host,
                                                                    const std::string& port,
                                                                    const Deadlines& d) {
    std::optional<uint16_t> number = base::ParsePort(port);
    if (!number) co_return base::Errorf("dial tcp %s:%s: invalid port", host, port);
    beast::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, *number)};

    // The context's own deadline ends the lookup with the context's error; an earlier limit is a
    // dial time-out.
    const SteadyClock::time_point end = Earlier(d.overall, opts_.dial_timeout);
    const std::optional<base::Clock::time_point> ctx_end = ctx.Deadline();
    auto [limit, cancel] = end == SteadyClock::time_point::max() || (ctx_end && *ctx_end <= end)
                               ? base::WithCancel(ctx)
                               : base::WithDeadline(ctx, end);
    // Named, not a temporary of the co_await: g++ 12 mishandles a lambda's captures there.
    std::function<base::Result<std::vector<std::string>>()> look =
        [lookup = opts_.lookup ? opts_.lookup : base::HostLookup(base::SystemLookup), host] {
          // Works on copies of lookup and host, because an abandoned lookup can still be running
          // after this coroutine has ended.
          return lookup(host);
        };
    auto answers =
        co_await base::AwaitAbandonable<std::vector<std::string>>(limit, std::move(look));
    // Read before cancel(), so that our own cancelling is not taken for a limit that passed.
    const bool timed_out = limit.Done() && !ctx.Done();
    cancel();
    if (ctx.Done()) co_return ctx.Err();
    if (!answers.ok()) {
      if (timed_out) {
        if (auto e = TimeoutError(ctx, d, "dialing")) co_return e;
        co_return base::Errorf("dial tcp %s:%s: i/o timeout", host, port);
      }
      co_return base::Errorf("dial tcp: lookup %s: %w", host, answers.error());
    }
    if (answers->empty()) co_return base::Errorf("dial tcp: lookup %s: no addresses", host);
    std::vector<tcp::endpoint> endpoints;
    for (const std::string& a : *answers) {
      const asio::ip::address address = asio::ip::make_address(a, ec);
      // One malformed address fails the whole lookup, even if others are good.
      if (ec) co_return base::Errorf("dial tcp: lookup %s: invalid address %q", host, a);
      endpoints.emplace_back(address, *number);
    }
    co_return endpoints;
  }

  // Asks the proxy on conn for a tunnel to t (CONNECT).
  asio::awaitable<base::Error> ProxyTunnel(const base::Context& ctx, Conn& conn, const Target& t,
                                           const ProxyInfo& proxy, const Deadlines& d) {
    std::string connect =
        "CONNECT " + t.host + ":" + t.port + " HTTP/1.1\r\nHost: " + t.host + ":" + t.port + "\r\n";
    // The parsed host has no brackets, so an IPv6 target gets them back to keep its colons apart
    // from the port's: "[2001:db8::1]:443".
    if (t.host.find(':') != std::string::npos) {
      connect = "CONNECT [" + t.host + "]:" + t.port + " HTTP/1.1\r\nHost: [" + t.host +
                "]:" + t.port + "\r\n";
    }
    if (!proxy.auth_header.empty()) connect += "Proxy-Authorization: " + proxy.auth_header + "\r\n";
    connect += "\r\n";
    // Replaces the dial limit; from here only the overall deadline bounds the exchange with the
    // proxy.
    conn.tcp->expires_at(d.overall);
    auto [wec, wn] = co_await asio::async_write(*conn.tcp, asio::buffer(connect), kNoThrow);
    http::response_parser<http::empty_body> p;
    // A tunnel answer has no body; what follows its headers belongs to the tunnel, so the parser
    // must not wait for one.
    p.skip(true);
    // A failed write skips the read and shares its error handling.
    beast::error_code pec = wec;
    if (!pec)
      std::tie(pec, std::ignore) =
          co_await http::async_read_header(*conn.tcp, conn.buf, p, kNoThrow);
    if (pec) {
      if (ctx.Done()) co_return ctx.Err();
      if (auto e = TimeoutError(ctx, d, "connecting to proxy"); e && pec == beast::error::timeout) {
        co_return e;
      }
      co_return base::Errorf("proxyconnect tcp: %s", pec.message());
    }
    if (p.get().result_int() != 200) {
      co_return base::Errorf("proxy refused the tunnel: %d %s", p.get().result_int(),
                             std::string(p.get().reason()));
    }
    co_return base::Error();
  }

  // The TLS handshake on conn's TCP stream, then HTTP/2 when the server chose it.
  asio::awaitable<base::Error> Handshake(const base::Context& ctx,
                                         const std::shared_ptr<Conn>& conn, const Target& t,
                                         const Deadlines& d) {
    // The socket moves into the TLS stream, so the plain stream is dropped and must not be used
    // afterwards.
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*conn->tcp), ssl_);
    conn->tcp.reset();
    SSL* ssl = conn->tls->native_handle();
    // Must be set before the handshake, during which VerifyPeer looks it up.
    SSL_set_ex_data(ssl, ConnIndex(), conn.get());
    // Server name indication carries DNS names only, not IP addresses.
    if (!t.ip_literal) SSL_set_tlsext_host_name(ssl, t.host.c_str());
    // Tells OpenSSL which address or name the certificate must be for. Without this a valid chain
    // for some other host would pass.
    if (!opts_.verify_peer) {
      if (t.ip_literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
      } else {
        SSL_set1_host(ssl, t.host.c_str());
      }
    }
    // Bytes the proxy sent after its answer would belong to the TLS stream; there are none
    // before our ClientHello, so the buffer is simply reset.
    conn->buf.clear();
    conn->lowest().expires_at(Earlier(d.overall, opts_.handshake_timeout));
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kNoThrow);
    if (hec) {
      if (ctx.Done()) co_return ctx.Err();
      // The causes are tried from the most exact to the most general, since a refused certificate
      // also makes the handshake fail with a generic TLS error.
      if (conn->verify_error) co_return base::Errorf("tls: %w", conn->verify_error);
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK && !opts_.verify_peer) {
        co_return base::Errorf("tls: failed to verify certificate: %s",
                               X509_verify_cert_error_string(vr));
      }
      if (hec == beast::error::timeout) {
        if (auto e = TimeoutError(ctx, d, "TLS handshake")) co_return e;
        co_return base::NewError("net/http: TLS handshake timeout");
      }
      co_return base::Errorf("tls: %s", hec.message());
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    // When the server chose nothing, proto stays null with length 0; the comparison is then with
    // an empty view, and the connection stays on HTTP/1.1.
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2" &&
        !StartHttp2(*conn)) {
      co_return base::NewError("http2: session set-up failed");
    }
    co_return base::Error();
  }

  asio::awaitable<Exchanged> Exchange(Conn& conn, const Target& t,
                                      const std::optional<ProxyInfo>& proxy, const Request& req,
                                      const Deadlines& d, StepError& step) {
    // HTTP/2 is set up only after a TLS handshake, where a proxy merely carries the tunnel, so no
    // proxy details are passed.
    if (conn.h2) co_return co_await ExchangeHttp2(conn, t, req, d, opts_, step);
    co_return co_await ExchangeHttp1(conn, t, proxy, req, d, opts_, step);
  }

  ClientOptions opts_;
  ssl::context ssl_;
  // Guards idle_, because CloseIdleConnections may be called from any thread while the I/O thread
  // uses the pool.
  std::mutex pool_mu_;
  // In the order they were put back, oldest at the front; PutIdle relies on this when it trims.
  std::list<Idle> idle_;
};

}  // namespace
}  // namespace internal

using internal::GetEnvEither;
using internal::IsLoopbackHost;
using internal::NoProxyMatches;
using internal::ParseTarget;

// The variable follows the target's scheme, not the proxy's. Empty means a direct connection, and
// is also the answer for a URL that does not parse and for loopback hosts, whatever the variables
// say.
std::string ProxyFromEnvironment(const std::string& target_url) {
  auto t = ParseTarget(target_url);
  if (!t.ok() || IsLoopbackHost(t->host)) return {};
  std::string proxy = t->scheme == "https" ? GetEnvEither("HTTPS_PROXY", "https_proxy")
                                           : GetEnvEither("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  if (NoProxyMatches(GetEnvEither("NO_PROXY", "no_proxy"), t->host, t->port)) return {};
  return proxy;
}

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  // Set-up can fail and a constructor cannot return an error, so Init runs separately and a client
  // that failed it is not handed out.
  auto c = std::make_shared<internal::ClientImpl>(std::move(options));
  if (auto err = c->Init()) return err;
  return std::shared_ptr<Client>(std::move(c));
}

}  // namespace pellmora::https
