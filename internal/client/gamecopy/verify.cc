/*
 * Verifies a private game copy against an expected manifest and deletes copies that are no longer
 * wanted. VerifyCopy goes from cheap checks to costly ones: folder type, manifest fields, file
 * hashes, patched bytes, then the adapter files. RemoveTree and Sweep both delete through
 * RemoveAt, which works relative to open folder descriptors, so a renamed or swapped parent path
 * does not redirect it. Long work tests the context between steps, and its end takes priority over
 * collected removal failures.
 */
#include "internal/client/gamecopy/verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/files.h"
#include "internal/client/gamecopy/adapter.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/hash.h"

namespace pellmora::gamecopy {
namespace {

// 1 GiB, the limit given when the whole executable is loaded for the patch check.
constexpr size_t kMaxExecutable = size_t{1} << 30;

// A hashing failure, or the context's own error when that is why it failed.
base::Error Mismatch(const base::Context& ctx, const base::Error& hash_err, const char* text) {
  // The context's error replaces the message only if hashing itself failed. A finished hash that
  // differs is still reported as a mismatch.
  if (hash_err && ctx.Err()) return ctx.Err();
  return base::Join(hash_err, base::NewError(text));
}

// Checks every file of a hash map; see VerifyCopy.
base::Error CheckHashes(const base::Context& ctx, const std::string& dir,
                        const std::map<std::string, std::string>& expected,
                        const std::map<std::string, std::string>& decoded, const char* escapes,
                        const char* differs) {
  for (const auto& [rel, hash] : expected) {
    if (auto err = ctx.Err()) return err;
    auto resolved = ResolvePath(JoinPath(dir, rel));
    // Links are resolved before the test, so a link inside the copy that leads elsewhere is
    // caught.
    if (!resolved.ok() || !IsWithin(*resolved, dir)) return base::NewError(escapes);
    auto got = HashFile(ctx, *resolved);
    auto it = decoded.find(rel);
    // Three values must agree: the expected hash, the hash of the file on disk and the one in the
    // copy's own manifest. An entry absent from that manifest counts as a difference.
    if (!got.ok() || *got != hash || it == decoded.end() || it->second != hash) {
      return Mismatch(ctx, got.ok() ? base::Error() : got.error(), differs);
    }
  }
  return {};
}

std::vector<std::string> SortedNames(DIR* d, int* err) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // reset before every call because the work in between may set it.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  *err = errno;
  // Sorting makes the removal order, and so the order of joined errors, independent of the file
  // system.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the entry name of the open folder dirfd; display is its path for messages.
base::Error RemoveAt(const base::Context& ctx, int dirfd, const std::string& name,
                     const std::string& display) {
  if (auto err = ctx.Err()) return err;
  // Tries a plain unlink first, which removes a link itself and not its target. An entry that is
  // already gone counts as success.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int e = errno;
  // Linux reports EISDIR for a folder, while POSIX names EPERM, which can also mean a file that
  // may not be deleted. The second try settles an empty folder at once.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    // ENOTDIR shows that the entry was no folder, so the first error is the one worth reporting.
    if (errno != ENOTDIR) e = errno;
  }
  base::Error removal = base::PathErrorOf("remove", display, e);
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErrorOf("lstat", display, errno);
  }
  // Only a folder can still be handled, by emptying it; for other entries the earlier failure
  // stands.
  if (!S_ISDIR(st.st_mode)) return removal;
  // O_NOFOLLOW: a link swapped in since the status is removed, never entered.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErrorOf("open", display, errno);
  // On success the stream owns fd and closedir closes it; only the failure branch closes fd
  // itself.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int oe = errno;
    ::close(fd);
    return base::PathErrorOf("open", display, oe);
  }
  int list_err = 0;
  // The names are collected before anything is deleted, so removals do not disturb the listing.
  std::vector<std::string> names = SortedNames(d, &list_err);
  if (list_err) {
    ::closedir(d);
    return base::PathErrorOf("readdirent", display, list_err);
  }
  std::vector<base::Error> errs;
  for (const std::string& child : names) {
    // The leading :: is required, since the parameter dirfd hides the function of that name.
    base::Error err = RemoveAt(ctx, ::dirfd(d), child, display + "/" + child);
    if (!err) continue;
    if (ctx.Done()) {
      ::closedir(d);
      return ctx.Err();
    }
    errs.push_back(err);
  }
  ::closedir(d);
  // With a child left behind the folder is not empty, so removing it would only add a second
  // error.
  if (!errs.empty()) return base::Join(std::move(errs));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::PathErrorOf("remove", display, errno);
  }
  return {};
}

// substr shortens itself to the string's end, so a name shorter than the prefix simply compares
// unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

