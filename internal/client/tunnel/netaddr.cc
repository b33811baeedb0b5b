#include "internal/client/tunnel/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pellmora::tunnel::internal {

base::Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](const char* why) {
    return base::Errorf("address %s: %s", base::Quote(text), why);
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 != colon) {
      return fail(end + 1 == text.size() ? "missing port in address"
                                         : "too many colons in address");
    }
    host = text.substr(1, end - 1);
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      text.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  hp.host = std::string(host);
  hp.port = std::string(text.substr(colon + 1));
  return hp;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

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
  return answers.empty() ? std::string() : answers.front();
}

}  // namespace pellmora::tunnel::internal
