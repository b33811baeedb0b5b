/*
 * Obtains a relay session whose two public ports are also free on this machine. Allocate loops
 * over Open, which settles the network settings and starts a paused tunnel, and Keep, which checks
 * the granted ports and claims them locally. Busy ports go on a list that the next request tells
 * the relay to avoid. Replace instead reopens a session in place of an earlier one and accepts
 * only the same address and ports. A session that is not kept is closed, and in Keep a failed
 * close is also reported to the run slot.
 */
#include "internal/client/app/lease.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/client/app/run.h"
#include "internal/client/launcher/launcher.h"

namespace pellmora::app {

namespace {

// Leases given up because of busy local ports before the run fails.
constexpr int kMaxBusyLeases = 8;
// Busy ports the relay is asked to avoid, the most recent ones.
constexpr size_t kMaxAvoidPorts = 64;

constexpr char kAllBusy[] = "连续分配的端口均被本机占用，请稍后再试";
constexpr char kPreferredBusy[] = "指定的本地端口已占用，请恢复智能分配";
constexpr char kConnecting[] = "正在连接中转节点…";

bool Contains(const std::vector<uint16_t>& list, uint16_t port) {
  return std::find(list.begin(), list.end(), port) != list.end();
}

// Two different ports, each a valid room port.
bool ValidRoomPorts(const std::vector<uint16_t>& ports) {
  return ports.size() == 2 && ports[0] != ports[1] && ports[0] >= kMinRoomPort &&
         ports[1] >= kMinRoomPort;
}

// The node may be empty; it is compared only when a coordinator has assigned one.
bool Usable(const SessionHint& h) { return !h.public_ip.empty() && ValidRoomPorts(h.ports); }

base::Error CloseSocket(int fd) {
  // Linux has already released the descriptor when close is interrupted, so trying again could
  // close one that another thread has just been given.
  if (::close(fd) == 0 || errno == EINTR) return {};
  // A socket closed behind our back is no error.
  if (errno == EBADF) return {};
  return base::Errorf("close UDP socket: %v", base::ErrnoText(errno));
}

// Adds the busy ports not yet avoided, in order, keeping the most recent kMaxAvoidPorts.
void Avoid(std::vector<uint16_t>* avoid, const std::vector<uint16_t>& busy) {
  for (uint16_t p : busy) {
    // Looks in the growing list, so a port named twice in busy is added once. A port already
    // listed keeps its old place.
    if (!Contains(*avoid, p)) avoid->push_back(p);
  }
  if (avoid->size() > kMaxAvoidPorts) {
    // Drops from the front: with 63 ports listed and 2 new ones there are 65, and the oldest goes.
    avoid->erase(avoid->begin(), avoid->end() - static_cast<std::ptrdiff_t>(kMaxAvoidPorts));
  }
}

// Starts the tunnel; a coded relay refusal gets the prefix of every failed relay request.
base::Result<std::unique_ptr<tunnel::Session>> StartTunnel(const base::Context& ctx,
                                                           const base::Logger& log,
                                                           const tunnel::Config& settings) {
  base::Result<std::unique_ptr<tunnel::Session>> started = tunnel::Start(ctx, log, settings);
  if (started.ok()) return started;
  const auto* reject = base::As<tunnel::RejectError>(started.error());
  if (reject && !reject->Code().empty()) {
    // The original error is wrapped, so callers can still find the refusal inside it.
    return base::Errorf("申请中转节点失败：%w", started.error());
  }
  return started.error();
}

}  // namespace

SessionHint SavedHint(const Config& cfg) {
  SessionHint h{cfg.account.last_node, cfg.account.last_public_ip, cfg.account.last_ports};
  // Address and ports count only together; if either is unusable, the whole hint is dropped, the
  // node included.
  if (!Usable(h)) return {};
  return h;
}

base::Error CloseReservations(Reservations* r) {
  std::vector<base::Error> errs;
  // Goes on after a failed close so that no later socket is left open, and reports all the
  // failures together.
  for (int fd : *r) errs.push_back(CloseSocket(fd));
  r->clear();
  return base::Join(std::move(errs));
}

Lease::Lease(Published& published, std::shared_ptr<Clock> clock, base::Logger log,
             const Hooks& hooks, account::WaitFunc account_wait, RunSlot& slot)
    : published_(published),
      clock_(std::move(clock)),
      log_(std::move(log)),
      hooks_(hooks),
      account_wait_(account_wait ? std::move(account_wait) : account::Sleep),
      slot_(slot) {
  // Fills the gaps in the object's own copy; the caller's hooks stay as they are.
  if (!hooks_.bound_udp_ports) hooks_.bound_udp_ports = launcher::BoundUDPPorts;
  if (!hooks_.retry_wait) {
    // Captures the clock and not this, so the function does not depend on the address of the
    // Lease.
    hooks_.retry_wait = [clock = clock_](const base::Context& ctx, std::chrono::nanoseconds d) {
      return clock->Sleep(ctx, d);
    };
  }
}

base::Result<Reservations> Lease::ClaimLocalPorts(const std::vector<uint16_t>& ports) {
  base::Result<std::vector<uint16_t>> bound = hooks_.bound_udp_ports(ports);
  if (bound.ok()) {
    if (!bound->empty()) return base::MakeError<BusyPortsError>(*bound);
    // Nothing is held in this case: the ports were free when asked, and the empty list says there
    // are no sockets to close before the launch.
    return Reservations{};
  }
  // The platform cannot tell: hold each port with a socket of our own until the launch.
  Reservations held;
  for (uint16_t port : ports) {
    // Close-on-exec keeps a started program from inheriting the socket and with it the port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      base::Error err = base::Errorf("open UDP socket: %v", base::ErrnoText(errno));
      return base::Join(err, CloseReservations(&held));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding to all local addresses also detects a port that is taken on just one of them.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
      base::Error bind_err = base::Errorf("bind UDP port %d: %v", port, base::ErrnoText(errno));
      // The socket that failed to bind joins the list so that one call closes it along with the
      // earlier ones.
      held.push_back(fd);
      base::Error close_err = CloseReservations(&held);
      // Any bind failure counts as a busy port. Only this port is named, since the ones after it
      // have not been tried.
      return base::Join(base::MakeError<BusyPortsError>(std::vector<uint16_t>{port}), bind_err,
                        close_err);
    }
    held.push_back(fd);
  }
  return held;
}

