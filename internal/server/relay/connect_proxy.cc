#include "internal/server/relay/connect_proxy.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "internal/base/asio_context.h"
#include "internal/base/hostport.h"
#include "internal/server/relay/node.h"
#include "internal/shared/wire/frame.h"

namespace pellmora::relay {
namespace {

namespace ip = boost::asio::ip;
using ip::tcp;

// ---- Public addresses
// ----------------------------------------------------------------------------

struct Block {
  ip::address net;
  int bits;
};

const std::vector<Block>& RefusedBlocks() {
  static const std::vector<Block> blocks = [] {
    const char* const kTable[] = {
        "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
        "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
        "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "240.0.0.0/4",    "::/96",
        "64:ff9b::/96",    "64:ff9b:1::/48", "2001::/32",     "2002::/16",      "fc00::/7",
        "fe80::/10",       "ff00::/8",       "2001:db8::/32",
    };
    std::vector<Block> out;
    for (const char* text : kTable) {
      std::string_view t(text);
      size_t slash = t.find('/');
      out.push_back(Block{ip::make_address(std::string(t.substr(0, slash))),
                          std::stoi(std::string(t.substr(slash + 1)))});
    }
    return out;
  }();
  return blocks;
}

template <size_t N>
bool PrefixMatch(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& net,
                 int bits) {
  for (int i = 0; i < bits / 8; i++) {
    if (a[i] != net[i]) return false;
  }
  if (int rest = bits % 8) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a[bits / 8] & mask) != (net[bits / 8] & mask)) return false;
  }
  return true;
}

bool InBlock(const ip::address& a, const Block& b) {
  if (a.is_v4() != b.net.is_v4()) return false;  // a prefix only matches its own family
  if (a.is_v4()) return PrefixMatch(a.to_v4().to_bytes(), b.net.to_v4().to_bytes(), b.bits);
  return PrefixMatch(a.to_v6().to_bytes(), b.net.to_v6().to_bytes(), b.bits);
}

// ---- Resolution and dialing ------------------------------------------------------------------

