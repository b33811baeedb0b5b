// Feeds arbitrary bytes to the readers of downloaded lobby files other than the listing: the
// region discovery file, the Last-Modified date and the gzip unpacker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/client/lobby/lobby.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::lobby;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto regions = ParseRegions(in);
  if (regions.ok() && (regions->empty() || regions->size() > 8)) __builtin_trap();
  (void)ParseHttpDate(in);
  auto unpacked = Gunzip(in, 4096);
  if (unpacked.ok() && unpacked->size() > 4096) __builtin_trap();
  return 0;
}
