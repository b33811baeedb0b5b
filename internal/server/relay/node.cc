/*
 * Runs one relay node: it opens a QUIC listener, authenticates clients by ticket or operator
 * token, and keeps the books on sessions, ports and load that go into a fleet report.
 * Server::Start checks the configuration and calls Node::Open, which starts the worker thread, the
 * fleet tasks and AcceptLoop; a connection that gets a pending slot is then served on its own
 * transport thread. A session record enters the map with Sessions::Admit, gains a pool with Hold,
 * loses it with Unhold and leaves with Remove, under one mutex that also covers the pools'
 * changing state. Node::Close stops everything in a fixed order, while Fail only records an error
 * and signals Server::Done.
 */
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

#include "internal/base/abandon.h"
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
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::NewError("cannot parse the leaf certificate");
  int days = 0, secs = 0;
  // A null start time means now, so the difference is positive while the certificate is still
  // valid.
  int ok = ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert));
  X509_free(cert);
  if (!ok) return base::NewError("cannot read the certificate's expiry");
  // Both parts carry the same sign: 1 day and 3600 s left gives 90000, and the same time past
  // expiry gives -90000.
  return int64_t{days} * 86400 + secs;
}

// Resolves the listen address: an empty host means every address (dual-stack when possible). A
// name lookup that outlasts ctx is abandoned, so a signal ends a start waiting on DNS.
base::Result<std::vector<quic::Address>> ResolveListen(const base::Context& ctx,
                                                       const std::string& listen) {
  auto parsed = ParseListen(listen);
  if (!parsed.ok()) return parsed.error();
  const std::string host = parsed->host;
  const uint16_t port = parsed->port;
  std::vector<quic::Address> out;
  // These are candidates in order of preference; Open listens on the first one that can be opened,
  // not on both.
  if (host.empty()) {
    out.push_back(quic::Address{"::", port});
    out.push_back(quic::Address{"0.0.0.0", port});
    return out;
  }
  // Host and port are captured by value because an abandoned lookup can still be running after
  // this function has returned.
  return base::RunAbandonable<std::vector<quic::Address>>(
      ctx, [host, port]() -> base::Result<std::vector<quic::Address>> {
        addrinfo hints{};
        // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0) return base::Errorf("lookup %v: %v", host, gai_strerror(rc));
        std::vector<quic::Address> found;
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
          char buf[INET6_ADDRSTRLEN] = {};
          if (ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf,
                      sizeof(buf));
          } else if (ai->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                      sizeof(buf));
          } else {
            continue;
          }
          found.push_back(quic::Address{buf, port});
          // Only the first IPv4 or IPv6 result is used, so a name with several addresses yields
          // one.
          break;
        }
        freeaddrinfo(res);
        if (found.empty()) return base::Errorf("lookup %v: no address", host);
        return found;
      });
}

}  // namespace

// The port is read before Release gives the descriptor up. From then on the asio socket owns and
// closes it. The descriptor has to be an IPv4 UDP socket to match the protocol named here.
Mapping::Mapping(asio::io_context& io, UdpFd fd) : socket(io) {
  port = fd.LocalPort();
  socket.assign(asio::ip::udp::v4(), fd.Release());
}

void Session::Touch(Time now) {
  std::lock_guard lock(mu);
  last_active = now;
}

// Zero for a forwarding session, otherwise the time since the last Touch. The caller's t must come
// from the same clock as the times given to Touch.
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

// ---- Admission ----------------------------------------------------------------------------------

bool Admission::TakePending(const std::string& ip) {
  // Both limits are checked and both counters raised under one lock, so parallel callers can't
  // pass a limit together. Each success needs one ReleasePending with the same ip string.
  std::lock_guard lock(mu_);
  auto it = pending_.find(ip);
  const int held = it == pending_.end() ? 0 : it->second;
  if (pending_all_ >= kMaxPendingAll || held >= kMaxPendingPerIP) return false;
  pending_all_++;
  pending_[ip]++;
  return true;
}

void Admission::ReleasePending(const std::string& ip) {
  std::lock_guard lock(mu_);
  pending_all_--;
  auto it = pending_.find(ip);
  // An address is erased when its count reaches zero, so the map holds only addresses with pending
  // connections.
  if (it != pending_.end() && --it->second <= 0) pending_.erase(it);
}

