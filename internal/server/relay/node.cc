#include "internal/server/relay/node.h"

#include <netdb.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/asio_context.h"
#include "internal/base/crypto.h"
#include "internal/server/relay/heartbeat.h"
#include "internal/server/relay/server.h"
#include "internal/shared/fleet/pin.h"

namespace pellmora::relay {

const base::Error ErrAccountLimit = base::NewError("too many sessions for this account");

namespace {

constexpr std::chrono::seconds kCertWarn{2592000};

// Seconds until the leaf certificate expires (negative when it has).
base::Result<int64_t> SecondsToExpiry(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::NewError("cannot parse the leaf certificate");
  int days = 0, secs = 0;
  int ok = ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert));
  X509_free(cert);
  if (!ok) return base::NewError("cannot read the certificate's expiry");
  return int64_t{days} * 86400 + secs;
}

// Resolves the listen address: an empty host means every address (dual-stack when possible).
base::Result<std::vector<quic::Address>> ResolveListen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return base::Errorf("address %v: missing port in address", listen);
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return base::Errorf("address %v: invalid port", listen);
  }
  std::vector<quic::Address> out;
  if (host.empty()) {
    out.push_back(quic::Address{"::", static_cast<uint16_t>(port)});
    out.push_back(quic::Address{"0.0.0.0", static_cast<uint16_t>(port)});
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup %v: %v", host, gai_strerror(rc));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof(buf));
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof(buf));
    } else {
      continue;
    }
    out.push_back(quic::Address{buf, static_cast<uint16_t>(port)});
    break;
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Errorf("lookup %v: no address", host);
  return out;
}

}  // namespace

Mapping::Mapping(asio::io_context& io, UdpFd fd) : socket(io) {
  port = fd.LocalPort();
  socket.assign(asio::ip::udp::v4(), fd.Release());
}

void Session::Touch(Time now) {
  std::lock_guard lock(mu);
  last_active = now;
}

Clock::duration Session::PausedFor(Time t) {
  if (active.load()) return Clock::duration::zero();
  std::lock_guard lock(mu);
  return t - last_active;
}

uint64_t Session::Refused() const {
  uint64_t n = 0;
  for (const auto& m : maps) n += m->peers.refused();
  return n;
}

Node::~Node() = default;

void Node::Kick() {
  if (!beat.exchange(true) && on_kick) on_kick();
}

bool Node::TakeKick() { return beat.exchange(false); }

void Node::Fail(const base::Error& err) {
  {
    std::lock_guard lock(fail_mu_);
    if (failed_once_) return;
    failed_once_ = true;
    fail_err_ = err;
  }
  log.Error("relay stopped serving", {{"error", err}});
  fail_cancel();
}

base::Error Node::FailErr() const {
  std::lock_guard lock(fail_mu_);
  return fail_err_;
}

