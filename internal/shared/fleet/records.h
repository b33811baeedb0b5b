// The JSON records that travel between the coordinator, the relays and the clients, and the
// problem document of the HTTP services.
//
// Members are written in the declared order; kOmitEmpty members are left out when empty. Readers
// ignore undeclared members. Times travel as RFC 3339 text (FormatTime / ParseTime).
#ifndef PELLMORA_INTERNAL_SHARED_FLEET_RECORDS_H_
#define PELLMORA_INTERNAL_SHARED_FLEET_RECORDS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

namespace pellmora::fleet {

// The error document of the coordinator and the account service, and an error kind of its own:
// find it with base::As<Problem> through any wrapping.
struct Problem : base::ErrorDetail {
  int status = 0;     // HTTP status
  std::string code;   // machine-readable code, e.g. "no_capacity"
  std::string title;  // text for people

  Problem() = default;
  Problem(int status, std::string code, std::string title)
      : status(status), code(std::move(code)), title(std::move(title)) {}
  Problem(const Problem&) = default;
  Problem& operator=(const Problem&) = default;

  // The title, else the code, else "HTTP <status>".
  std::string Message() const override;
  // This problem as an error value.
  base::Error Err() const;

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("status", &Problem::status), JsonField("code", &Problem::code),
                           JsonField("title", &Problem::title));
  }
};

// The coordinator's answer to a session request.
struct Assignment {
  std::string node;         // relay node id
  std::string region;       // relay region label
  std::string address;      // the relay's QUIC address, host:port
  std::string fingerprint;  // relay certificate, 64 lowercase hex digits
  std::string public_ip;    // IPv4 address the room ports will be allocated on
  std::string ticket;       // admission ticket
  std::string expires_at;   // RFC 3339: when the ticket expires
  std::string plan;         // the account's plan label
  int64_t rate_kbps = 0;    // the account's rate limit; 0: none

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("node", &Assignment::node), JsonField("region", &Assignment::region, kOmitEmpty),
        JsonField("address", &Assignment::address),
        JsonField("fingerprint", &Assignment::fingerprint),
        JsonField("public_ip", &Assignment::public_ip), JsonField("ticket", &Assignment::ticket),
        JsonField("expires_at", &Assignment::expires_at),
        JsonField("plan", &Assignment::plan, kOmitEmpty),
        JsonField("rate_kbps", &Assignment::rate_kbps, kOmitEmpty));
  }
};

// The body of a session request; every member optional.
struct SessionRequest {
  std::string region;
  std::string node;
  std::string public_ip;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("region", &SessionRequest::region, kOmitEmpty),
                           JsonField("node", &SessionRequest::node, kOmitEmpty),
                           JsonField("public_ip", &SessionRequest::public_ip, kOmitEmpty));
  }
};

// Load of one public IPv4 address of a relay.
struct IPLoad {
  std::string public_ip;  // JSON "public"
  int sessions = 0;
  int free_ports = 0;  // room ports that could be allocated now

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("public", &IPLoad::public_ip),
                           JsonField("sessions", &IPLoad::sessions),
                           JsonField("free_ports", &IPLoad::free_ports));
  }
};

// One room of a relay.
struct Room {
  std::string id;
  std::string user;  // account id, or the operator's user name
  std::string name;  // account display name
  std::string public_ip;
  std::vector<uint16_t> ports;  // one per shard, Master first
  std::string started;          // RFC 3339: when the room was allocated
  bool active = false;          // forwarding switched on
  int64_t paused_seconds = 0;
  uint64_t bytes_in = 0;   // from players
  uint64_t bytes_out = 0;  // to players
  int64_t rate_bytes = 0;  // per-direction limit in bytes per second; 0: none

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("id", &Room::id), JsonField("user", &Room::user),
        JsonField("name", &Room::name, kOmitEmpty), JsonField("public_ip", &Room::public_ip),
        JsonField("ports", &Room::ports), JsonField("started", &Room::started),
        JsonField("active", &Room::active),
        JsonField("paused_seconds", &Room::paused_seconds, kOmitEmpty),
        JsonField("bytes_in", &Room::bytes_in), JsonField("bytes_out", &Room::bytes_out),
        JsonField("rate_bytes", &Room::rate_bytes, kOmitEmpty));
  }
};

// The body of a relay heartbeat.
struct NodeReport {
  std::string node;
  std::string address;  // host:port that clients dial
  std::string fingerprint;
  std::string region;
  std::string version;
  int max_sessions = 0;  // 0 announces that the node is leaving
  int sessions = 0;
  std::vector<IPLoad> ips;
  std::map<std::string, int> users;  // sessions per account id
  // Ticket ids redeemed since the last accepted heartbeat. The relay always sends a list; a
  // missing or null list (nullopt) means something else to the coordinator.
  std::optional<std::vector<std::string>> redeemed;
  std::vector<Room> rooms;
  int port_min = 0;
  int port_max = 0;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("node", &NodeReport::node), JsonField("address", &NodeReport::address),
        JsonField("fingerprint", &NodeReport::fingerprint),
        JsonField("region", &NodeReport::region, kOmitEmpty),
        JsonField("version", &NodeReport::version, kOmitEmpty),
        JsonField("max_sessions", &NodeReport::max_sessions),
        JsonField("sessions", &NodeReport::sessions), JsonField("ips", &NodeReport::ips),
        JsonField("users", &NodeReport::users, kOmitEmpty),
        JsonField("redeemed", &NodeReport::redeemed),
        JsonField("rooms", &NodeReport::rooms, kOmitEmpty),
        JsonField("port_min", &NodeReport::port_min, kOmitEmpty),
        JsonField("port_max", &NodeReport::port_max, kOmitEmpty));
  }
};

// The rule a node id must meet for the coordinator to register the node: 1 to 64 bytes, none of
// them a space, slash, backslash, carriage return or line feed. Fails with "invalid node id".
// Thread-safe.
base::Error CheckNodeID(std::string_view node);

// The coordinator's answer to a heartbeat: rooms to close.
struct HeartbeatReply {
  std::vector<std::string> close;

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("close", &HeartbeatReply::close, base::kOmitEmpty));
  }
};

// RFC 3339 text of t in UTC with the fraction of a second when it is not zero, trailing zeros
// removed (2026-12-14T19:00:05.123456789Z).
std::string FormatTime(std::chrono::system_clock::time_point t);

// Reads RFC 3339 text in any of its forms (fraction or none, Z or a numeric offset). Fails with
// "invalid RFC 3339 time %q" on anything else or a time outside the clock's range.
base::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace pellmora::fleet

#endif  // PELLMORA_INTERNAL_SHARED_FLEET_RECORDS_H_
