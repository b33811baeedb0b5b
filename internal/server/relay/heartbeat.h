// The node's reports to the coordinator and its room administration: the heartbeat loop, rooms
// closed on the coordinator's order, and the reclaim of rooms paused too long. Included by the
// package's own sources and tests only.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_HEARTBEAT_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_HEARTBEAT_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/server/relay/clock.h"
#include "internal/server/relay/config.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::https {
class Client;
}
namespace pellmora::base {
class TaskGroup;
}

namespace pellmora::relay {

class Node;

inline constexpr auto kDefaultHeartbeatInterval = std::chrono::seconds(5);
inline constexpr auto kHeartbeatKickDelay = std::chrono::milliseconds(200);
inline constexpr auto kFinalReportLimit = std::chrono::seconds(2);
inline constexpr auto kHeartbeatRequestLimit = std::chrono::seconds(10);
inline constexpr auto kMaintenancePeriod = std::chrono::seconds(60);

// The pinned HTTPS client for the configured coordinator, or null when no coordinator URL is set.
// Fails with "coordinator.url must be an https URL" or "coordinator.fingerprint: <cause>".
base::Result<std::shared_ptr<https::Client>> NewHeartbeatClient(const Config& cfg);

// The node's load, rooms and redeemed tickets at now. Thread-safe.
fleet::NodeReport Report(Node& node, Time now);

// Starts the maintenance loop and, when the node has a coordinator client, the heartbeat loop,
// both in wg; they follow the node's clock and end with wg's context (the heartbeat loop then
// sends its final report within 2 s). Call once, before the accept loop starts.
void StartFleetTasks(Node& node, base::TaskGroup& wg);

// Closes the connections of the rooms with these ids ("closed by administrator"); unknown ids and
// rooms whose connection has already closed are ignored. Thread-safe; holds the registry lock
// only while collecting.
void CloseRooms(Node& node, const std::vector<std::string>& ids);

// Closes the rooms paused more than paused_reclaim_minutes at t ("paused too long"); nothing when
// the setting is negative. Thread-safe.
void ReclaimPaused(Node& node, Time t);

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_HEARTBEAT_H_