base::Result<Assigned> Lease::RequestAssignment(const base::Context& ctx, const Config& cfg,
                                                const SessionHint& hint) {
  const auto client = account::Client::New(cfg.account, account_wait_, hooks_.coordinator_lookup);
  base::Result<fleet::Assignment> a = client->RequestSessionFor(ctx, "", hint.node, hint.public_ip);
  if (!a.ok()) {
    if (base::Is(a.error(), account::ErrLoginExpired)) {
      // One expired answer is not enough to end the login. The account service is asked as well,
      // and only if it agrees is the token expired; otherwise the user keeps the login and is told
      // to try again later.
      base::Result<account::User> me = client->Me(ctx);
      if (!me.ok() && base::Is(me.error(), account::ErrLoginExpired)) {
        // Passes the token this request used, so the expiry is tied to that token and not to
        // whichever one is stored by now.
        published_.Expire(cfg.account.token);
        return a.error();
      }
      return base::NewError("申请中转节点失败：调度服务暂时无法确认登录状态，请稍后再试");
    }
    return base::Errorf("申请中转节点失败：%w", a.error());
  }
  published_.Assigned(*a);
  log_.Info("relay assigned", {{"node", a->node}, {"public_ip", a->public_ip}});
  Assigned out;
  // Starts from the configured network to keep its other settings. The ticket takes the place of
  // the token, and both the token and the preferred ports are cleared because they belong to the
  // configured relay.
  out.settings = cfg.network;
  out.settings.address = a->address;
  out.settings.fingerprint = a->fingerprint;
  out.settings.ticket = a->ticket;
  out.settings.token.clear();
  out.settings.preferred_ports.clear();
  // Moved last, as the lines above still read from it.
  out.assignment = std::move(*a);
  return out;
}

