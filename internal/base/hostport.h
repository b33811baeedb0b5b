// Host-and-port texts: "host:port", or "[host]:port" for an IPv6 literal.
#ifndef PELLMORA_INTERNAL_BASE_HOSTPORT_H_
#define PELLMORA_INTERNAL_BASE_HOSTPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace pellmora::base {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed; may be empty
  std::string port;  // not checked; may be empty
};

// Splits "host:port" or "[host]:port". Fails with "address <quoted text>: <why>" on a missing
// port, a colon in an unbracketed host (a bare IPv6 literal), text between "]" and the port's
// colon, or a bracket anywhere else. Pure.
Result<HostPort> SplitHostPort(std::string_view text);

// A decimal port from 1 to 65535; nullopt otherwise (signs, blanks and port 0 included).
std::optional<uint16_t> ParsePort(std::string_view text);

// A port to listen on: ParsePort's, or "0", which asks the system for a free port.
std::optional<uint16_t> ParseListenPort(std::string_view text);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_HOSTPORT_H_
