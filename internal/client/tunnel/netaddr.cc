#include "internal/client/tunnel/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pellmora::tunnel::internal {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool IPAddr::Is4() const { return v4 || std::memcmp(b.data(), kMappedPrefix, 12) == 0; }

bool IPAddr::IsLoopback() const {
  if (Is4()) return b[12] == 127;
  static const std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kOne;
}

std::string IPAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof(buf));
    return buf;
  }
  inet_ntop(AF_INET6, b.data(), buf, sizeof(buf));
  return zone.empty() ? std::string(buf) : std::string(buf) + "%" + zone;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  IPAddr a;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.b.data() + 12) != 1) return std::nullopt;
    std::memcpy(a.b.data(), kMappedPrefix, 12);
    a.v4 = true;
    return a;
  }
  // The zone is cut off before inet_pton, which takes the bare address; "fe80::1%" with nothing
  // after the sign is refused.
  size_t pct = s.find('%');
  if (pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    if (a.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  return a;
}

std::string ChooseAddress(const std::vector<std::string>& answers) {
  for (const std::string& a : answers) {
    if (auto ip = ParseIP(a); ip && ip->Is4()) return ip->ToString();
  }
  // The fallback is the first answer as given, not parsed or rewritten.
  return answers.empty() ? std::string() : answers.front();
}

}  // namespace pellmora::tunnel::internal
