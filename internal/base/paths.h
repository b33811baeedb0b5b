// Well-known per-user folders and the running executable's path, as each platform places them.
//
// All functions read the environment at call time and are thread-safe as long as nobody changes
// the environment concurrently.
#ifndef PELLMORA_INTERNAL_BASE_PATHS_H_
#define PELLMORA_INTERNAL_BASE_PATHS_H_

#include <string>

#include "internal/base/result.h"

namespace pellmora::base {

// The user's configuration folder: "~/Library/Application Support" on macOS, %AppData% on
// Windows, $XDG_CONFIG_HOME or "~/.config" elsewhere. Fails when the variables it needs are unset
// (or $XDG_CONFIG_HOME is relative).
Result<std::string> UserConfigDir();
// The user's cache folder: "~/Library/Caches" on macOS, %LocalAppData% on Windows,
// $XDG_CACHE_HOME or "~/.cache" elsewhere. Fails like UserConfigDir.
Result<std::string> UserCacheDir();
// The absolute path of the running executable. Fails when the platform cannot say.
Result<std::string> ExecutablePath();

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_PATHS_H_
