// Verification of a built copy against its manifest, and sweeping of earlier copies.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_VERIFY_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_VERIFY_H_

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/gamecopy/manifest.h"

namespace pellmora::gamecopy {

// Proves that the copy folder matches the expected manifest record: its manifest.json, patched
// executable, scripts archive, dedicated-server files and host-connector files. Returns the first
// mismatch, or the context's own error. Changes nothing; runs on the caller's thread.
base::Error VerifyCopy(const base::Context& ctx, const std::string& dir, const Manifest& expected);

// Deletes the other copies and leftovers ("session-", "game-", ".staging-", ".trash-" folders)
// beside the kept copy, which must be an absolute path of a "session-" folder. Keeps going after a
// failed removal and returns the failures joined, or the context's error at once when it ends.
// Never follows a symbolic link. Safe to run beside a game that runs from the kept copy.
base::Error Sweep(const base::Context& ctx, const std::string& keep);

// Deletes path with everything below it; links are removed, never entered. Failures are joined;
// a context that ends gives its own error.
base::Error RemoveTree(const base::Context& ctx, const std::string& path);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_VERIFY_H_
