// Discovery of the installed game's layout and the path rules that keep the cache and the copy
// apart from the installation. Nothing here changes the installation; only the cache folder is
// created.
//
// All functions run on the caller's thread; walks test the context at every entry.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_INSTALL_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_INSTALL_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::gamecopy {

// The discovered layout. Every path but root is relative to root, with "/" separators.
struct Installation {
  std::string root;                    // the resolved absolute game folder
  std::string executable;              // bundle + "/Contents/MacOS/dontstarve_steam"
  std::string scripts;                 // bundle + "/Contents/data/databundles/scripts.zip"
  std::string bundle;                  // one of the three bundle candidates
  std::string mods;                    // the local mod folder, after resolving links
  std::vector<std::string> dedicated;  // dedicated-server files, in walk order
};

// The canonical absolute form of a path that need not exist: the deepest existing ancestor with
// its links resolved, then the missing names. Fails with a lookup failure or "cache has no
// accessible ancestor".
base::Result<std::string> CanonicalNewPath(const std::string& path);

// Creates the cache folder (mode 0700, with parents) and returns its resolved path. Fails when
// cache and game root overlap, before or after resolving.
base::Result<std::string> CreateResolvedCache(const std::string& cache, const std::string& root);

// True when path names an existing regular file (links followed).
bool Regular(const std::string& path);

// Finds the layout under the resolved game root for the platform "darwin". Layout failures wrap
// ErrUnsupportedBuild (except "ambiguous Mac game bundles"); file-system failures and the
// context's error are returned as they come.
base::Result<Installation> Discover(const base::Context& ctx, const std::string& root,
                                    std::string_view platform);

// The mod-folder step of Discover: fills inst->mods.
base::Error DiscoverMods(Installation* inst);

// True when a trimmed version text is acceptable: empty, or 1 to 16 ASCII digits.
bool ValidVersion(std::string_view text);

// Reads and checks root/version.txt; returns the trimmed text (empty when the file is missing).
base::Result<std::string> ReadVersion(const base::Context& ctx, const std::string& root);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_INSTALL_H_
