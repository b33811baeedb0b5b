// Start: settings checks, the pinned QUIC dial, Hello and Welcome, the proxy listener.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <thread>

#include "internal/base/asio_context.h"
#include "internal/base/hostport.h"
#include "internal/base/lookup.h"
#include "internal/client/tunnel/netaddr.h"
#include "internal/client/tunnel/session_impl.h"
#include "internal/shared/wire/frame.h"

namespace pellmora::tunnel {
namespace internal {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);

using Pin = std::array<uint8_t, 32>;

using Answer = base::Result<std::vector<std::string>>;

// The system's lookup; a failure reads "lookup <host>: <reason>".
Answer SystemLookup(const std::string& host) {
  Answer answers = base::SystemLookup(host);
  if (!answers.ok()) return base::Errorf("lookup %s: %w", host, answers.error());
  return answers;
}

asio::awaitable<base::Result<quic::Address>> ResolveRelay(base::Context c, std::string address,
                                                          HostLookup lookup) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  std::optional<uint16_t> port = base::ParsePort(hp->port);
  if (!port) co_return base::NewError("invalid relay port");
  if (base::Error e = c.Err()) co_return e;
  if (auto ip = ParseIP(hp->host)) co_return quic::Address{ip->ToString(), *port};
  if (!lookup) lookup = SystemLookup;
  // A system lookup cannot be cancelled: an ended start abandons it. Named, not a temporary of
  // the co_await: g++ 12 mishandles a lambda's captures there.
  std::function<Answer()> look = [lookup = std::move(lookup), host = hp->host] {
    return lookup(host);
  };
  Answer answers = co_await base::AwaitAbandonable<std::vector<std::string>>(c, std::move(look));
  if (!answers.ok()) co_return answers.error();
  if (answers->empty()) co_return base::NewError("relay hostname returned no addresses");
  co_return quic::Address{ChooseAddress(*answers), *port};
}

