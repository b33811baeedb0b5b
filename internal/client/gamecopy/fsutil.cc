/*
 * Supplies path arithmetic, a folder walk and Unicode white-space handling. CleanPath, JoinPath,
 * DirName, BaseName, RelPath and IsWithin work on text alone, while ResolvePath follows links on
 * disk; IsWithin therefore speaks about real locations only when both paths were resolved first.
 * Walk reports an entry before its contents, siblings in byte order, and does not follow links.
 * The callback steers it by its return value: ErrSkipDir passes over one entry, and another error
 * ends the walk.
 */
#include "internal/client/gamecopy/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/utf8.h"

namespace pellmora::gamecopy {

// A signal from callback to walk, not a failure: it is swallowed there and does not reach the
// caller of Walk.
const base::Error ErrSkipDir = base::NewError("skip this directory");

// Works from left to right on the parts between slashes: "a/./b//../c" gives "a/c", "a/.." gives
// "." and "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." parts that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // True only when the last part is a real name that ".." can cancel. In "../a/../.." the
      // first ".." after a removes it, and the next is kept, giving "../..". In a rooted path the
      // surplus ones are dropped.
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute second path does not replace the first: "/x" and "/y" give "/x/y".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not an empty path. A trailing slash counts too:
  // "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // "." has no part to climb out of, so it must not count as one below.
  if (base == ".") base.clear();
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto fail = [&] {
    return base::Errorf("Rel: can't make %s relative to %s", std::string(targpath),
                        std::string(basepath));
  };
  if (base_slashed != targ_slashed) return fail();
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Skips the leading parts both paths share. It ends because equal paths have already returned,
  // so some part must differ. For "/r/a" and "/r/top" it stops with b0 and t0 both at 3.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The way back down from a ".." would need the name of a folder that the text does not give.
  if (base.compare(b0, bi - b0, "..") == 0) return fail();
  // One ".." for each part left in base, which is one more than its slashes: "a" is left over in
  // the example, giving "../top".
  if (b0 != bl) {
    size_t seps = std::count(base.begin() + b0, base.end(), '/');
    std::string out;
    for (size_t k = 0; k <= seps; ++k) {
      if (k) out.push_back('/');
      out.append(2, '.');
    }
    // Nothing is left of the target when it is a parent of base, and the ".." parts are then the
    // whole answer.
    if (tl != t0) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::PathErrorOf("getwd", ".", errno);
  return JoinPath(buf, path);
}

// Needs the path to exist. realpath allocates the text with malloc, hence the free deleter.
base::Result<std::string> ResolvePath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return base::PathErrorOf("lstat", path, errno);
  return std::string(r.get());
}

// Compares whole parts, not a prefix: "/rootx" is outside "/root", and a name like "..a" inside it
// is not mistaken for a way up. The base itself counts as within.
bool IsWithin(std::string_view path, std::string_view base) {
  auto rel = RelPath(base, path);
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  if (r == ".." || r.rfind("../", 0) == 0 || (!r.empty() && r[0] == '/')) return false;
  return true;
}

namespace {

base::Error WalkDir(int dirfd, const WalkEntry& dir,
                    const std::function<base::Error(const WalkEntry&)>& fn) {
  // dirfd is owned here.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    int e = errno;
    ::close(dirfd);
    return base::PathErrorOf("open", dir.path, e);
  }
  // The names are all read before the first callback, so changes a callback makes to the folder
  // cannot disturb the reading.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
  }
  if (errno != 0) {
    int e = errno;
    ::closedir(d);
    return base::PathErrorOf("readdirent", dir.path, e);
  }
  std::sort(names.begin(), names.end());
  // Still owned by d, which must stay open until the loop is done with the calls relative to this
  // descriptor.
  int fd = ::dirfd(d);
  base::Error result;
  for (const std::string& name : names) {
    WalkEntry entry;
    entry.path = dir.path == "/" ? "/" + name : dir.path + "/" + name;
    // Children of the root get their plain name, without a leading "./".
    entry.rel = dir.rel == "." ? name : dir.rel + "/" + name;
    if (::fstatat(fd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = base::PathErrorOf("lstat", entry.path, errno);
      break;
    }
    base::Error err = fn(entry);
    if (err == ErrSkipDir) continue;
    if (err) {
      result = err;
      break;
    }
    if (!entry.IsDir()) continue;
    // A folder replaced by a link since its status was read fails here instead of being followed.
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      result = base::PathErrorOf("open", entry.path, errno);
      break;
    }
    // Leaves the loop rather than the function, so that the folder is still closed.
    if ((result = WalkDir(child, entry, fn))) break;
  }
  ::closedir(d);
  return result;
}

}  // namespace

base::Error Walk(const std::string& root, const std::function<base::Error(const WalkEntry&)>& fn) {
  WalkEntry entry;
  entry.path = root;
  entry.rel.assign(1, '.');
  if (::lstat(root.c_str(), &entry.st) != 0) return base::PathErrorOf("lstat", root, errno);
  base::Error err = fn(entry);
  if (err == ErrSkipDir) return {};
  // A root that is a file or a link is reported once and not opened.
  if (err || !entry.IsDir()) return err;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErrorOf("open", root, errno);
  return WalkDir(fd, entry, fn);
}

namespace {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const base::Rune r = base::DecodeRune(s, i);
  return {r.cp, r.len};
}

// The length of the white-space rune at s[i], or 0 when s[i] does not start one.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return IsUnicodeSpace(b) ? 1 : 0;
  auto [r, n] = DecodeRune(s, i);
  return (n > 1 && IsUnicodeSpace(r)) ? n : 0;
}

}  // namespace

// Returns a view into the argument, which has to outlive it.
std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (!n) break;
    i += n;
  }
  s.remove_prefix(i);
  // Scan forward to find where the trailing white space starts.
  size_t end = 0;
  size_t k = 0;
  while (k < s.size()) {
    size_t n = SpaceAt(s, k);
    if (n) {
      k += n;
    } else {
      // The end moves only past a rune that is not white space, so inner spaces stay and trailing
      // ones fall outside: " a b " gives "a b".
      k += DecodeRune(s, k).second;
      end = k;
    }
  }
  return s.substr(0, end);
}

// Turns each inner run of white space into one space and drops it at both ends: "  a \t b " gives
// "a b".
std::string NormalizeSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n) {
      // Stays false while nothing has been written, which drops leading white space.
      pending = !out.empty();
      i += n;
      continue;
    }
    // The space is written only once another rune follows, so a trailing run leaves nothing.
    if (pending) out += ' ', pending = false;
    size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).second;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace pellmora::gamecopy
