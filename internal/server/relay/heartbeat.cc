#include "internal/server/relay/heartbeat.h"

#include <algorithm>
#include <unordered_set>

#include "internal/https/client.h"
#include "internal/server/relay/node.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::relay {
namespace {

// A room to close once the registry lock is released.
struct Doomed {
  quic::Connection conn;
  std::string id;
  std::string user;
  std::vector<uint16_t> ports;
};

// How long a room closed here keeps answering its client with the close. The client must not
// reconnect after such a close, so it must hear the reason even when the one close packet is lost
// in a quiet room: its next packet, a keep-alive every 10 s, then meets the close again instead
// of a stateless reset, which it would take for a lost relay. A minute outlasts several of those
// keep-alives and their probes, and is the idle time-out after which the client gives up on a
// relay it no longer hears anyway. The room's ports are freed at once all the same.
constexpr auto kClosedRoomAnswers = std::chrono::seconds(60);

void CloseDoomed(Node& node, std::vector<Doomed>& rooms, const char* msg, const char* reason) {
  for (Doomed& r : rooms) {
    node.logger().Info(msg,
                       {{"room", r.id}, {"user", r.user}, {"ports", wire::PortsText(r.ports)}});
    r.conn.CloseWithError(kCloseNormal, reason, kClosedRoomAnswers);
  }
}

// The rooms whose records match keep; collected under the registry lock, closed after it.
// A connection already closed is done with: its record stays until its serving task releases
// the room, and the coordinator hands a close again while its reports still list that room.
template <class F>
std::vector<Doomed> Select(Node& node, F keep) {
  std::vector<Doomed> rooms;
  node.sessions().ForEach([&](const SessionInfo& info) {
    if (keep(info)) rooms.push_back({info.conn, info.id, info.user, info.ports});
  });
  // Checked outside the registry lock: the connection has a lock of its own.
  std::erase_if(rooms, [](const Doomed& r) { return static_cast<bool>(r.conn.CloseError()); });
  return rooms;
}

void HeartbeatLoop(Node& node, const base::Context& ctx) {
  const Config& cfg = node.config();
  std::string url = cfg.coordinator->url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/relay/heartbeat";
  const std::string secret = cfg.coordinator->secret;
  Clock::duration period = kDefaultHeartbeatInterval;
  if (cfg.coordinator->interval > 0) period = std::chrono::seconds(cfg.coordinator->interval);
  https::Client& client = *node.fleet().client();
  LoopClock& clock = node.clock();
  FleetLink& link = node.fleet();

  bool failing = false;
  Time next_tick = clock.Now() + period;
  for (;;) {
    fleet::NodeReport report = Report(node, clock.Now());
    const size_t sent = report.redeemed->size();
    fleet::HeartbeatReply reply;
    base::Error err = fleet::Do(ctx, client, "POST", url, secret, &report, &reply);
    if (!err) {
      // Ids admitted during the request came after the ones sent; they stay for the next one.
      node.admission().DropRedeemed(sent);
      CloseRooms(node, reply.close);
      if (failing) node.logger().Info("coordinator heartbeat restored");
      failing = false;
    } else if (!ctx.Done()) {
      if (!failing) node.logger().Warn("coordinator heartbeat failed", {{"error", err}});
      failing = true;
    }

    if (clock.WaitUntil(ctx, next_tick, [&] { return link.Kicked(); })) break;
    if (link.TakeKick()) {
      // Signals within the delay are answered by one report.
      if (clock.WaitUntil(ctx, clock.Now() + kHeartbeatKickDelay)) break;
    } else {
      next_tick += period;
      // Like a ticker, missed ticks are dropped rather than sent in a burst.
      if (next_tick <= clock.Now()) next_tick = clock.Now() + period;
    }
  }

  // The final report tells the coordinator that this node takes no more sessions. The client
  // never hands it a connection that the cancelled request above left closed.
  auto [final_ctx, cancel] = base::Detached(ctx, kFinalReportLimit);
  fleet::NodeReport last = Report(node, clock.Now());
  last.max_sessions = 0;
  (void)fleet::Do(final_ctx, client, "POST", url, secret, &last, fleet::kNoAnswer);
  cancel();
}

void MaintainLoop(Node& node, const base::Context& ctx) {
  LoopClock& clock = node.clock();
  Time next = clock.Now() + kMaintenancePeriod;
  while (!clock.WaitUntil(ctx, next)) {
    ReclaimPaused(node, clock.Now());
    next += kMaintenancePeriod;
    if (next <= clock.Now()) next = clock.Now() + kMaintenancePeriod;
  }
}

}  // namespace

base::Result<std::shared_ptr<https::Client>> NewHeartbeatClient(const Config& cfg) {
  if (!cfg.coordinator || cfg.coordinator->url.empty()) return std::shared_ptr<https::Client>();
  if (base::Error err = CheckCoordinator(*cfg.coordinator)) return err;
  auto client = fleet::PinnedClient(
      cfg.coordinator->fingerprint,
      std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatRequestLimit));
  if (!client.ok()) return base::Errorf("coordinator.fingerprint: %w", client.error());
  return *client;
}

fleet::NodeReport Report(Node& node, Time now) {
  const Config& cfg = node.config();
  fleet::NodeReport r;
  r.node = cfg.node_id;
  r.address = cfg.advertise;
  r.fingerprint = node.fingerprint();
  r.region = cfg.region;
  r.max_sessions = static_cast<int>(cfg.max_sessions);
  r.port_min = (cfg.port_min + 1) & ~1;
  r.port_max = cfg.port_max;
  r.redeemed = node.admission().Redeemed();
  node.sessions().Fill(now, &r);
  return r;
}

void StartFleetTasks(Node& node, base::TaskGroup& wg) {
  auto self = node.shared_from_this();
  wg.Go([self](const base::Context& ctx) {
    MaintainLoop(*self, ctx);
    return base::Error();
  });
  if (!node.fleet().client()) return;
  wg.Go([self](const base::Context& ctx) {
    HeartbeatLoop(*self, ctx);
    return base::Error();
  });
}

void CloseRooms(Node& node, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  auto rooms = Select(node, [&](const SessionInfo& info) { return wanted.count(info.id) > 0; });
  CloseDoomed(node, rooms, "room closed by administrator", "closed by administrator");
}

void ReclaimPaused(Node& node, Time t) {
  if (node.config().paused_reclaim_minutes < 0) return;
  const auto limit = std::chrono::minutes(node.config().paused_reclaim_minutes);
  auto rooms = Select(
      node, [&](const SessionInfo& info) { return info.sess && info.sess->PausedFor(t) > limit; });
  CloseDoomed(node, rooms, "paused room reclaimed", "paused too long");
}

}  // namespace pellmora::relay