base::Error VerifyCopy(const base::Context& ctx, const std::string& dir, const Manifest& expected) {
  if (auto err = ctx.Err()) return err;
  struct stat st;
  // lstat does not follow a link, so a link to a valid copy is refused too.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::NewError("private session path is not a plain directory");
  }
  auto decoded = ReadManifest(JoinPath(dir, kManifestName));
  if (!decoded.ok()) return decoded.error();
  const Manifest& d = *decoded;
  const Manifest& e = expected;
  // Exactly two ports are required on both sides, so two equally incomplete manifests do not pass.
  if (d.format != e.format || d.platform != e.platform || d.source != e.source ||
      d.original_executable_sha256 != e.original_executable_sha256 ||
      d.original_scripts_sha256 != e.original_scripts_sha256 ||
      d.source_mod_fingerprint != e.source_mod_fingerprint || d.executable != e.executable ||
      d.scripts != e.scripts || d.ports.size() != 2 || e.ports.size() != 2 || d.ports != e.ports) {
    return base::NewError("private manifest does not match requested source and ports");
  }
  // The scripts archive is copied unpatched, so its private hash must equal the original's.
  if (d.private_scripts_sha256 != e.original_scripts_sha256) {
    return base::NewError("private scripts archive must retain the original trusted hash");
  }
  // The executable's hash is taken from the copy's own manifest, the scripts' hash from the
  // expected one. The patch check below then ties the executable to the expected ports.
  const std::pair<const std::string*, const std::string*> files[] = {
      {&e.executable, &d.patched_executable_sha256}, {&e.scripts, &e.original_scripts_sha256}};
  for (const auto& [rel, hash] : files) {
    // An empty hash is refused before any file is read.
    if (hash->empty()) return base::NewError("private manifest lacks checksums");
    auto resolved = ResolvePath(JoinPath(dir, *rel));
    if (!resolved.ok() || !IsWithin(*resolved, dir)) {
      return base::NewError("patched game files escape private session");
    }
    auto got = HashFile(ctx, *resolved);
    if (!got.ok() || *got != *hash) {
      return Mismatch(ctx, got.ok() ? base::Error() : got.error(),
                      "private executable or scripts archive changed");
    }
  }
  auto exe = ReadFileContext(ctx, JoinPath(dir, e.executable), kMaxExecutable);
  if (!exe.ok()) return exe.error();
  for (const Patch& p : e.native_patches) {
    // Testing the offset first keeps the unsigned subtraction from wrapping. With 100 bytes,
    // offset 98 and a 4-byte replacement, 2 bytes remain and the check fails before comparing.
    if (p.offset > exe->size() || exe->size() - p.offset < p.replacement.size() ||
        exe->compare(p.offset, p.replacement.size(), p.replacement) != 0) {
      return base::NewError("private native game ports do not match allocated ports");
    }
  }
  if (auto err = CheckHashes(ctx, dir, e.unchanged_dedicated_sha256, d.unchanged_dedicated_sha256,
                             "dedicated executable escapes private session",
                             "private bundled dedicated executable changed")) {
    return err;
  }
  if (auto err = CheckHashes(ctx, dir, e.unchanged_runtime_sha256, d.unchanged_runtime_sha256,
                             "private runtime file escapes session",
                             "private runtime file differs from installed source")) {
    return err;
  }
  return VerifyAdapter(ctx, dir, e.private_client_adapter_sha256, d.private_client_adapter_sha256);
}

// Opens the parent folder and removes the last path component from it. A missing parent means
// there is nothing to delete and counts as success.
base::Error RemoveTree(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return err;
  std::string clean = CleanPath(path);
  std::string parent = DirName(clean);
  std::string name = BaseName(clean);
  // These names do not denote an entry inside the parent, so removing them could hit the root or
  // an enclosing folder.
  if (name == "/" || name == "." || name == "..") {
    return base::Errorf("refusing to remove %s", path);
  }
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::PathErrorOf("open", parent, errno);
  }
  base::Error err = RemoveAt(ctx, fd, name, clean);
  ::close(fd);
  return err;
}

base::Error Sweep(const base::Context& ctx, const std::string& keep) {
  std::string kept = CleanPath(keep);
  // The parent of this path decides which folder is swept, so a relative, empty or differently
  // named path is refused before anything is opened. "/data/game-7" fails for its name.
  if (keep.empty() || keep[0] != '/' || !HasPrefix(BaseName(kept), "session-")) {
    return base::Errorf("refusing to sweep beside %q: not an absolute session folder path", keep);
  }
  std::string parent = DirName(kept);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErrorOf("open", parent, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::PathErrorOf("open", parent, e);
  }
  int list_err = 0;
  std::vector<std::string> names = SortedNames(d, &list_err);
  if (list_err) {
    ::closedir(d);
    return base::PathErrorOf("readdirent", parent, list_err);
  }
  std::vector<base::Error> errs;
  for (const std::string& name : names) {
    // Entries without one of these prefixes are left alone, whatever they are.
    if (!HasPrefix(name, "session-") && !HasPrefix(name, "game-") &&
        !HasPrefix(name, ".staging-") && !HasPrefix(name, ".trash-")) {
      continue;
    }
    struct stat st;
    // The status is taken without following links, so a link with a matching name is skipped, as
    // are plain files.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string path = JoinPath(parent, name);
    // Skips the entry that holds the kept copy: with "/data/session-7" kept, "/data/session-6"
    // goes on to removal.
    if (IsWithin(kept, path)) continue;
    base::Error err = RemoveAt(ctx, ::dirfd(d), name, path);
    if (!err) continue;
    // Other failures are collected and the sweep continues, but an ended context would fail every
    // later removal as well.
    if (ctx.Done()) {
      ::closedir(d);
      return ctx.Err();
    }
    errs.push_back(err);
  }
  ::closedir(d);
  return base::Join(std::move(errs));
}

}  // namespace pellmora::gamecopy
