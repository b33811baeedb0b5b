// manifest.json: the record of where every byte of a private game copy came from.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_MANIFEST_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_MANIFEST_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"
#include "internal/client/gamecopy/macho.h"

namespace pellmora::gamecopy {

// Prepare stamps this into each manifest it builds; ReadManifest hands back whatever number the
// file holds.
inline constexpr int kManifestFormat = 4;
inline constexpr char kManifestName[] = "manifest.json";

// Prepare fills one while it builds a copy, and VerifyCopy checks the staged copy against it
// before publication. The executable and scripts paths are relative to the game root, so they fit
// both the installation and the copy.
struct Manifest {
  int format = 0;
  std::string platform;
  std::string version;
  // The installation root after AbsPath and ResolvePath, which may differ from the path the caller
  // passed.
  std::string source;
  // Two distinct ports in caller order; ValidPorts has passed them before Prepare stores them.
  std::vector<uint16_t> ports;
  std::string original_executable_sha256;
  std::string original_scripts_sha256;
  // Hashed after signing, because signing changes the executable once more after the patches.
  std::string patched_executable_sha256;
  // Equals original_scripts_sha256 in a published copy, since Prepare fails when the copied
  // archive hashes differently.
  std::string private_scripts_sha256;
  std::string source_mod_fingerprint;
  std::string executable;
  std::string scripts;
  std::vector<Patch> native_patches;
  // Keyed by path relative to the game root.
  std::map<std::string, std::string> unchanged_dedicated_sha256;
  std::map<std::string, std::string> unchanged_runtime_sha256;
  std::map<std::string, std::string> private_client_adapter_sha256;
  bool mac_runtime_tested = false;

  // The JSON keys are spelled out here, so a new member needs its own entry to be written or read.
  static auto JsonFields() {
    using M = Manifest;
    return std::make_tuple(
        base::JsonField("format", &M::format), base::JsonField("platform", &M::platform),
        base::JsonField("version", &M::version), base::JsonField("source", &M::source),
        base::JsonField("ports", &M::ports),
        base::JsonField("original_executable_sha256", &M::original_executable_sha256),
        base::JsonField("original_scripts_sha256", &M::original_scripts_sha256),
        base::JsonField("patched_executable_sha256", &M::patched_executable_sha256),
        base::JsonField("private_scripts_sha256", &M::private_scripts_sha256),
        base::JsonField("source_mod_fingerprint", &M::source_mod_fingerprint),
        base::JsonField("executable", &M::executable), base::JsonField("scripts", &M::scripts),
        base::JsonField("native_patches", &M::native_patches),
        base::JsonField("unchanged_dedicated_sha256", &M::unchanged_dedicated_sha256),
        base::JsonField("unchanged_runtime_sha256", &M::unchanged_runtime_sha256),
        base::JsonField("private_client_adapter_sha256", &M::private_client_adapter_sha256),
        base::JsonField("mac_runtime_tested", &M::mac_runtime_tested));
  }
};

// The file's text: indented by two spaces, map keys ascending, one final newline.
std::string ManifestText(const Manifest& m);

// Creates dir/manifest.json with mode 0600; fails when anything is already there.
base::Error WriteManifest(const std::string& dir, const Manifest& m);

// Reads and leniently decodes a manifest file (undeclared keys ignored).
base::Result<Manifest> ReadManifest(const std::string& path);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_MANIFEST_H_
