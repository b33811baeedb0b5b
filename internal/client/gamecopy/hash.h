// SHA-256 helpers with cancellable reading, and the fingerprint of the installation's mutable mod
// files. Hashes are 64 lowercase hexadecimal digits.
//
// All functions run on the caller's thread, test the context before every read and share no state.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_HASH_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_HASH_H_

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::gamecopy {

// The hash of bytes in memory.
std::string HashBytes(std::string_view data);

// The hash of the file's content, streamed. Fails with the open or read failure, or with the
// context's own error when it ends before a read.
base::Result<std::string> HashFile(const base::Context& ctx, const std::string& path);

// Reads the whole file, testing the context before every read; at most max_bytes (a longer file
// fails with "<path>: file exceeds <max_bytes> bytes").
base::Result<std::string> ReadFileContext(const base::Context& ctx, const std::string& path,
                                          size_t max_bytes);

// One digest over the status records of everything below "mods", "cached_mods" and
// "cached_mod_manifests" of the game root. Fails with the first walk or status failure, or the
// context's error.
base::Result<std::string> MutableFingerprint(const base::Context& ctx, const std::string& root);

// The hashes of runtime files: none on this platform (after a test of the context).
base::Result<std::map<std::string, std::string>> RuntimeFileHashes(const base::Context& ctx);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_HASH_H_
