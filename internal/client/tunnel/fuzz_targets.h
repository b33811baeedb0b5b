// Entry functions of the package's fuzzers, shared with the test that replays their seeds.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_FUZZ_TARGETS_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_FUZZ_TARGETS_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/client/tunnel/session_impl.h"

namespace pellmora::tunnel::fuzz {

// A proxy client's first bytes: the head is found within its limit and a target that passes the
// checks is a host on port 443 without the refused characters.
inline int ProxyHead(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto end = internal::FindHeadEnd(in);
  if (!end.ok() || *end == 0) return 0;
  if (*end > size || *end > internal::kMaxProxyHeader) std::abort();
  std::string status;
  auto target = internal::ConnectTarget(in.substr(0, *end), &status);
  if (!target.ok()) {
    if (status.empty()) std::abort();
    return 0;
  }
  const std::string& t = *target;
  if (t.size() < 5 || t.compare(t.size() - 4, 4, ":443") != 0) std::abort();
  if (t.substr(0, t.size() - 4).find_first_of("/\\@\r\n\t ") != std::string::npos) std::abort();
  return 0;
}

}  // namespace pellmora::tunnel::fuzz

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_FUZZ_TARGETS_H_
