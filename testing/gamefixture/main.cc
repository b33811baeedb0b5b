// pellmora-gamefixture: writes a stand-in game installation, or prints the room ports stored in a
// (patched) game executable.
//
//   pellmora-gamefixture [--files N] [--file-bytes B] [--bundle PATH] [--thin] ROOT
//   pellmora-gamefixture ports EXECUTABLE
//   pellmora-gamefixture macho-seeds DIR   (small executables for a fuzzing corpus)
//   pellmora-gamefixture scripts-seeds DIR (small scripts archives for a fuzzing corpus)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/gamefixture/gamefixture.h"

namespace {

// Runs one of three subcommands, each taking exactly one operand, or else reads options into an
// InstallPlan and generates an installation under the given root. The seed subcommands derive
// their plans by copying one and changing a few fields, then write each built image to a file
// named after its plan. Exit status is 0 on success, 1 when the work itself fails and 2 for a bad
// command line. Messages go to standard error, so standard output carries just the two port
// numbers.
int Usage() {
  std::fprintf(stderr,
               "usage: pellmora-gamefixture [--files N] [--file-bytes B] [--bundle PATH] [--thin] "
               "ROOT\n       pellmora-gamefixture ports EXECUTABLE\n");
  return 2;
}

// strtoull accepts "-1" and wraps it to 18446744073709551615 without an error, hence the test on
// the first character. errno is cleared first because a successful call leaves an old value in
// place. end == s catches an empty string and *end catches trailing text, as in "12k". *out is
// written only on success.
bool ParseUint(const char* s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellmora;
  if (argc == 3 && std::string(argv[1]) == "ports") {
    auto ports = gamefixture::ReadRoomPortsFile(argv[2]);
    if (!ports.ok()) {
      std::fprintf(stderr, "pellmora-gamefixture: %s\n", ports.error().Message().c_str());
      return 1;
    }
    std::printf("%u %u\n", ports->first, ports->second);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "macho-seeds") {
    gamefixture::SlicePlan x86;
    x86.code_size = 1024;
    x86.reference_spread = 256;
    gamefixture::SlicePlan arm = x86;
    arm.cpu = gamefixture::kCpuArm64;
    gamefixture::MachOPlan thin;
    thin.universal = false;
    thin.slices = {x86};
    gamefixture::MachOPlan thin_arm = thin;
    thin_arm.slices = {arm};
    gamefixture::MachOPlan fat;
    fat.slices = {x86, arm};
    fat.align = 4;
    // A copy of fat, so the slices and the alignment must be set before this point.
    gamefixture::MachOPlan fat64 = fat;
    fat64.fat64 = true;
    fat64.fat_little_endian = true;
    const std::pair<const char*, gamefixture::MachOPlan> seeds[] = {{"thin-x86_64", thin},
                                                                    {"thin-arm64", thin_arm},
                                                                    {"universal", fat},
                                                                    {"universal64", fat64}};
    for (const auto& [name, plan] : seeds) {
      std::string path = std::string(argv[2]) + "/" + name;
      // fopen creates the file but not its directory, so DIR must already exist.
      FILE* f = std::fopen(path.c_str(), "wb");
      std::string bytes = gamefixture::BuildMachO(plan);
      // The order matters: a null f never reaches fwrite, and fclose comes last because buffered
      // bytes may fail to be written only then.
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f)) {
        std::fprintf(stderr, "pellmora-gamefixture: cannot write %s\n", path.c_str());
        return 1;
      }
    }
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "scripts-seeds") {
    gamefixture::ScriptsPlan stored;
    stored.deflate = false;
    stored.filler_entries = 0;
    gamefixture::ScriptsPlan deflated;
    deflated.filler_entries = 1;
    gamefixture::ScriptsPlan duplicate = stored;
    duplicate.duplicate = {"scripts/modutil.lua"};
    const std::pair<const char*, gamefixture::ScriptsPlan> seeds[] = {
        {"stored", stored}, {"deflated", deflated}, {"duplicate", duplicate}};
    for (const auto& [name, plan] : seeds) {
      std::string path = std::string(argv[2]) + "/" + name;
      FILE* f = std::fopen(path.c_str(), "wb");
      std::string bytes = gamefixture::BuildScripts(plan);
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f)) {
        std::fprintf(stderr, "pellmora-gamefixture: cannot write %s\n", path.c_str());
        return 1;
      }
    }
    return 0;
  }
  gamefixture::InstallPlan plan;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t v = 0;
    // The upper bound keeps the cast to int in range. A value that fails here matches no later
    // branch either, since the option starts with a dash, and ends in Usage.
    if (a == "--files" && i + 1 < argc && ParseUint(argv[i + 1], &v) && v <= 10000000) {
      plan.filler_files = static_cast<int>(v);
      ++i;
    } else if (a == "--file-bytes" && i + 1 < argc && ParseUint(argv[i + 1], &v)) {
      plan.filler_bytes = v;
      ++i;
    } else if (a == "--bundle" && i + 1 < argc) {
      plan.bundle = argv[++i];
    } else if (a == "--thin") {
      plan.executable.universal = false;
      plan.executable.slices.resize(1);
    } else if (!a.empty() && a[0] != '-' && root.empty()) {
      root = a;
    } else {
      return Usage();
    }
  }
  if (root.empty()) return Usage();
  if (auto err = gamefixture::Generate(plan, root)) {
    std::fprintf(stderr, "pellmora-gamefixture: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