int Admission::PendingAll() const {
  std::lock_guard lock(mu_);
  return pending_all_;
}

size_t Admission::PendingAddresses() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool Admission::Redeem(const std::string& jti, int64_t exp,
                       std::chrono::system_clock::time_point now) {
  // The replay check decides the result. When the list of redeemed ids is full, the ticket is
  // still accepted and marked used, but its id is not listed.
  if (!replay_.Use(jti, exp, now)) return false;
  std::lock_guard lock(mu_);
  if (redeemed_.size() < kMaxRedeemed) redeemed_.push_back(jti);
  return true;
}

std::vector<std::string> Admission::Redeemed() const {
  std::lock_guard lock(mu_);
  return redeemed_;
}

// New ids are appended, so the first n are the ones an earlier Redeemed call returned. If t1 and
// t2 were copied and t3 was redeemed meanwhile, dropping 2 leaves t3 for the next report. An n
// beyond the size empties the list.
void Admission::DropRedeemed(size_t n) {
  std::lock_guard lock(mu_);
  redeemed_.erase(redeemed_.begin(), redeemed_.begin() + std::min(n, redeemed_.size()));
}

// ---- Sessions -----------------------------------------------------------------------------------

Sessions::Sessions(int64_t max_sessions, std::vector<std::unique_ptr<Pool>> pools)
    : max_sessions_(max_sessions), pools_(std::move(pools)) {}

Pool* Sessions::PoolFor(const std::string& public_ip) const {
  for (const auto& p : pools_) {
    if (p->public_ip() == public_ip) return p.get();
  }
  return nullptr;
}

// Needs at least one pool. The strict comparison lets the earlier pool win a tie: loads 3, 1, 1
// pick the second. The answer is a snapshot, since the lock is released before the caller
// allocates.
Pool* Sessions::LeastLoaded() const {
  std::lock_guard lock(mu_);
  Pool* best = pools_.front().get();
  for (const auto& p : pools_) {
    if (p->sessions() < best->sessions()) best = p.get();
  }
  return best;
}

std::vector<std::string> Sessions::PublicIPs() const {
  std::vector<std::string> ips;
  for (const auto& p : pools_) ips.push_back(p->public_ip());
  return ips;
}

// When the node is stopping this returns no error yet admits nothing, so callers must look at
// *stopping too. A record counts against the capacity and its user's limit from here until Remove,
// even before it has ports. A lim of 0 or less means no limit per user; with lim 2, a third record
// of the same user gets ErrAccountLimit.
base::Error Sessions::Admit(const std::shared_ptr<SessionInfo>& info, int64_t lim, bool* stopping) {
  std::lock_guard lock(mu_);
  *stopping = stopping_;
  if (stopping_) return {};
  if (static_cast<int64_t>(sessions_.size()) >= max_sessions_) {
    return base::NewError("session capacity reached");
  }
  if (lim > 0) {
    int64_t n = 0;
    for (const auto& [_, other] : sessions_) n += other->user == info->user;
    if (n >= lim) return ErrAccountLimit;
  }
  sessions_.emplace(info.get(), info);
  return {};
}

base::Error Sessions::Allocate(Pool& pool, int n, std::string_view user,
                               std::span<const uint16_t> exact, std::span<const uint16_t> hint,
                               std::span<const uint16_t> avoid, Time now, Allocation* out) {
  // Binds happen under the lock too, so two admissions never take the same run.
  std::lock_guard lock(mu_);
  // A non-empty exact list takes precedence: n, user, hint and avoid are then ignored.
  return exact.empty() ? pool.Allocate(n, user, hint, avoid, now, out)
                       : pool.AllocateExact(exact, now, out);
}

void Sessions::Hold(SessionInfo& info, Pool& pool, std::vector<uint16_t> ports,
                    std::vector<uint16_t> held, std::shared_ptr<Session> sess) {
  std::lock_guard lock(mu_);
  pool.AddSession();
  info.pool = &pool;
  info.ports = std::move(ports);
  info.held = std::move(held);
  info.sess = std::move(sess);
}