// Steps from the name lookup to the proxy listener; on success the session's connection,
// transport, control stream, listener and room fields are set.
asio::awaitable<base::Error> Handshake(SessionImpl* s, base::Context limit, const Config& cfg,
                                       Pin pin, HostLookup lookup) {
  auto addr = co_await ResolveRelay(limit, cfg.address, std::move(lookup));
  if (!addr.ok()) co_return base::Errorf("resolve relay: %w", addr.error());

  std::optional<IPAddr> ip = ParseIP(addr->ip);
  quic::Address local{"0.0.0.0", 0};
  if (ip && ip->IsLoopback()) {
    local.ip = addr->ip;
  } else if (!ip || !ip->Is4()) {
    local.ip = "::";
  }
  auto opened = quic::Transport::Open(local);
  if (!opened.ok()) co_return base::Errorf("open relay UDP socket: %w", opened.error());
  quic::Transport transport = *opened;

  quic::ClientConfig qc;
  qc.alpn = "pellmora/1";
  qc.handshake_timeout = std::chrono::seconds(15);
  qc.idle_timeout = std::chrono::seconds(60);
  qc.keep_alive = std::chrono::seconds(10);
  qc.max_incoming_streams = 0;
  qc.datagrams = true;
  qc.verify_peer = [pin](std::span<const uint8_t> der) { return CheckRelayCertificate(pin, der); };
  auto dialled = co_await transport.Dial(limit, *addr, qc);
  if (!dialled.ok()) {
    transport.Close();
    co_return base::Errorf("connect to relay: %w", dialled.error());
  }
  quic::Connection conn = *dialled;

  // The start limit's end breaks off whatever step is waiting; the first close is the one the
  // relay sees.
  base::DoneRegistration watcher = limit.OnDone(
      [conn]() mutable { conn.CloseWithError(1, "session initialization cancelled"); });
  auto fail = [&](base::Error e) {
    watcher.Reset();
    conn.CloseWithError(1, "session initialization failed");
    // The transport sends that close before it stops.
    transport.Close();
    return e;
  };

  auto opened_stream = co_await conn.OpenStream(limit);
  if (!opened_stream.ok()) {
    co_return fail(base::Errorf("open relay control stream: %w", opened_stream.error()));
  }
  quic::Stream control = *opened_stream;
  if (auto d = limit.Deadline()) control.SetDeadline(*d);

  wire::Hello hello;
  hello.token = cfg.token;
  hello.ticket = cfg.ticket;
  hello.shards = cfg.shards;
  hello.ports = cfg.preferred_ports;
  hello.start_paused = cfg.start_paused;
  hello.port_hint = cfg.port_hint;
  hello.avoid_ports = LastAvoidPorts(cfg.avoid_ports);
  const auto t0 = std::chrono::steady_clock::now();
  // The stream's deadline is the limit's own: when it fires first, the limit ends a moment
  // later (its watcher then closes the connection as cancelled).
  auto limit_err = [&](const base::Error& e) {
    if (base::Is(e, quic::ErrStreamDeadline)) limit.WaitFor(std::chrono::seconds(1));
    return limit.Err();
  };
  if (base::Error e = co_await wire::WriteJSON(control, hello)) {
    // A cancelled or timed-out start stays recognisable as such.
    if (base::Error le = limit_err(e)) {
      co_return fail(base::Errorf("send relay authentication failed: %w", le));
    }
    co_return fail(base::NewError("send relay authentication failed"));
  }
  wire::Welcome welcome;
  if (base::Error e = co_await wire::ReadJSON(control, &welcome)) {
    if (base::Error le = limit_err(e)) {
      co_return fail(base::Errorf("read relay allocation failed: %w", le));
    }
    co_return fail(base::NewError("read relay allocation failed"));
  }
  s->handshake_rtt = std::chrono::steady_clock::now() - t0;

  if (!welcome.error.empty()) co_return fail(base::MakeError<RejectError>(welcome.code));
  if (base::Error e = ValidateWelcome(cfg.shards.size(), welcome)) co_return fail(e);
  if (!cfg.preferred_ports.empty() && *welcome.ports != cfg.preferred_ports) {
    co_return fail(base::NewError("relay did not allocate the requested game ports"));
  }
  if (!conn.DatagramsSupported()) {
    co_return fail(base::NewError("relay does not support QUIC datagrams"));
  }
  if (base::Error e = limit.Err()) co_return fail(e);
  control.SetDeadline({});

  // The proxy listener for the game.
  std::string listen_ip = "127.0.0.1";
  uint16_t listen_port = 0;
  if (!cfg.proxy_listen.empty()) {
    auto hp = base::SplitHostPort(cfg.proxy_listen);
    listen_ip = ParseIP(hp->host)->ToString();
    listen_port = *base::ParsePort(hp->port);
  }
  asio::ip::tcp::acceptor acceptor(conn.IoContext());
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(listen_ip, ec), listen_port);
  if (!ec) acceptor.open(asio::ip::tcp::v4(), ec);
  // A replacement session takes over its predecessor's address.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return fail(base::Errorf("listen for local HTTPS proxy: %w",
                                base::NewError("listen tcp " + ep.address().to_string() + ":" +
                                               std::to_string(ep.port()) + ": " + ec.message())));
  }
  watcher.Reset();
  auto bound = acceptor.local_endpoint();
  s->proxy_url = "http://" + bound.address().to_string() + ":" + std::to_string(bound.port());
  s->listener.emplace(std::move(acceptor));
  s->conn = conn;
  s->transport = transport;
  s->control = control;
  s->public_ip = welcome.public_ip;
  s->ports = *welcome.ports;
  co_return base::Error();
}

}  // namespace
}  // namespace internal

base::Result<std::unique_ptr<Session>> Start(const base::Context& ctx, base::Logger logger,
                                             const Config& cfg, HostLookup lookup) {
  if (base::Error e = internal::ValidateConfig(cfg)) return e;
  auto pin = internal::ParsePin(cfg.fingerprint);
  if (!pin.ok()) return pin.error();

  auto impl = std::make_shared<internal::SessionImpl>();
  impl->logger = std::move(logger);  // kept; the tunnel writes no records
  auto [limit, release] = base::WithTimeout(ctx, internal::kStartLimit);
  std::promise<base::Error> p;
  std::future<base::Error> f = p.get_future();
  boost::asio::co_spawn(
      impl->io, internal::Handshake(impl.get(), limit, cfg, *pin, std::move(lookup)),
      [&p](std::exception_ptr e, base::Error err) {
        p.set_value(e ? base::NewError("relay handshake failed unexpectedly") : std::move(err));
      });
  base::Error err = f.get();
  release();
  // From here on the session runs on its transport's thread.
  impl->StopIo();
  if (err) return err;
  impl->queue =
      std::make_unique<wire::SendQueue>(impl->Loop().get_executor(), internal::kSendQueueFrames);
  impl->forwarding = !cfg.start_paused;
  impl->StartTasks(ctx);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

}  // namespace pellmora::tunnel
