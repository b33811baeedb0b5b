/*
 * Computes SHA-256 digests, reads files under a size limit and condenses the mod folders into one
 * fingerprint. HashFile and ReadFileContext open a descriptor, leave its closing to Fd and let
 * ReadAll pass the content piece by piece to a sink, which either updates a hasher or fills a
 * bounded string. MutableFingerprint works from the status that Walk reports instead of from file
 * contents, so its result rests on Walk's fixed order.
 */
#include "internal/client/gamecopy/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/client/gamecopy/fsutil.h"

namespace pellmora::gamecopy {
namespace {

constexpr size_t kReadChunk = 1 << 20;

// Closes the descriptor on every way out of a function; -1 stands for a failed open. Don't copy
// it, or both copies close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the open file to its end, handing each piece to sink; tests the context before each read.
base::Error ReadAll(const base::Context& ctx, int fd, const std::string& path,
                    const std::function<base::Error(std::string_view)>& sink) {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  for (;;) {
    if (auto err = ctx.Err()) return err;
    ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrorOf("read", path, errno);
    }
    if (n == 0) return {};
    // The view points into buf, which the next read overwrites, so the sink must use or copy the
    // piece before it returns.
    if (auto err = sink(std::string_view(buf.get(), n))) return err;
  }
}

// The mode word of a status: permission bits plus the file-kind flags.
uint32_t ModeWord(const struct stat& st) {
  // The flags sit above the nine permission bits. A folder of mode 0755 gives 2^31 + 493; a
  // regular file adds no kind flag, so 0640 gives just 416. Moving a bit changes the fingerprints.
  uint32_t m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      m |= 1u << 31;
      break;
    case S_IFLNK:
      m |= 1u << 27;
      break;
    case S_IFBLK:
      m |= 1u << 26;
      break;
    case S_IFCHR:
      m |= (1u << 26) | (1u << 21);
      break;
    case S_IFIFO:
      m |= 1u << 25;
      break;
    case S_IFSOCK:
      m |= 1u << 24;
      break;
    default:
      break;
  }
  if (st.st_mode & S_ISUID) m |= 1u << 23;
  if (st.st_mode & S_ISGID) m |= 1u << 22;
  if (st.st_mode & S_ISVTX) m |= 1u << 20;
  return m;
}

}  // namespace

std::string HashBytes(std::string_view data) { return base::Sha256Hex(data); }

base::Result<std::string> HashFile(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return err;
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return base::PathErrorOf("open", path, errno);
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Sha256Hasher hasher;
  if (auto err = ReadAll(ctx, f.fd, path, [&](std::string_view piece) {
        hasher.Update(piece);
        return base::Error();
      })) {
    return err;
  }
  base::Sha256Digest d = hasher.Finish();
  return base::HexEncode(base::DigestBytes(d));
}

base::Result<std::string> ReadFileContext(const base::Context& ctx, const std::string& path,
                                          size_t max_bytes) {
  if (auto err = ctx.Err()) return err;
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return base::PathErrorOf("open", path, errno);
  std::string out;
  struct stat st;
  // The size only serves to reserve memory; the sink below enforces the limit, since a file can
  // grow after this call.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= max_bytes) {
    out.reserve(st.st_size);
  }
  if (auto err = ReadAll(ctx, f.fd, path, [&](std::string_view piece) {
        // out never grows past max_bytes, so the subtraction can't wrap. With a limit of 65536, a
        // file of exactly that size passes and one byte more fails.
        if (piece.size() > max_bytes - out.size()) {
          return base::Errorf("%s: file exceeds %d bytes", path, max_bytes);
        }
        out.append(piece);
        return base::Error();
      })) {
    return err;
  }
  return out;
}

base::Result<std::string> MutableFingerprint(const base::Context& ctx, const std::string& root) {
  base::Sha256Hasher hasher;
  // The order of the names is part of the digest. A folder that doesn't exist adds nothing.
  for (const char* name : {"mods", "cached_mods", "cached_mod_manifests"}) {
    if (auto err = ctx.Err()) return err;
    std::string dir = JoinPath(root, name);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErrorOf("stat", dir, errno);
    }
    auto err = Walk(dir, [&](const WalkEntry& e) -> base::Error {
      if (auto err = ctx.Err()) return err;
      // The folder's name goes in front so that equal files in two folders differ: "." gives
      // "mods" and "a.lua" gives "mods/a.lua".
      std::string rel = e.rel == "." ? name : std::string(name) + "/" + e.rel;
      int64_t ns = static_cast<int64_t>(e.st.st_mtim.tv_sec) * 1000000000 + e.st.st_mtim.tv_nsec;
      // A path can't contain a NUL byte, so the separators keep path, mode, size and time from
      // running together.
      std::string record = rel;
      record += '\0';
      record += std::to_string(ModeWord(e.st));
      record += '\0';
      record += std::to_string(static_cast<int64_t>(e.st.st_size));
      record += '\0';
      record += std::to_string(ns);
      record += '\n';
      hasher.Update(record);
      return {};
    });
    if (err) return err;
  }
  base::Sha256Digest d = hasher.Finish();
  return base::HexEncode(base::DigestBytes(d));
}

base::Result<std::map<std::string, std::string>> RuntimeFileHashes(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  return std::map<std::string, std::string>{};
}

}  // namespace pellmora::gamecopy