base::Result<LeaseNetwork> Lease::NetworkForHint(const base::Context& ctx,
                                                 const std::vector<uint16_t>& avoid,
                                                 const Config& cfg, const SessionHint& hint) {
  std::vector<uint16_t> hint_ports;
  // The ports are hinted as a pair, so one port on the avoid list is enough to drop both.
  if (Usable(hint) && !Contains(avoid, hint.ports[0]) && !Contains(avoid, hint.ports[1])) {
    hint_ports = hint.ports;
  }
  LeaseNetwork out;
  if (!cfg.account.token.empty()) {
    base::Result<Assigned> assigned = RequestAssignment(ctx, cfg, hint);
    if (!assigned.ok()) return assigned.error();
    out.public_ip = assigned->assignment.public_ip;
    out.settings = std::move(assigned->settings);
    // The old ports are worth asking for only on the same node with the same public address;
    // elsewhere they would not restore the previous room address.
    if (!hint_ports.empty() && assigned->assignment.node == hint.node &&
        assigned->assignment.public_ip == hint.public_ip) {
      out.settings.port_hint = hint_ports;
    }
    return out;
  }
  // A self-hosted relay: its configured ports win over the hint.
  out.settings = cfg.network;
  if (out.settings.preferred_ports.empty()) out.settings.port_hint = hint_ports;
  return out;
}

// The request for an assignment ends with run_ctx, while the tunnel lives under tunnel_ctx. The
// settings are handed back because Allocate and Keep need the hint and preferred ports that were
// really used.
base::Result<std::unique_ptr<tunnel::Session>> Lease::Open(
    const base::Context& run_ctx, const base::Context& tunnel_ctx, const Config& cfg,
    const SessionHint& hint, const std::vector<uint16_t>& avoid, tunnel::Config* settings) {
  base::Result<LeaseNetwork> net = NetworkForHint(run_ctx, avoid, cfg, hint);
  if (!net.ok()) return net.error();
  *settings = std::move(net->settings);
  // No traffic may be forwarded before the local ports are claimed.
  settings->start_paused = true;
  settings->avoid_ports = avoid;
  return StartTunnel(tunnel_ctx, log_, *settings);
}

// An empty result means try again. Otherwise the allocation ends with the returned error: the
// refusal itself, or the error that broke off the wait.
base::Error Lease::RetryWait(const base::Context& run_ctx, AllocationRetry* retry,
                             const base::Error& err) {
  AllocationRetry::Grant grant = retry->Next(err);
  if (!grant.granted || run_ctx.Done()) return err;
  log_.Info("relay allocation refused; retrying", {{"error", err}, {"delay", grant.delay}});
  published_.Show(Phase::kConnecting, grant.message);
  if (base::Error e = hooks_.retry_wait(run_ctx, grant.delay)) return e;
  // Replaces the retry message, which no longer holds once the wait is over.
  published_.Show(Phase::kConnecting, kConnecting);
  return {};
}

// On success the session stays open for the caller. On failure it has been closed, and busy is set
// only where another lease could help.
base::Result<Reservations> Lease::Keep(tunnel::Session& session, const tunnel::Config& settings,
                                       std::optional<std::vector<uint16_t>>* busy) {
  const std::vector<uint16_t> ports = session.Ports();
  // Only worth a log line: other ports are accepted here, unlike in Replace.
  if (!settings.port_hint.empty() && ports != settings.port_hint) {
    log_.Info("relay granted other ports than last time",
              {{"previous", PortsText(settings.port_hint)}, {"ports", PortsText(ports)}});
  }
  if (base::Error e = session.SetForwarding(false)) {
    base::Error close_err = session.Close();
    slot_.AddCleanupError(close_err);
    return base::Join(e, close_err);
  }

  const bool valid = ValidRoomPorts(ports);
  base::Error failure;
  if (!valid) {
    failure = base::Errorf("中转服务分配的端口不在 %d–%d 范围内，请联系服务管理员", kMinRoomPort,
                           kMaxRoomPort);
  } else {
    base::Result<Reservations> claimed = ClaimLocalPorts(ports);
    if (claimed.ok()) return claimed;
    failure = claimed.error();
  }
  // A failed claim has closed its own sockets; the session is ours to close.
  base::Error close_err = session.Close();
  if (close_err) {
    slot_.AddCleanupError(close_err);
    return base::Join(failure, close_err);
  }
  // Reached only after the session closed without error, so a failed close ends the allocation
  // instead of leading to another lease.
  if (const auto* b = base::As<BusyPortsError>(failure); valid && b != nullptr) *busy = b->ports();
  return failure;
}

