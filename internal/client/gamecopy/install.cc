/*
 * Works out the layout of an installed Mac game and keeps the cache folder apart from it. Discover
 * picks the bundle, derives two paths from it, walks the root for dedicated-server files, checks
 * that the files exist and ends with DiscoverMods, which needs root and bundle already filled. The
 * containment tests compare text only, so the game root must be passed in resolved. ReadVersion is
 * independent of Discover and takes the same root.
 */
#include "internal/client/gamecopy/install.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/hash.h"

namespace pellmora::gamecopy {
namespace {

constexpr std::string_view kDedicatedPrefix = "dontstarve_dedicated_server_nullrenderer";
constexpr size_t kMaxVersionFile = 1 << 16;

bool Overlap(const std::string& a, const std::string& b) {
  return IsWithin(a, b) || IsWithin(b, a);
}

}  // namespace

base::Result<std::string> CanonicalNewPath(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs.ok()) return abs.error();
  std::string cur = *abs;
  std::vector<std::string> missing;
  // lstat counts a dangling link as existing, so the climb stops there instead of treating the
  // link's name as missing.
  for (;;) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::PathErrorOf("lstat", cur, errno);
    std::string parent = DirName(cur);
    // Only the top folder is its own parent; without this test the loop wouldn't end there.
    if (parent == cur) return base::NewError("cache has no accessible ancestor");
    missing.push_back(BaseName(cur));
    cur = parent;
  }
  auto resolved = ResolvePath(cur);
  if (!resolved.ok()) return resolved.error();
  std::string out = *resolved;
  // Names were collected deepest first, so they go back in reverse: for a/b missing below /c, the
  // list is b, a and the result /c/a/b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = JoinPath(out, *it);
  return out;
}

base::Result<std::string> CreateResolvedCache(const std::string& cache, const std::string& root) {
  // The first test refuses plain overlaps before anything is created; the second is needed because
  // links show their target only once the path exists and resolves.
  if (Overlap(cache, root)) {
    return base::NewError("private cache and installed game directories must not overlap");
  }
  if (auto err = base::MkdirAll(cache, 0700)) return err;
  auto resolved = ResolvePath(cache);
  if (!resolved.ok()) return resolved.error();
  if (Overlap(*resolved, root)) {
    return base::NewError("created private cache overlaps installed game directory");
  }
  return *resolved;
}

bool Regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<Installation> Discover(const base::Context& ctx, const std::string& root,
                                    std::string_view platform) {
  if (auto err = ctx.Err()) return err;
  if (platform != "darwin") {
    return base::Errorf("%w: unsupported platform %s", ErrUnsupportedBuild, platform);
  }
  Installation inst;
  inst.root = root;
  // The loop goes on after a match, so that a second bundle is reported rather than ignored.
  for (const char* candidate :
       {"dontstarve_steam.app", "bin/dontstarve_steam.app", "Don't Starve Together.app"}) {
    if (!Regular(JoinPath(root, std::string(candidate) + "/Contents/MacOS/dontstarve_steam"))) {
      continue;
    }
    if (!inst.bundle.empty()) return base::NewError("ambiguous Mac game bundles");
    inst.bundle = candidate;
  }
  if (inst.bundle.empty()) {
    return base::Errorf("%w: normal Mac app bundle not found under game_dir", ErrUnsupportedBuild);
  }
  inst.executable = inst.bundle + "/Contents/MacOS/dontstarve_steam";
  inst.scripts = inst.bundle + "/Contents/data/databundles/scripts.zip";

  auto err = Walk(root, [&](const WalkEntry& e) -> base::Error {
    if (auto err = ctx.Err()) return err;
    if (e.IsDir()) return {};
    std::string name = BaseName(e.rel);
    // rfind at position 0 is a prefix test. The dot rule drops names such as the prefix plus
    // ".sh", while "_x64" passes. A link is judged by its own name here and by its target in the
    // check below.
    if (name.rfind(kDedicatedPrefix, 0) == 0 && name.find('.') == std::string::npos) {
      inst.dedicated.push_back(e.rel);
    }
    return {};
  });
  if (err) return err;

  std::vector<std::string> required = {inst.executable, inst.scripts};
  required.insert(required.end(), inst.dedicated.begin(), inst.dedicated.end());
  for (const std::string& rel : required) {
    if (!Regular(JoinPath(root, rel))) {
      return base::Errorf("%w: expected bundled game file is missing: %s", ErrUnsupportedBuild,
                          rel);
    }
  }
  if (inst.dedicated.empty()) {
    return base::Errorf("%w: bundled dedicated executable not found", ErrUnsupportedBuild);
  }
  if (auto err = DiscoverMods(&inst)) return err;
  return inst;
}

base::Error DiscoverMods(Installation* inst) {
  std::string found;
  for (const std::string& candidate : {inst->bundle + "/Contents/mods", std::string("mods")}) {
    std::string path = JoinPath(inst->root, candidate);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrorOf("stat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto resolved = ResolvePath(path);
    if (!resolved.ok()) return resolved.error();
    if (!IsWithin(*resolved, inst->root)) {
      return base::Errorf("%w: Mac mod directory escapes installation", ErrUnsupportedBuild);
    }
    // Both candidates may exist when links lead them to one folder; since found is a resolved
    // path, inst->mods then names the real place.
    if (!found.empty()) {
      if (*resolved != found) {
        return base::Errorf("%w: ambiguous Mac mod directories", ErrUnsupportedBuild);
      }
      continue;
    }
    found = *resolved;
  }
  if (found.empty()) {
    return base::Errorf("%w: Mac local mod directory not found", ErrUnsupportedBuild);
  }
  auto rel = RelPath(inst->root, found);
  if (!rel.ok()) return rel.error();
  inst->mods = *rel;
  return {};
}

bool ValidVersion(std::string_view text) {
  if (text.size() > 16) return false;
  // Bytes are compared, so digits outside ASCII fail; empty text skips the loop and passes.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> ReadVersion(const base::Context& ctx, const std::string& root) {
  std::string path = JoinPath(root, "version.txt");
  auto data = ReadFileContext(ctx, path, kMaxVersionFile);
  std::string text;
  if (!data.ok()) {
    // A missing file leaves text empty, which ValidVersion accepts; other read failures are
    // returned as they are.
    if (!base::IsNotExist(data.error())) return data.error();
  } else {
    text = std::string(TrimSpace(*data));
  }
  if (!ValidVersion(text)) {
    return base::Errorf("%w: version.txt is missing or malformed", ErrUnsupportedBuild);
  }
  return text;
}

}  // namespace pellmora::gamecopy
