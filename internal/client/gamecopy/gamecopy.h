// The private game copy: for every hosting run, a verified copy of the installed game whose
// built-in server listens on the two room ports the relay assigned, with the host-connector mod,
// re-signed, and recorded in manifest.json. The installed game and the player's saves are only
// read.
//
//   auto prepared = gamecopy::Prepare(ctx, game_dir, cache_dir, {master, caves}, progress);
//   ... launch prepared->executable ...
//   gamecopy::Sweep(sweep_ctx, prepared->game_dir);  // in the background
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_GAMECOPY_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_GAMECOPY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/client/gamecopy/copy.h"
#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/verify.h"

namespace pellmora::gamecopy {

// A published copy.
struct Prepared {
  std::string game_dir;               // absolute path of the copy folder
  std::string executable;             // the patched game executable inside it
  std::vector<uint16_t> ports;        // Master, Caves
  std::string original_hash;          // SHA-256 of the installed executable
  std::string original_scripts_hash;  // SHA-256 of the installed scripts archive
  std::string manifest_path;          // the copy's manifest.json
};

// Builds, verifies and publishes a copy of the game in game_dir under cache_dir for the room ports
// (Master first). progress, when set, receives Chinese progress texts on the caller's thread.
// Blocks the calling thread (it copies gigabytes and runs the signing tool). Failures: build
// compatibility ones wrap ErrUnsupportedBuild; a context that ends gives its own error unwrapped.
// On every failure nothing is left under a "session-" name and the staging folder is removed.
base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& game_dir,
                               const std::string& cache_dir, const std::vector<uint16_t>& ports,
                               const ProgressFunc& progress);

// "game-" and 32 hexadecimal digits that name the installation at the resolved game root; the same
// for every run on it.
std::string StableName(const std::string& root);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_GAMECOPY_H_
