/*
 * Splits an address at its last colon and turns port texts into numbers. Splitting does not read
 * the port, so a caller that needs a number passes that text on to ParsePort or ParseListenPort.
 */
#include "internal/base/hostport.h"

namespace pellmora::base {

Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](const char* why) { return Errorf("address %s: %s", Quote(text), why); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]" the last colon lies inside the brackets and "]" ends the text, so the port is
    // missing. In "[a]b:443" the "b" stands in between.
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
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // At most five digits keep v at or below 99999, so it cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<uint16_t> ParseListenPort(std::string_view text) {
  // Only the exact text "0" matches; "00" is refused by ParsePort.
  if (text == "0") return 0;
  return ParsePort(text);
}

}  // namespace pellmora::base