base::Result<LeaseGrant> Lease::Allocate(const base::Context& run_ctx,
                                         const base::Context& tunnel_ctx, const Config& cfg) {
  const SessionHint hint = SavedHint(cfg);
  std::vector<uint16_t> avoid;
  int busy_leases = 0;
  // Kept outside the loop, so the retries share one allowance across all leases of this
  // allocation.
  AllocationRetry retry;
  for (;;) {
    // After the eighth busy lease the count is 8, and the loop stops here before asking for a
    // ninth. Refused allocations do not count towards it; retry limits those.
    if (busy_leases >= kMaxBusyLeases) return base::NewError(kAllBusy);
    if (base::Error e = run_ctx.Err()) return e;

    tunnel::Config settings;
    base::Result<std::unique_ptr<tunnel::Session>> session =
        Open(run_ctx, tunnel_ctx, cfg, hint, avoid, &settings);
    if (!session.ok()) {
      if (base::Error e = RetryWait(run_ctx, &retry, session.error())) return e;
      continue;
    }
    std::optional<std::vector<uint16_t>> busy;
    base::Result<Reservations> kept = Keep(**session, settings, &busy);
    if (kept.ok()) return LeaseGrant{std::move(*session), std::move(*kept)};
    // The closed session is destroyed before another one is requested.
    session->reset();
    if (!busy) return kept.error();
    // The lease's own settings decide: a coordinator lease never uses the file's preferred ports.
    if (!settings.preferred_ports.empty()) return base::NewError(kPreferredBusy);
    Avoid(&avoid, *busy);
    busy_leases++;
    log_.Info("local port conflict; requesting another lease",
              {{"attempt", busy_leases}, {"busy", PortsText(*busy)}});
  }
}

base::Result<std::shared_ptr<tunnel::Session>> Lease::Replace(const base::Context& attempt_ctx,
                                                              const base::Context& tunnel_ctx,
                                                              const std::string& proxy_listen,
                                                              const Config& cfg,
                                                              const SessionHint& hint) {
  // No ports are avoided, because only the old pair will do.
  base::Result<LeaseNetwork> net = NetworkForHint(attempt_ctx, {}, cfg, hint);
  if (!net.ok()) return net.error();
  // A different address already rules the session out, so no tunnel is started. The ports are not
  // known yet and stay empty; false says that the address is not the same.
  if (!net->public_ip.empty() && net->public_ip != hint.public_ip) {
    return base::MakeError<AddressChangedError>(net->public_ip, std::vector<uint16_t>{}, false);
  }
  tunnel::Config settings = std::move(net->settings);
  settings.start_paused = true;
  // Asks for the old ports even where NetworkForHint gave no hint, for example when another node
  // has the same public address.
  settings.port_hint = hint.ports;
  settings.proxy_listen = proxy_listen;

  auto [session_ctx, cancel_session] = base::WithCancel(tunnel_ctx);
  // The attempt can cancel the session only while it starts. Once the link is dropped the session
  // depends on tunnel_ctx and outlives the attempt.
  base::DoneRegistration link = attempt_ctx.OnDone(cancel_session);
  base::Result<std::unique_ptr<tunnel::Session>> started =
      tunnel::Start(session_ctx, log_, settings);
  link.Reset();
  if (!started.ok()) {
    cancel_session();
    return started.error();
  }
  std::shared_ptr<tunnel::Session> session = std::move(*started);
  // The attempt may have ended just before the link was dropped and so have cancelled the
  // session's context; such a session must not be returned.
  if (attempt_ctx.Done()) {
    cancel_session();
    (void)session->Close();
    return attempt_ctx.Err();
  }
  // The session's context ends with the session; the run drops the watch when it ends.
  slot_.KeepSessionEnd(session->Done().OnDone(cancel_session));
  // The ports are compared in order, so the same two ports swapped count as a change.
  if (session->PublicIP() == hint.public_ip && session->Ports() == hint.ports) return session;
  (void)session->Close();
  // The last value tells the caller whether the address was kept and only the ports differ.
  return base::MakeError<AddressChangedError>(session->PublicIP(), session->Ports(),
                                              session->PublicIP() == hint.public_ip);
}

void Lease::RememberSession(const std::string& node, const std::string& public_ip,
                            const std::vector<uint16_t>& ports) {
  // A failed write is only logged: the saved address serves as a hint for a later allocation, and
  // the present session does not need it.
  base::Error write_err = published_.RememberRoom(node, public_ip, ports);
  if (write_err) log_.Warn("last session address could not be saved", {{"error", write_err}});
}

}  // namespace pellmora::app