// Clearing the pool makes a second call release nothing. The record stays in the map and keeps
// counting against the capacity until Remove.
void Sessions::Unhold(SessionInfo& info, Time now) {
  std::lock_guard lock(mu_);
  if (info.pool) info.pool->Release(info.held, now);
  info.pool = nullptr;
  info.sess = nullptr;
}

void Sessions::Remove(const SessionInfo& info) {
  std::lock_guard lock(mu_);
  // The key is the record's address, so this must be the very object that was admitted, not a
  // copy. Removing an absent record does nothing.
  sessions_.erase(&info);
}

// The flag is set under the lock Admit takes, so a record is either already in the map and its
// connection returned here, or turned away. Handles are copied out so that the caller closes them
// without holding mu_.
std::vector<quic::Connection> Sessions::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  std::vector<quic::Connection> conns;
  for (const auto& [_, info] : sessions_) conns.push_back(info->conn);
  return conns;
}

size_t Sessions::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// The session total counts every admitted record, while users and rooms cover only those holding a
// pool, so the figures can differ while a session is being set up or released. PausedFor locks the
// session's mutex while mu_ is held; code holding a session's mutex must therefore not call into
// Sessions.
void Sessions::Fill(Time now, fleet::NodeReport* r) const {
  std::lock_guard lock(mu_);
  r->sessions = static_cast<int>(sessions_.size());
  for (const auto& p : pools_) {
    r->ips.push_back(fleet::IPLoad{p->public_ip(), p->sessions(), p->FreePorts(now)});
  }
  for (const auto& [_, info] : sessions_) {
    if (!info->pool) continue;
    if (!info->user.empty()) r->users[info->user]++;
    if (!info->sess) continue;
    Session& s = *info->sess;
    fleet::Room room;
    room.id = info->id;
    room.user = info->user;
    room.name = info->name;
    room.public_ip = info->pool->public_ip();
    room.ports = info->ports;
    room.started = fleet::FormatTime(info->started_wall);
    room.active = s.active.load();
    room.paused_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(s.PausedFor(now)).count();
    room.bytes_in = s.bytes_in.load();
    room.bytes_out = s.bytes_out.load();
    // Zero stands for a session without a rate limiter.
    room.rate_bytes = s.down ? static_cast<int64_t>(s.down->Rate()) : 0;
    r->rooms.push_back(std::move(room));
  }
}

std::optional<PortState> Sessions::Port(size_t pool, uint16_t port) const {
  std::lock_guard lock(mu_);
  if (pool >= pools_.size()) return std::nullopt;
  // State points into the pool, so the value is copied out before the lock is released.
  const PortState* st = pools_[pool]->State(port);
  if (!st) return std::nullopt;
  return *st;
}

// ---- FleetLink ----------------------------------------------------------------------------------

