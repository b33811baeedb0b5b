// The six control messages that the relay and the client tunnel exchange as control frames.
//
// Keys are written in the declared order; members marked kOmitEmpty are left out when empty.
// Lists that are written even when absent are optional: nullopt is written as JSON null. Reading
// is lenient: undeclared keys are ignored and missing keys leave members at their zero value.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_MESSAGES_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"

namespace pellmora::wire {

// Client to relay, the first message on the control stream.
struct Hello {
  std::string token;                               // operator token of the relay
  std::string ticket;                              // admission ticket text
  std::optional<std::vector<std::string>> shards;  // one name per room port, Master first
  std::vector<uint16_t> ports;                     // exact room ports (operator token only)
  bool start_paused = false;                       // begin with forwarding paused
  std::vector<uint16_t> port_hint;                 // preferred ports (ticket holders only)
  std::vector<uint16_t> avoid_ports;               // ports not to allocate; first 64 count

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("token", &Hello::token, kOmitEmpty),
                           JsonField("ticket", &Hello::ticket, kOmitEmpty),
                           JsonField("shards", &Hello::shards),
                           JsonField("ports", &Hello::ports, kOmitEmpty),
                           JsonField("start_paused", &Hello::start_paused, kOmitEmpty),
                           JsonField("port_hint", &Hello::port_hint, kOmitEmpty),
                           JsonField("avoid_ports", &Hello::avoid_ports, kOmitEmpty));
  }
};

// Relay to client, the answer to Hello: the room, or a refusal (error and code set, public_ip
// empty, ports null).
struct Welcome {
  std::string public_ip;
  std::string node;
  std::optional<std::vector<uint16_t>> ports;  // one per shard, in the order of Hello.shards
  std::string error;
  std::string code;  // auth, bad_request, capacity, account_limit, ports_exhausted

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("public_ip", &Welcome::public_ip), JsonField("node", &Welcome::node, kOmitEmpty),
        JsonField("ports", &Welcome::ports), JsonField("error", &Welcome::error, kOmitEmpty),
        JsonField("code", &Welcome::code, kOmitEmpty));
  }
};

// Client to relay after Welcome: switch forwarding on (true) or off.
struct Control {
  bool active = false;

  static auto JsonFields() { return std::make_tuple(base::JsonField("active", &Control::active)); }
};

// Relay to client, one per Control: the state now in force; a non-empty error is a refusal.
struct ControlResult {
  bool active = false;
  std::string error;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("active", &ControlResult::active),
                           JsonField("error", &ControlResult::error, kOmitEmpty));
  }
};

// Client to relay, the first message of a CONNECT stream: "host:port" to dial.
struct ConnectRequest {
  std::string target;

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("target", &ConnectRequest::target));
  }
};

// Relay to client, the answer to ConnectRequest: empty error means the connection is open.
struct ConnectResult {
  std::string error;

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("error", &ConnectResult::error, base::kOmitEmpty));
  }
};

// Compact JSON text of a message. Thread-safe.
std::string EncodeMessage(const Hello& m);
std::string EncodeMessage(const Welcome& m);
std::string EncodeMessage(const Control& m);
std::string EncodeMessage(const ControlResult& m);
std::string EncodeMessage(const ConnectRequest& m);
std::string EncodeMessage(const ConnectResult& m);

// Replaces *out with the message in body (one JSON object; lenient). Returns the JSON reader's
// error for invalid JSON, a non-object or a wrong type for a key. Thread-safe.
base::Error DecodeMessage(std::string_view body, Hello* out);
base::Error DecodeMessage(std::string_view body, Welcome* out);
base::Error DecodeMessage(std::string_view body, Control* out);
base::Error DecodeMessage(std::string_view body, ControlResult* out);
base::Error DecodeMessage(std::string_view body, ConnectRequest* out);
base::Error DecodeMessage(std::string_view body, ConnectResult* out);

// Room ports as "[p1 p2]" (an empty list gives "[]"), the form of log lines and failure texts.
std::string PortsText(const std::vector<uint16_t>& ports);

}  // namespace pellmora::wire

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_MESSAGES_H_
