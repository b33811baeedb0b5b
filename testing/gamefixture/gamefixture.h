// Generator of stand-in game installations for tests, benchmarks and the demo.
//
// The real game is a macOS program that is not on this machine. This library writes, at run time,
// an installation with the layout the client expects: an app bundle holding a universal
// (x86_64 + arm64) Mach-O executable with the room-port literals and the code that refers to them,
// the scripts archive, version.txt, dedicated-server files, a local mod folder and filler files.
// Switches produce each malformed or unusual form the client must recognise.
//
// How the generated executable stores its room ports (what a stand-in game reads back):
//   - Every architecture slice has a "__TEXT,__cstring" section of zero-terminated strings. In it,
//     the string "server_port" is immediately followed by the Master port's five digits ("10999"
//     before patching), and the string "is_master" is immediately followed by the Caves port's
//     five digits ("10998" before patching).
//   - The patcher overwrites only those five digits, so ReadRoomPorts below (which takes the first
//     "server_port"/"is_master" pair in file order) reads the ports of a patched copy.
//
// All functions are thread-safe (they share no state).
#ifndef PELLMORA_TESTING_GAMEFIXTURE_GAMEFIXTURE_H_
#define PELLMORA_TESTING_GAMEFIXTURE_GAMEFIXTURE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::gamefixture {

inline constexpr uint32_t kCpuX86_64 = 0x01000007;
inline constexpr uint32_t kCpuArm64 = 0x0100000C;

// One architecture slice of a generated Mach-O file.
struct SlicePlan {
  uint32_t cpu = kCpuX86_64;
  bool big_endian = false;                 // header and load commands stored big-endian
  uint32_t file_type = 2;                  // 2: executable
  int master_copies = 1;                   // whole "10999" strings in __cstring (0 drops it)
  bool master_only_inside_longer = false;  // "10999" appears only as part of "port10999"
  bool writable_text = false;              // __TEXT's initial protection includes write
  uint32_t cstring_type = 2;        // low 8 bits of the __cstring flags (2: C-string literals)
  bool has_text = true;             // a "__text" section exists
  bool pure_instructions = true;    // "__text" carries the pure-instructions attribute
  bool duplicate_text = false;      // a second "__text" section
  bool misplaced_cstring = false;   // __cstring's address differs from segment address + offset
  uint32_t reference_spread = 512;  // bytes from the first to the last of the four references
  uint32_t code_size = 8192;        // bytes of machine code
};

// A thin or universal Mach-O file.
struct MachOPlan {
  std::vector<SlicePlan> slices;  // one slice and !universal: thin file
  bool universal = true;
  bool fat64 = false;              // 64-bit universal entries
  bool fat_little_endian = false;  // universal header fields stored little-endian
  uint32_t align = 12;             // alignment exponent of every slice
};

// Where the generator put things, offsets absolute in the file.
struct MachOLayout {
  struct Slice {
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t master_offset = 0;  // first "10999" string (0 when none)
    uint64_t caves_offset = 0;   // first "10998" string
    uint64_t header_offset = 0;  // first byte of the mach header (== start)
  };
  std::vector<Slice> slices;
};

// The default executable: universal, x86_64 then arm64, references within 512 bytes.
MachOPlan DefaultExecutable();

// Builds the file's bytes; fills layout when given.
std::string BuildMachO(const MachOPlan& plan, MachOLayout* layout = nullptr);

// The room ports stored in an executable (see the header comment), Master first. Fails when the
// strings are missing or not five decimal digits.
base::Result<std::pair<uint16_t, uint16_t>> ReadRoomPorts(std::string_view executable);
// The same, reading the file at path.
base::Result<std::pair<uint16_t, uint16_t>> ReadRoomPortsFile(const std::string& path);

// The scripts archive.
struct ScriptsPlan {
  std::vector<std::string> omit;       // target entries left out
  std::vector<std::string> duplicate;  // target entries stored twice
  std::vector<std::string> oversize;   // target entries padded beyond 1 MiB
  bool start_client_twice = false;     // the StartClient line twice in servercreationscreen.lua
  bool start_client_broken = false;    // the StartClient line broken after a comma, indented
  bool unicode_spaces = false;         // required lines spaced with U+3000 and U+00A0
  bool deflate = true;                 // compress entries
  int filler_entries = 8;              // extra scripts
};

// The six scripts the client checks, by entry name.
std::vector<std::string> TargetScripts();

// Builds the scripts archive's bytes.
std::string BuildScripts(const ScriptsPlan& plan);

// Where the local mod folder is.
enum class ModsLayout {
  kRoot,              // "mods" in the game folder
  kBundle,            // "<bundle>/Contents/mods"
  kBundleLinkToRoot,  // "mods", and "<bundle>/Contents/mods" a link to it
  kBoth,              // two separate folders (ambiguous)
  kRootLinkOutside,   // "mods" a link to a folder outside the game folder
  kNone,              // no mod folder
};

// A whole installation.
struct InstallPlan {
  std::string bundle = "dontstarve_steam.app";  // relative bundle path
  std::vector<std::string> extra_bundles;       // further bundles that hold an executable
  bool executable_link = false;  // the executable is a link to "dontstarve_steam.bin" beside it
  MachOPlan executable = DefaultExecutable();
  ScriptsPlan scripts;
  std::optional<std::string> version = "0123\n";  // version.txt content; nullopt: no file
  // Dedicated-server files, relative paths (a trailing "/" makes a folder).
  std::vector<std::string> dedicated = {"bin/dontstarve_dedicated_server_nullrenderer"};
  ModsLayout mods = ModsLayout::kRoot;
  std::optional<std::string> modsettings = "-- local mod settings\n";  // nullopt: no file
  bool reserved_mod_folder = false;  // mods/pellmora_host_connector exists
  bool cached_mods = true;           // "cached_mods" and "cached_mod_manifests" with a file each
  int filler_files = 12;             // extra files under "data/filler"
  uint64_t filler_bytes = 1024;      // size of each filler file
  bool internal_link = true;         // "data/current" links to "data/filler"
};

// Writes the installation into root (created when missing; must be empty or absent).
base::Error Generate(const InstallPlan& plan, const std::string& root);

// How many private game copies ("session-" folders) dir holds; 0 when it cannot be read.
int SessionFolders(const std::string& dir);

}  // namespace pellmora::gamefixture

#endif  // PELLMORA_TESTING_GAMEFIXTURE_GAMEFIXTURE_H_