base::Error Node::Open(const base::Context& parent) {
  // Certificate.
  auto kp = quic::LoadKeyPair(cfg.cert_file, cfg.key_file);
  if (!kp.ok()) return base::Errorf("TLS certificate: %w", kp.error());
  auto left = SecondsToExpiry(kp->leaf_der);
  if (!left.ok()) return base::Errorf("TLS certificate: %w", left.error());
  if (*left <= 0) {
    return base::NewError(
        "TLS certificate has expired; issue a new one and distribute its fingerprint");
  }
  certificate_days = static_cast<int>(*left / 86400);
  if (*left < kCertWarn.count()) {
    log.Warn("relay certificate expires soon", {{"days", certificate_days}});
  }
  fingerprint = fleet::CertFingerprint(kp->leaf_der);

  auto hb = NewHeartbeatClient(cfg);
  if (!hb.ok()) return hb.error();
  heartbeats = *hb;

  // Transport and listener.
  auto addrs = ResolveListen(cfg.listen);
  if (!addrs.ok()) return addrs.error();
  base::Error open_err;
  for (const quic::Address& a : *addrs) {
    auto t = quic::Transport::Open(a);
    if (t.ok()) {
      transport = *t;
      open_err = {};
      break;
    }
    if (!open_err) open_err = t.error();
  }
  if (!transport) return open_err;
  quic::ServerConfig qc;
  qc.alpn = "pellmora/1";
  qc.handshake_timeout = std::chrono::seconds(5);
  qc.idle_timeout = std::chrono::seconds(60);
  qc.keep_alive = std::chrono::seconds(5);
  qc.max_stream_receive_window = 1 << 20;
  qc.max_connection_receive_window = 4 << 20;
  qc.max_incoming_streams = 1 + kConnectSlots;
  qc.datagrams = true;
  qc.datagram_receive_queue = kInboxDatagrams;
  qc.cert_pem = kp->cert_pem;
  qc.key_pem = kp->key_pem;
  auto l = transport.Listen(qc);
  if (!l.ok()) {
    transport.Close();
    transport = {};
    return l.error();
  }
  listener = *l;

  std::tie(ctx, cancel) = base::WithCancel(parent);
  std::tie(failed, fail_cancel) = base::WithCancel(base::Context::Background());
  if (cfg.advertise.empty()) {
    cfg.advertise = cfg.public_ip + ":" + std::to_string(listener.Addr().port);
  }
  for (const IPBinding& b : cfg.public_ips) {
    pools.push_back(std::make_unique<Pool>(b.bind, b.public_ip, cfg.port_min, cfg.port_max));
  }

  size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  for (size_t i = 0; i < n; i++) workers.push_back(std::make_unique<asio::io_context>(1));
  for (size_t i = 0; i < n; i++) {
    threads.emplace_back([io = workers[i].get()] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  wg = std::make_unique<base::TaskGroup>(ctx);
  auto self = shared_from_this();
  StartFleetTasks(*this);
  base::Spawn(*wg, workers[0]->get_executor(),
              [self](base::Context c) { return self->AcceptLoop(self->ctx); });

  std::string ips;
  for (size_t i = 0; i < pools.size(); i++) ips += (i ? "," : "") + pools[i]->public_ip();
  log.Info("relay listening", {{"address", listener.Addr().ToString()},
                               {"node", cfg.node_id},
                               {"public_ips", ips},
                               {"ports", base::Sprintf("%d-%d", static_cast<int>(cfg.port_min),
                                                       static_cast<int>(cfg.port_max))},
                               {"tickets", !ticket_key.empty()},
                               {"max_sessions", cfg.max_sessions},
                               {"certificate_days", certificate_days}});
  return {};
}

void Node::Close() {
  std::lock_guard once(close_mu_);  // a second caller waits for the first
  if (closed_) return;
  closed_ = true;
  if (!wg) return;  // never opened
  cancel();
  listener.Close();
  {
    std::lock_guard lock(mu);
    for (auto& [_, info] : sessions) info->conn.CloseWithError(kCloseNormal, "server stopping");
  }
  wg->Close();
  transport.Close();
  for (auto& w : workers) w->stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

void Node::ReleasePending(const std::string& ip) {
  std::lock_guard lock(mu);
  pending_all--;
  auto it = pending.find(ip);
  if (it != pending.end() && --it->second <= 0) pending.erase(it);
}

asio::awaitable<base::Error> Node::AcceptLoop(base::Context c) {
  auto self = shared_from_this();
  for (;;) {
    auto conn = co_await listener.Accept(c);
    if (!conn.ok()) {
      if (!c.Done()) Fail(base::Errorf("QUIC listener: %w", conn.error()));
      co_return base::Error();
    }
    std::string ip = quic::UnmapIPv4(conn->RemoteAddr().ip);
    bool closing = false, refused = false;
    {
      std::lock_guard lock(mu);
      if (c.Done()) {
        closing = true;
      } else if (pending_all >= kMaxPendingAll || pending[ip] >= kMaxPendingPerIP) {
        refused = true;
        if (pending[ip] == 0) pending.erase(ip);
      } else {
        pending_all++;
        pending[ip]++;
      }
    }
    if (closing) {
      conn->CloseWithError(kCloseNormal, "server stopping");
      co_return base::Error();
    }
    if (refused) {
      conn->CloseWithError(kCloseTooManyPending, "too many unauthenticated connections");
      continue;
    }
    // The session runs on its connection's transport thread: datagrams then cross no thread
    // between the room sockets and the QUIC connection.
    base::Spawn(*wg, conn->IoContext().get_executor(),
                [self, conn = *conn, ip](base::Context) { return self->Serve(conn, ip); });
  }
}

base::Result<AuthResult> Node::Authenticate(const wire::Hello& hello) {
  if (!hello.ticket.empty() && !ticket_key.empty()) {
    auto claims = ticket::Verify(ticket_key, hello.ticket, std::chrono::system_clock::now());
    if (!claims.ok()) {
      return base::NewError("authentication failed: " + claims.error().Message());
    }
    if (claims->node != cfg.node_id) {
      return base::NewError("authentication failed: ticket is for another relay");
    }
    Pool* pool = nullptr;
    for (auto& p : pools) {
      if (p->public_ip() == claims->ip) {
        pool = p.get();
        break;
      }
    }
    if (!pool) return base::NewError("authentication failed: ticket IP is not served here");
    if (!replay.Use(claims->jti, claims->exp, std::chrono::system_clock::now())) {
      return base::NewError("authentication failed: ticket already used");
    }
    {
      std::lock_guard lock(mu);
      if (redeemed.size() < kMaxRedeemed) redeemed.push_back(claims->jti);
    }
    return AuthResult{pool, claims->sub, true, claims->lim, claims->rate, claims->name};
  }
  if (!cfg.token.empty()) {
    auto want = base::Sha256(cfg.token);
    auto got = base::Sha256(hello.token);
    if (base::ConstantTimeEqual(base::DigestBytes(want), base::DigestBytes(got))) {
      std::lock_guard lock(mu);
      Pool* best = pools.front().get();
      for (auto& p : pools) {
        if (p->sessions < best->sessions) best = p.get();
      }
      return AuthResult{best, "admin", false, 0, 0, ""};
    }
  }
  return base::NewError("authentication failed");
}

base::Error Node::Admit(const std::shared_ptr<SessionInfo>& info, int64_t lim, bool* closing) {
  std::lock_guard lock(mu);
  *closing = ctx.Done();
  if (*closing) return {};
  if (static_cast<int64_t>(sessions.size()) >= cfg.max_sessions) {
    return base::NewError("session capacity reached");
  }
  if (lim > 0) {
    int64_t n = 0;
    for (auto& [_, other] : sessions) n += other->user == info->user;
    if (n >= lim) return ErrAccountLimit;
  }
  sessions.emplace(info.get(), info);
  return {};
}

// ---- Server -------------------------------------------------------------------------------------

base::Result<std::unique_ptr<Server>> Server::Start(const base::Context& ctx, base::Logger log,
                                                    Config cfg) {
  auto node = std::make_shared<Node>();
  if (base::Error err = Normalize(cfg, &node->ticket_key)) return err;
  node->cfg = std::move(cfg);
  // Without a logger, text records go to standard error.
  node->log = log.Enabled(base::Level::kError) ? log : base::Logger::Text(stderr);
  if (base::Error err = node->Open(ctx)) return err;
  std::unique_ptr<Server> s(new Server(node));
  // Closes the node when Start's context ends; not one of the node's tasks.
  s->watcher_ = std::thread([node] {
    node->ctx.Wait();
    node->Close();
  });
  return s;
}

Server::~Server() {
  Close();
  if (watcher_.joinable()) watcher_.join();
}

void Server::Close() { node_->Close(); }

const base::Context& Server::Done() const { return node_->failed; }

base::Error Server::Err() const { return node_->FailErr(); }

std::string Server::Addr() const { return node_->listener.Addr().ToString(); }

}  // namespace pellmora::relay
