// Feeds arbitrary bytes to the region listing parser and to the record-level rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/client/lobby/rooms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::lobby;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ParseResult r = ParseRooms(pellmora::base::Context::Background(), in, "eu-west-1");
  if (!r.err && r.records < r.skipped) __builtin_trap();
  (void)ParseRoom(in, "eu-west-1");
  (void)ParseCaves(in);
  (void)Flag(in, true);
  (void)Number(in, 65535, true);
  return 0;
}