FleetLink::FleetLink(std::shared_ptr<https::Client> client, std::shared_ptr<LoopClock> clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

void FleetLink::Kick() {
  // Kicks coalesce: only the call that turns the flag from false to true wakes the clock's
  // sleepers, and later ones add nothing until the flag is cleared.
  if (!kicked_.exchange(true)) clock_->Notify();
}

// ---- Node ---------------------------------------------------------------------------------------

namespace {

std::vector<std::unique_ptr<Pool>> MakePools(const Config& cfg) {
  std::vector<std::unique_ptr<Pool>> pools;
  for (const IPBinding& b : cfg.public_ips) {
    // Every address gets the whole port range. The configuration's order becomes the pool index
    // that Sessions::Port takes.
    pools.push_back(std::make_unique<Pool>(b.bind, b.public_ip, cfg.port_min, cfg.port_max));
  }
  return pools;
}

}  // namespace

// The pools are built from cfg_, since cfg has been moved from by then; this relies on cfg_ being
// declared before sessions_.
Node::Node(Config cfg, base::Logger log, std::string ticket_key, std::shared_ptr<LoopClock> clock)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      ticket_key_(std::move(ticket_key)),
      clock_(clock ? std::move(clock) : std::make_shared<LoopClock>()),
      sessions_(std::make_unique<Sessions>(cfg_.max_sessions, MakePools(cfg_))) {}

Node::~Node() = default;

void Node::Fail(const base::Error& err) {
  {
    std::lock_guard lock(fail_mu_);
    if (failed_once_) return;
    failed_once_ = true;
    // The first error wins, and it is stored before the cancel below, so whoever wakes on failed()
    // finds it in FailErr. The cancel runs outside the lock, leaving FailErr free to take it.
    fail_err_ = err;
  }
  log_.Error("relay stopped serving", {{"error", err}});
  fail_cancel_();
}

base::Error Node::FailErr() const {
  std::lock_guard lock(fail_mu_);
  return fail_err_;
}

base::Error Node::Open(const base::Context& parent) {
  // Certificate.
  auto kp = quic::LoadKeyPair(cfg_.cert_file, cfg_.key_file);
  if (!kp.ok()) return base::Errorf("TLS certificate: %w", kp.error());
  auto left = SecondsToExpiry(kp->leaf_der);
  if (!left.ok()) return base::Errorf("TLS certificate: %w", left.error());
  if (*left <= 0) {
    return base::NewError(
        "TLS certificate has expired; issue a new one and distribute its fingerprint");
  }
  // Rounded down: 216000 s left is 2 days.
  certificate_days_ = static_cast<int>(*left / 86400);
  if (*left < kCertWarn.count()) {
    log_.Warn("relay certificate expires soon", {{"days", certificate_days_}});
  }
  fingerprint_ = fleet::CertFingerprint(kp->leaf_der);

  auto hb = NewHeartbeatClient(cfg_);
  if (!hb.ok()) return hb.error();
  fleet_ = std::make_unique<FleetLink>(*hb, clock_);

  // Transport and listener.
  auto addrs = ResolveListen(parent, cfg_.listen);
  if (!addrs.ok()) return addrs.error();
  base::Error open_err;
  for (const quic::Address& a : *addrs) {
    auto t = quic::Transport::Open(a);
    if (t.ok()) {
      transport_ = *t;
      open_err = {};
      break;
    }
    // If no address opens, the error of the first, preferred one is returned.
    if (!open_err) open_err = t.error();
  }
  if (!transport_) return open_err;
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
  auto l = transport_.Listen(qc);
  if (!l.ok()) {
    // Closed here because Close does nothing on a node whose task group was never created.
    transport_.Close();
    transport_ = {};
    return l.error();
  }
  listener_ = *l;

  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  // Derived from the background context, not from parent, so an ordinary stop does not look like a
  // failure.
  std::tie(failed_, fail_cancel_) = base::WithCancel(base::Context::Background());
  if (cfg_.advertise.empty()) {
    // Uses the port actually bound, which matters when the configuration asks for port 0.
    cfg_.advertise = cfg_.public_ip + ":" + std::to_string(listener_.Addr().port);
  }

  worker_ = std::make_unique<asio::io_context>(1);
  worker_thread_ = std::thread([io = worker_.get()] {
    // Without the guard, run() would return as soon as the worker had nothing to do.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  wg_ = std::make_unique<base::TaskGroup>(ctx_);
  auto self = shared_from_this();
  StartFleetTasks(*this, *wg_);
  base::Spawn(*wg_, worker_->get_executor(),
              [self](base::Context c) { return self->AcceptLoop(self->ctx_); });

  std::string ips;
  for (const std::string& ip : sessions_->PublicIPs()) ips += (ips.empty() ? "" : ",") + ip;
  log_.Info("relay listening", {{"address", listener_.Addr().ToString()},
                                {"node", cfg_.node_id},
                                {"public_ips", ips},
                                {"ports", base::Sprintf("%d-%d", static_cast<int>(cfg_.port_min),
                                                        static_cast<int>(cfg_.port_max))},
                                {"tickets", !ticket_key_.empty()},
                                {"max_sessions", cfg_.max_sessions},
                                {"certificate_days", certificate_days_}});
  return {};
}

// A second caller blocks on the mutex until the first has finished. Cancelling comes first so that
// AcceptLoop takes the listener's closing for a stop and not a failure. The task group is closed
// while the transport and worker its tasks run on still exist. Must not be called on the worker
// thread, which is joined here.
void Node::Close() {
  std::lock_guard once(close_mu_);
  if (closed_) return;
  closed_ = true;
  if (!wg_) return;  // never opened
  cancel_();
  listener_.Close();
  for (quic::Connection& conn : sessions_->Stop()) {
    conn.CloseWithError(kCloseNormal, "server stopping");
  }
  wg_->Close();
  transport_.Close();
  worker_->stop();
  worker_thread_.join();
}

asio::awaitable<base::Error> Node::AcceptLoop(base::Context c) {
  auto self = shared_from_this();
  for (;;) {
    auto conn = co_await listener_.Accept(c);
    if (!conn.ok()) {
      if (!c.Done()) Fail(base::Errorf("QUIC listener: %w", conn.error()));
      co_return base::Error();
    }
    if (c.Done()) {
      // This connection has no session record yet, so Sessions::Stop would not return it to be
      // closed.
      conn->CloseWithError(kCloseNormal, "server stopping");
      co_return base::Error();
    }
    std::string ip = quic::UnmapIPv4(conn->RemoteAddr().ip);
    if (!admission_.TakePending(ip)) {
      conn->CloseWithError(kCloseTooManyPending, "too many unauthenticated connections");
      continue;
    }
    // The session runs on its connection's transport thread: datagrams then cross no thread
    // between the room sockets and the QUIC connection.
    base::Spawn(*wg_, conn->IoContext().get_executor(),
                [self, conn = *conn, ip](base::Context) { return self->Serve(conn, ip); });
  }
}

base::Result<AuthResult> Node::Authenticate(const wire::Hello& hello) {
  // With a ticket key configured, a presented ticket decides alone: if it fails, the token is not
  // tried. Without a key the ticket is ignored.
  if (!hello.ticket.empty() && !ticket_key_.empty()) {
    auto claims = ticket::Verify(ticket_key_, hello.ticket, std::chrono::system_clock::now());
    if (!claims.ok()) {
      return base::NewError("authentication failed: " + claims.error().Message());
    }
    if (claims->node != cfg_.node_id) {
      return base::NewError("authentication failed: ticket is for another relay");
    }
    Pool* pool = sessions_->PoolFor(claims->ip);
    if (!pool) return base::NewError("authentication failed: ticket IP is not served here");
    // Redeeming comes last, so a ticket refused for its node or IP is not used up.
    if (!admission_.Redeem(claims->jti, claims->exp, std::chrono::system_clock::now())) {
      return base::NewError("authentication failed: ticket already used");
    }
    return AuthResult{pool, claims->sub, true, claims->lim, claims->rate, claims->name};
  }
  if (!cfg_.token.empty()) {
    // Hashing gives both sides the same length, so the constant-time comparison does not depend on
    // the length of the token sent.
    auto want = base::Sha256(cfg_.token);
    auto got = base::Sha256(hello.token);
    if (base::ConstantTimeEqual(base::DigestBytes(want), base::DigestBytes(got))) {
      // The zeros mean no session limit for this user and no rate limit.
      return AuthResult{sessions_->LeastLoaded(), "admin", false, 0, 0, ""};
    }
  }
  return base::NewError("authentication failed");
}

// ---- Server -------------------------------------------------------------------------------------

base::Result<std::unique_ptr<Server>> Server::Start(const base::Context& ctx, base::Logger log,
                                                    Config cfg, std::shared_ptr<LoopClock> clock) {
  std::string ticket_key;
  if (base::Error err = Normalize(cfg, &ticket_key)) return err;
  // Without a logger, text records go to standard error.
  auto node = std::make_shared<Node>(
      std::move(cfg), log.Enabled(base::Level::kError) ? log : base::Logger::Text(stderr),
      std::move(ticket_key), std::move(clock));
  if (base::Error err = node->Open(ctx)) return err;
  std::unique_ptr<Server> s(new Server(node));
  // Closes the node when Start's context ends; not one of the node's tasks.
  s->watcher_ = std::thread([node] {
    // Node::Close cancels this context as well, so the thread also ends after a direct Close; its
    // own call then finds the node closed.
    node->context().Wait();
    node->Close();
  });
  return s;
}

Server::~Server() {
  // Close must precede the join, because it is what wakes the watcher while Start's context is
  // still live.
  Close();
  if (watcher_.joinable()) watcher_.join();
}

void Server::Close() { node_->Close(); }

// Ends only when the node fails; a plain Close does not cancel it.
const base::Context& Server::Done() const { return node_->failed(); }

base::Error Server::Err() const { return node_->FailErr(); }

std::string Server::Addr() const { return node_->Addr().ToString(); }

}  // namespace pellmora::relay
