// Feeds arbitrary bytes to what the client reads from the account service and the coordinator:
// the first line as a Retry-After value, the rest as a device answer and an assignment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/client/account/account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view header = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const auto delay = account::ParseRetryAfter(header, std::chrono::system_clock::now());
  if (delay < std::chrono::milliseconds(0) || delay > std::chrono::seconds(600)) __builtin_trap();

  account::Device device;
  if (!base::DecodeJson(body, &device)) (void)account::CheckDevice(device);
  fleet::Assignment assignment;
  (void)base::DecodeJson(body, &assignment);
  (void)account::CheckBaseURL(header);
  return 0;
}
