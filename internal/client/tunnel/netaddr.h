// IP literals, parsed the way the settings expect.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_NETADDR_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_NETADDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora::tunnel::internal {

// An IP literal: IPv4 dotted, or IPv6 with an optional "%zone".
struct IPAddr {
  bool v4 = false;              // written as IPv4
  std::array<uint8_t, 16> b{};  // IPv6 form (IPv4 as ::ffff:a.b.c.d)
  std::string zone;
  // IPv4, or an IPv4-mapped IPv6 address.
  bool Is4() const;
  bool IsLoopback() const;
  // Dotted IPv4 text for Is4() addresses, else the IPv6 text (with "%zone").
  std::string ToString() const;
};
std::optional<IPAddr> ParseIP(std::string_view text);

// The address to dial among a name's answers: the first IPv4 one (IPv4-mapped included) in the
// answer's order, else the first. Empty for an empty answer.
std::string ChooseAddress(const std::vector<std::string>& answers);

}  // namespace pellmora::tunnel::internal

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_NETADDR_H_
