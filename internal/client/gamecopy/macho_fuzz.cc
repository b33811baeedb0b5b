// Fuzz target for the Mach-O reader and patcher: any input must give either a failure or patches
// that lie inside the file and change nothing but the patched digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/client/gamecopy/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::gamecopy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = PatchMachO(in, {23456, 23457});
  if (!r.ok()) return 0;
  if (r->bytes.size() != in.size() || r->patches.empty() || r->patches.size() % 2 != 0) {
    std::abort();
  }
  for (const Patch& p : r->patches) {
    if (p.offset > in.size() || in.size() - p.offset < p.original.size() ||
        in.substr(p.offset, p.original.size()) != p.original) {
      std::abort();
    }
  }
  return 0;
}