// Lookups block in getaddrinfo; a few threads of their own keep one slow name from holding up
// the others and keep the I/O threads free. Never destroyed: lookups may outlive any node.
boost::asio::thread_pool& ResolverPool() {
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

struct Lookup {
  std::mutex mu;
  bool done = false;
  base::Result<std::vector<ip::address>> result = std::vector<ip::address>{};
};

base::Result<std::vector<ip::address>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::vector<ip::address> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    ip::address a;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      a = ip::address_v4(ntohl(sa->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      a = ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

boost::asio::awaitable<base::Result<std::vector<ip::address>>> SystemResolve(base::Context ctx,
                                                                             std::string host) {
  if (base::Error e = ctx.Err()) co_return e;
  auto state = std::make_shared<Lookup>();
  // Named values rather than a structured binding: lambdas below capture them.
  base::Context finished;
  base::CancelFunc finish;
  std::tie(finished, finish) = base::WithCancel(ctx);
  boost::asio::post(ResolverPool(), [state, host, finish] {
    auto r = GetAddrInfo(host);
    {
      std::lock_guard lock(state->mu);
      state->result = std::move(r);
      state->done = true;
    }
    finish();
  });
  co_await base::WaitDone(finished);
  std::lock_guard lock(state->mu);
  if (!state->done) co_return ctx.Err() ? ctx.Err() : base::NewError("lookup abandoned");
  co_return state->result;
}

boost::asio::awaitable<base::Result<tcp::socket>> SystemDial(base::Context ctx, tcp::endpoint ep) {
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::socket sock(ex);
  base::ContextCancel cancel(ctx, ex);
  auto [ec] = co_await sock.async_connect(
      ep, cancel.Bind(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (ec) co_return base::AsioError(ctx, ec, "dial tcp " + ep.address().to_string());
  co_return std::move(sock);
}

std::mutex seam_mu;
ConnectResolver seam_resolver;
ConnectDialer seam_dialer;

base::Clock::duration seam_idle{0};
base::Clock::duration seam_refresh{0};

std::pair<base::Clock::duration, base::Clock::duration> CurrentIdle() {
  std::lock_guard lock(seam_mu);
  return {seam_idle.count() ? seam_idle : base::Clock::duration(kConnectIdleTimeout),
          seam_refresh.count() ? seam_refresh : base::Clock::duration(kConnectRefreshEvery)};
}

std::pair<ConnectResolver, ConnectDialer> CurrentSeam() {
  std::lock_guard lock(seam_mu);
  return {seam_resolver ? seam_resolver : SystemResolver(),
          seam_dialer ? seam_dialer : SystemDialer()};
}

// ---- Target checks ---------------------------------------------------------------------------

// Only letters, digits, ".", "-" and "_": anything else (controls, NUL, blanks, "/", "\", "@",
// bytes beyond ASCII) could make the suffix check and the lookup see different names.
bool ValidHostName(std::string_view host) {
  if (host.size() > kMaxHostName) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool SuffixAllowed(std::string_view host, const std::vector<std::string>& suffixes) {
  for (const std::string& s : suffixes) {
    if (host == s) return true;
    if (host.size() > s.size() && host.ends_with(s) && host[host.size() - s.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Copies from read to write until the reader ends or the writer fails, with one buffer; calls
// activity after every read that returned data.
template <typename ReadFn, typename WriteFn, typename ActivityFn>
boost::asio::awaitable<void> TunnelCopy(WriteFn write, ReadFn read, ActivityFn& activity) {
  std::vector<uint8_t> buf(kConnectCopyBuffer);
  for (;;) {
    base::Result<size_t> n = co_await read(std::span<uint8_t>(buf));
    if (n.ok() && *n > 0) {
      activity();
      if (co_await write(std::span<const uint8_t>(buf.data(), *n))) co_return;
    }
    if (!n.ok() || *n == 0) co_return;
  }
}

}  // namespace

bool PublicIP(const ip::address& in) {
  ip::address a = in;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    uint32_t v = a.to_v4().to_uint();
    if ((v >> 16) == 0xa9fe) return false;  // 169.254.0.0/16, link-local
    if (v == 0xffffffffu) return false;     // broadcast
  } else if (a.to_v6().is_link_local()) {
    return false;
  }
  for (const Block& b : RefusedBlocks()) {
    if (InBlock(a, b)) return false;
  }
  return true;
}

ConnectResolver SystemResolver() { return SystemResolve; }
ConnectDialer SystemDialer() { return SystemDial; }

void SetConnectIdleForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds refresh) {
  std::lock_guard lock(seam_mu);
  seam_idle = idle;
  seam_refresh = refresh;
}

void SetConnectSeamForTesting(ConnectResolver resolver, ConnectDialer dialer) {
  std::lock_guard lock(seam_mu);
  seam_resolver = std::move(resolver);
  seam_dialer = std::move(dialer);
}

boost::asio::awaitable<base::Result<tcp::endpoint>> ConnectTarget(base::Context ctx,
                                                                  std::string target,
                                                                  std::vector<std::string> suffixes,
                                                                  ConnectResolver resolve) {
  auto hp = base::SplitHostPort(target);
  if (!hp.ok() || hp->port != "443") co_return base::NewError(std::string(kConnectBadPort));
  std::string host = std::move(hp->host);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!ValidHostName(host)) co_return base::NewError(std::string(kConnectBadHost));
  if (!SuffixAllowed(host, suffixes)) co_return base::NewError(std::string(kConnectNotAllowed));
  auto addrs = co_await resolve(ctx, host);
  if (!addrs.ok() || addrs->empty()) co_return base::NewError(std::string(kConnectDNSFailed));
  for (const ip::address& a : *addrs) {
    if (!PublicIP(a)) co_return base::NewError(std::string(kConnectNotPublic));
  }
  ip::address pick = addrs->front();
  for (const ip::address& a : *addrs) {
    bool v4 = a.is_v4() || a.to_v6().is_v4_mapped();
    if (v4) {
      pick = a.is_v4() ? a : ip::make_address_v4(ip::v4_mapped, a.to_v6());
      break;
    }
  }
  co_return tcp::endpoint(pick, 443);
}

asio::awaitable<base::Error> Node::HandleConnect(std::shared_ptr<Session> sess, quic::Stream s,
                                                 base::Context c) {
  // On every way out: nothing more is read from the client and our side is finished.
  struct EndStream {
    quic::Stream& s;
    ~EndStream() {
      s.CancelRead(kCloseNormal);
      (void)s.CloseWrite();
    }
  } end_stream{s};
  auto ex = co_await asio::this_coro::executor;

  s.SetDeadline(base::Clock::now() + kConnectRequestTimeout);
  wire::ConnectRequest req;
  if (co_await wire::ReadJSON(s, &req)) co_return base::Error();

  auto [resolver, dialer] = CurrentSeam();
  auto [limit, cancel_limit] = base::WithTimeout(s.context(), kConnectDialTimeout);
  auto ep = co_await ConnectTarget(limit, req.target, cfg_.proxy_suffixes, resolver);
  if (!ep.ok()) {
    cancel_limit();
    wire::ConnectResult r;
    r.error = ep.error().Message();
    (void)co_await wire::WriteJSON(s, r);
    log_.Warn("CONNECT rejected", {{"target", req.target}, {"reason", r.error}});
    co_return base::Error();
  }
  auto dialed = co_await dialer(limit, *ep);
  cancel_limit();
  if (!dialed.ok()) {
    wire::ConnectResult r;
    r.error = std::string(kConnectUnreachable);
    (void)co_await wire::WriteJSON(s, r);
    co_return base::Error();
  }
  asio::ip::tcp::socket sock = std::move(*dialed);
  wire::ConnectResult opened;  // a named value: temporaries in co_await trip up g++ 12
  if (co_await wire::WriteJSON(s, opened)) {
    boost::system::error_code ec;
    sock.close(ec);
    co_return base::Error();
  }
  log_.Info("CONNECT", {{"target", req.target}});

  // The connection's end ends everything at once: the stream here, the TCP side through tcp_ctx.
  base::Context tcp_ctx;
  base::CancelFunc stop_tcp;
  std::tie(tcp_ctx, stop_tcp) = base::WithCancel(c);
  auto conn_reg = sess->conn.context().OnDone([s]() mutable {
    s.CancelRead(kCloseNormal);
    s.CancelWrite(kCloseNormal);
  });

  // The idle deadline on the node's clock, moved at most once per refresh period by whichever
  // direction sees data. The watch below ends both sides when it passes.
  using Rep = Clock::rep;
  LoopClock& clock = *clock_;
  std::atomic<Rep> last_refresh{std::numeric_limits<Rep>::min()};
  std::atomic<Rep> idle_deadline{0};
  const auto [idle, refresh_every] = CurrentIdle();
  auto activity = [&, idle = idle, every = refresh_every.count()] {
    Rep now = clock.Now().time_since_epoch().count();
    Rep prev = last_refresh.load();
    if (prev != std::numeric_limits<Rep>::min() && now - prev < every) return;
    if (!last_refresh.compare_exchange_strong(prev, now)) return;
    idle_deadline.store((Time(Clock::duration(now)) + idle).time_since_epoch().count());
  };
  activity();
  s.SetDeadline(base::Clock::time_point{});  // the request's deadline is over

  base::TaskGroup copies(c);
  base::Spawn(copies, ex, [&](base::Context) -> asio::awaitable<base::Error> {
    for (;;) {
      const Time until{Clock::duration(idle_deadline.load())};
      if (clock.Now() >= until) {
        // Both sides end as they would at a deadline of their own.
        s.SetDeadline(base::Clock::now());
        stop_tcp();
        break;
      }
      auto [wait, stop_wait] = clock.Until(tcp_ctx, until);
      co_await base::WaitDone(wait);
      stop_wait();
      if (tcp_ctx.Done()) break;
    }
    co_return base::Error();
  });
  // Client to destination, then half-close toward the destination.
  base::Spawn(copies, ex, [&](base::Context) -> asio::awaitable<base::Error> {
    base::ContextCancel cancel(tcp_ctx, ex);
    co_await TunnelCopy(
        [&](std::span<const uint8_t> data) -> asio::awaitable<base::Error> {
          auto [ec, n] =
              co_await asio::async_write(sock, asio::buffer(data.data(), data.size()),
                                         cancel.Bind(asio::as_tuple(asio::use_awaitable)));
          co_return ec ? base::AsioError(tcp_ctx, ec, "write") : base::Error();
        },
        [&](std::span<uint8_t> buf) { return s.Read(buf); }, activity);
    boost::system::error_code ec;
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return base::Error();
  });
  // Destination to client in this task.
  {
    base::ContextCancel cancel(tcp_ctx, ex);
    co_await TunnelCopy([&](std::span<const uint8_t> data) { return s.Write(data); },
                        [&](std::span<uint8_t> buf) -> asio::awaitable<base::Result<size_t>> {
                          auto [ec, n] = co_await sock.async_read_some(
                              asio::buffer(buf.data(), buf.size()),
                              cancel.Bind(asio::as_tuple(asio::use_awaitable)));
                          if (n > 0) co_return n;
                          if (ec) co_return base::AsioError(tcp_ctx, ec, "read");
                          co_return size_t{0};
                        },
                        activity);
  }
  (void)s.CloseWrite();
  s.CancelRead(kCloseNormal);
  stop_tcp();
  boost::system::error_code ec;
  sock.close(ec);
  copies.Cancel();
  co_await base::AwaitIdle(copies);
  conn_reg.Reset();
  co_return base::Error();
}

}  // namespace pellmora::relay
