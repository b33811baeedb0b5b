// The JSON answers of the coordinator's status and administration routes, shared with the
// programs that read them (the local fleet of the demo and its tests).
#ifndef PELLMORA_INTERNAL_SERVER_COORD_ANSWERS_H_
#define PELLMORA_INTERNAL_SERVER_COORD_ANSWERS_H_

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json_fields.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::coord {

// One entry of GET /v1/status.
struct StatusNode {
  // Both entry types take this from the coordinator's key for the node, not from the rest of the
  // report.
  std::string node;
  std::string region;
  // Worked out when the answer is built: the last heartbeat is within node_ttl and reports
  // max_sessions above 0.
  bool online = false;
  int sessions = 0;
  int max_sessions = 0;
  // Number of public addresses in the node's last report; AdminNode::ips lists the addresses
  // themselves.
  int ips = 0;
  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("node", &StatusNode::node), JsonField("region", &StatusNode::region, kOmitEmpty),
        JsonField("online", &StatusNode::online), JsonField("sessions", &StatusNode::sessions),
        JsonField("max_sessions", &StatusNode::max_sessions), JsonField("ips", &StatusNode::ips));
  }
};

// The whole answer is an object with the list under "nodes". Offline nodes are listed too.
struct StatusAnswer {
  std::vector<StatusNode> nodes;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("nodes", &StatusAnswer::nodes));
  }
};

// One entry of GET /v1/admin/rooms.
struct AdminNode {
  std::string node;
  std::string region;
  std::string address;
  bool online = false;
  // Time of the last accepted heartbeat, as text from fleet::FormatTime.
  std::string seen;
  int sessions = 0;
  int max_sessions = 0;
  // The port range as the node reported it. Both ends are marked kOmitEmpty.
  int port_min = 0;
  int port_max = 0;
  std::vector<fleet::IPLoad> ips;
  std::vector<fleet::Room> rooms;
  // Tickets issued for the node that have neither expired nor been cleared by a heartbeat;
  // sessions does not include them.
  int pending_tickets = 0;
  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("node", &AdminNode::node), JsonField("region", &AdminNode::region, kOmitEmpty),
        JsonField("address", &AdminNode::address), JsonField("online", &AdminNode::online),
        JsonField("seen", &AdminNode::seen), JsonField("sessions", &AdminNode::sessions),
        JsonField("max_sessions", &AdminNode::max_sessions),
        JsonField("port_min", &AdminNode::port_min, kOmitEmpty),
        JsonField("port_max", &AdminNode::port_max, kOmitEmpty), JsonField("ips", &AdminNode::ips),
        JsonField("rooms", &AdminNode::rooms),
        JsonField("pending_tickets", &AdminNode::pending_tickets));
  }
};

struct AdminAnswer {
  std::vector<AdminNode> nodes;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("nodes", &AdminAnswer::nodes));
  }
};

// Body of POST /v1/admin/rooms/close. Both fields are required, and a room of more than 64 bytes
// is refused with 400.
struct CloseRequest {
  std::string node;
  std::string room;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("node", &CloseRequest::node),
                           base::JsonField("room", &CloseRequest::room));
  }
};

}  // namespace pellmora::coord

#endif  // PELLMORA_INTERNAL_SERVER_COORD_ANSWERS_H_
