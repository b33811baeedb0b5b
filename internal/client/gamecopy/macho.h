// Port patch of the game executable: a Mach-O reader of our own that proves the executable has the
// known structure and locates the two room-port literals in every architecture slice.
//
// The executable comes from outside: every offset and size read from it is checked for overflow
// and bounds before use. All functions are pure and thread-safe.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_MACHO_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_MACHO_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

namespace pellmora::gamecopy {

inline constexpr uint32_t kCpuTypeX86_64 = 0x01000007;
inline constexpr uint32_t kCpuTypeArm64 = 0x0100000C;

// One byte patch of the executable; also a record of manifest.json.
struct Patch {
  uint64_t offset = 0;       // from the start of the executable file
  std::string original;      // "10999" or "10998"
  std::string replacement;   // the port in decimal
  std::string architecture;  // "darwin-amd64" or "darwin-arm64"

  friend bool operator==(const Patch&, const Patch&) = default;
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("offset", &Patch::offset),
                           base::JsonField("original", &Patch::original),
                           base::JsonField("replacement", &Patch::replacement),
                           base::JsonField("architecture", &Patch::architecture));
  }
};

// One architecture slice: the file bytes [start, end).
struct MachSlice {
  uint64_t start = 0;
  uint64_t end = 0;
};

// One occurrence of a literal inside a slice.
struct LiteralLocation {
  uint64_t offset = 0;   // from the start of the slice
  uint64_t address = 0;  // virtual address
  bool read_only = false;
};

// One instruction sequence that computes a literal's address.
struct CodeReference {
  uint64_t position = 0;  // byte offset inside the code section
  std::string key;        // the literal referred to
};

// The patched executable and its patches.
struct PatchedExecutable {
  std::string bytes;
  std::vector<Patch> patches;
};

// The literals of the built-in server configuration, in this order.
const std::vector<std::string>& HostConfigLiterals();

// "unsupported or unverified DST build: Mach-O <reason>", wrapping ErrUnsupportedBuild.
base::Error BadMach(std::string_view reason);

// Patches the executable for the room ports (Master, Caves). Fails with the port rule's errors
// (unwrapped) or a BadMach error; never returns a partial result.
base::Result<PatchedExecutable> PatchMachO(std::string_view executable,
                                           const std::vector<uint16_t>& ports);

// The architecture slices of a thin or universal file, in the universal header's order.
base::Result<std::vector<MachSlice>> MachSlices(std::string_view data);

// The two patches (Master, Caves) of one slice whose first byte is at start in the file.
base::Result<std::vector<Patch>> PatchMachSlice(std::string_view slice, uint64_t start,
                                                const std::vector<uint16_t>& ports);

// The references to the literals (by address) that the code at address makes, for the CPU type
// kCpuTypeX86_64 or kCpuTypeArm64; other CPU types give none.
std::vector<CodeReference> NativeReferences(std::string_view code, uint64_t address, uint32_t cpu,
                                            const std::map<uint64_t, std::string>& literals);

// True when all literals are referred to within one stretch of at most window bytes.
bool ReferencesCluster(std::vector<CodeReference> refs, const std::vector<std::string>& literals,
                       uint64_t window);

// Writes each patch's replacement at its offset into a copy of data. Patches must lie inside data.
std::string ApplyPatches(std::string_view data, const std::vector<Patch>& patches);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_MACHO_H_
