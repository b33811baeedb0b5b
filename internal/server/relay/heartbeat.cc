#include "internal/server/relay/heartbeat.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "internal/https/client.h"
#include "internal/server/relay/node.h"
#include "internal/shared/fleet/http.h"
#include "internal/shared/fleet/pin.h"

namespace pellmora::relay {
namespace {

std::string PortsText(const std::vector<uint16_t>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); i++) s += (i ? " " : "") + std::to_string(ports[i]);
  return s + "]";
}

// A room to close once the node lock is released.
struct Doomed {
  quic::Connection conn;
  std::string id;
  std::string user;
  std::vector<uint16_t> ports;
};

void CloseDoomed(Node& node, std::vector<Doomed>& rooms, const char* msg, const char* reason) {
  for (Doomed& r : rooms) {
    node.log.Info(msg, {{"room", r.id}, {"user", r.user}, {"ports", PortsText(r.ports)}});
    r.conn.CloseWithError(kCloseNormal, reason);
  }
}

// Wakes the heartbeat loop for a room release or the node's end.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  void Notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

void HeartbeatLoop(Node& node, const base::Context& ctx, const std::shared_ptr<Wakeup>& wake) {
  std::string url = node.cfg.coordinator->url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/relay/heartbeat";
  const std::string secret = node.cfg.coordinator->secret;
  Clock::duration period = kDefaultHeartbeatInterval;
  if (node.cfg.coordinator->interval > 0)
    period = std::chrono::seconds(node.cfg.coordinator->interval);
  https::Client& client = *node.heartbeats;
  auto done_reg = ctx.OnDone([wake] { wake->Notify(); });

  bool failing = false;
  Time next_tick = Clock::now() + period;
  for (;;) {
    fleet::NodeReport report = Report(node, Clock::now());
    const size_t sent = report.redeemed->size();
    fleet::HeartbeatReply reply;
    base::Error err = fleet::Do(ctx, client, "POST", url, secret, &report, &reply);
    if (!err) {
      {
        std::lock_guard lock(node.mu);
        // Ids admitted during the request came after the ones sent; they stay for the next one.
        node.redeemed.erase(node.redeemed.begin(),
                            node.redeemed.begin() + std::min(sent, node.redeemed.size()));
      }
      CloseRooms(node, reply.close);
      if (failing) node.log.Info("coordinator heartbeat restored");
      failing = false;
    } else if (!ctx.Done()) {
      if (!failing) node.log.Warn("coordinator heartbeat failed", {{"error", err}});
      failing = true;
    }

    bool kicked = false;
    {
      std::unique_lock lock(wake->mu);
      wake->cv.wait_until(lock, next_tick, [&] { return ctx.Done() || node.beat.load(); });
    }
    if (ctx.Done()) break;
    kicked = node.TakeKick();
    if (kicked) {
      if (ctx.WaitFor(kHeartbeatKickDelay)) break;
    } else {
      next_tick += period;
      // Like a ticker, missed ticks are dropped rather than sent in a burst.
      if (next_tick <= Clock::now()) next_tick = Clock::now() + period;
    }
  }

  // The final report tells the coordinator that this node takes no more sessions. The client
  // never hands it a connection that the cancelled request above left closed.
  auto [final_ctx, cancel] = base::Detached(ctx, kFinalReportLimit);
  fleet::NodeReport last = Report(node, Clock::now());
  last.max_sessions = 0;
  (void)fleet::Do(final_ctx, client, "POST", url, secret, &last, fleet::kNoAnswer);
  cancel();
}

void MaintainLoop(Node& node, const base::Context& ctx) {
  Time next = Clock::now() + kMaintenancePeriod;
  while (!ctx.WaitFor(next - Clock::now())) {
    ReclaimPaused(node, Clock::now());
    next += kMaintenancePeriod;
    if (next <= Clock::now()) next = Clock::now() + kMaintenancePeriod;
  }
}

}  // namespace

base::Result<std::shared_ptr<https::Client>> NewHeartbeatClient(const Config& cfg) {
  if (!cfg.coordinator || cfg.coordinator->url.empty()) return std::shared_ptr<https::Client>();
  auto u = boost::urls::parse_absolute_uri(cfg.coordinator->url);
  if (!u || u->scheme() != "https" || u->host().empty()) {
    return base::NewError("coordinator.url must be an https URL");
  }
  auto client = fleet::PinnedClient(
      cfg.coordinator->fingerprint,
      std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatRequestLimit));
  if (!client.ok()) return base::Errorf("coordinator.fingerprint: %w", client.error());
  return *client;
}

fleet::NodeReport Report(Node& node, Time now) {
  fleet::NodeReport r;
  r.node = node.cfg.node_id;
  r.address = node.cfg.advertise;
  r.fingerprint = node.fingerprint;
  r.region = node.cfg.region;
  r.max_sessions = static_cast<int>(node.cfg.max_sessions);
  r.port_min = (node.cfg.port_min + 1) & ~1;
  r.port_max = node.cfg.port_max;

  std::lock_guard lock(node.mu);
  r.sessions = static_cast<int>(node.sessions.size());
  for (const auto& p : node.pools) {
    r.ips.push_back(fleet::IPLoad{p->public_ip(), p->sessions, p->FreePorts(now)});
  }
  r.redeemed = node.redeemed;
  for (const auto& [_, info] : node.sessions) {
    if (!info->pool) continue;
    if (!info->user.empty()) r.users[info->user]++;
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
    room.rate_bytes = s.down ? static_cast<int64_t>(s.down->Rate()) : 0;
    r.rooms.push_back(std::move(room));
  }
  return r;
}

void StartFleetTasks(Node& node) {
  auto self = node.shared_from_this();
  node.wg->Go([self](const base::Context& ctx) {
    MaintainLoop(*self, ctx);
    return base::Error();
  });
  if (!node.heartbeats) return;
  auto wake = std::make_shared<Wakeup>();
  // Set before any session exists, so Kick never races with this assignment.
  node.on_kick = [wake] { wake->Notify(); };
  node.wg->Go([self, wake](const base::Context& ctx) {
    HeartbeatLoop(*self, ctx, wake);
    return base::Error();
  });
}

void CloseRooms(Node& node, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<Doomed> rooms;
  {
    std::lock_guard lock(node.mu);
    for (const auto& [_, info] : node.sessions) {
      if (wanted.count(info->id)) rooms.push_back({info->conn, info->id, info->user, info->ports});
    }
  }
  CloseDoomed(node, rooms, "room closed by administrator", "closed by administrator");
}

void ReclaimPaused(Node& node, Time t) {
  if (node.cfg.paused_reclaim_minutes < 0) return;
  const auto limit = std::chrono::minutes(node.cfg.paused_reclaim_minutes);
  std::vector<Doomed> rooms;
  {
    std::lock_guard lock(node.mu);
    for (const auto& [_, info] : node.sessions) {
      if (info->sess && info->sess->PausedFor(t) > limit) {
        rooms.push_back({info->conn, info->id, info->user, info->ports});
      }
    }
  }
  CloseDoomed(node, rooms, "paused room reclaimed", "paused too long");
}

}  // namespace pellmora::relay
