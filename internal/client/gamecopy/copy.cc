/*
 * Copies a game tree entry by entry into a staging folder and stops at the first failure, leaving
 * in place what was already created. CopyTree decides for each entry whether to skip it, make a
 * folder, rebuild a link or hand it to CopyFile. CopyFile opens both ends and compares the
 * source's status before and after. CopyContent in between moves the bytes by a clone, an
 * in-kernel copy or a plain buffer, in that order of preference.
 */
#include "internal/client/gamecopy/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/files.h"
#include "internal/client/gamecopy/fsutil.h"

namespace pellmora::gamecopy {
namespace {

// Pieces small enough that a cancelled copy stops quickly, large enough to keep the kernel busy.
constexpr size_t kChunk = 16 << 20;
constexpr size_t kBuffer = 1 << 20;
// Counted in files: the first report comes with the 128th, and a smaller tree gives none.
constexpr int kProgressEvery = 128;

// Also returned for a link that cannot be resolved, such as one whose target is missing.
const char kExternalLink[] =
    "a writable game-copy directory contains an external symlink; refusing to share writable "
    "paths with the original";

// Closes the descriptor on every return path, unless Release has handed it over.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Access time is left out on purpose of the comparison, as reading the source may change it.
bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// Walk reports a folder before its contents, so the target's parent exists by the time it is
// needed. The root arrives with the relative path "." and maps to staging itself.
base::Error Copier::CopyTree(const std::string& root, const std::string& staging) {
  return Walk(root, [&](const WalkEntry& e) -> base::Error {
    if (auto err = ctx_.Err()) return err;
    // Matched by exact source path and tested before the kind of entry, so a left-out link is not
    // checked for leading outside.
    if (leave_out_.count(e.path)) return e.IsDir() ? ErrSkipDir : base::Error();
    std::string target = JoinPath(staging, e.rel);
    if (e.IsDir()) return base::MkdirAll(target, 0700);
    if (e.IsLink()) {
      auto resolved = ResolvePath(e.path);
      if (!resolved.ok() || !IsWithin(*resolved, root)) return base::NewError(kExternalLink);
      auto inside = RelPath(root, *resolved);
      if (!inside.ok()) return inside.error();
      // The link points straight at the final target, relative to its own folder: a/up resolving
      // to top gives "../top" from staging/a. The target need not have been copied yet.
      auto text = RelPath(DirName(target), JoinPath(staging, *inside));
      if (!text.ok()) return text.error();
      if (::symlink(text->c_str(), target.c_str()) != 0) {
        return base::PathErrorOf("symlink", target, errno);
      }
      return {};
    }
    return CopyFile(e.path, target);
  });
}

base::Error Copier::CopyFile(const std::string& source, const std::string& target) {
  // Without blocking: a FIFO swapped in for a game file must fail, not hang.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) {
    // O_NOFOLLOW gives ELOOP for a symlink, and opening a socket gives ENXIO.
    if (errno == ELOOP || errno == ENXIO)
      return base::NewError("source is not a regular game file");
    return base::PathErrorOf("open", source, errno);
  }
  struct stat before;
  if (::fstat(in.fd, &before) != 0) return base::PathErrorOf("stat", source, errno);
  if (!S_ISREG(before.st_mode)) return base::NewError("source is not a regular game file");
  int flags = ::fcntl(in.fd, F_GETFL);
  if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);

  // Drops setuid, setgid and sticky bits and lets the owner write: 0444 becomes 0644, before the
  // umask applies.
  mode_t mode = (before.st_mode & 0777) | 0600;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return base::PathErrorOf("open", target, errno);

  base::Error copy_err = CopyContent(in.fd, out.fd, source, target, before.st_size);
  base::Error close_err;
  // Closed by hand because a write error may surface only here; Release keeps the destructor from
  // closing it again.
  if (::close(out.Release()) != 0) close_err = base::PathErrorOf("close", target, errno);
  struct stat after;
  base::Error stat_err;
  if (::fstat(in.fd, &after) != 0) stat_err = base::PathErrorOf("stat", source, errno);
  // Cancellation is returned unjoined, so callers can compare it with the context's error.
  if (copy_err && copy_err == ctx_.Err()) return copy_err;
  if (auto err = base::Join(copy_err, close_err, stat_err)) return err;
  if (!SameStatus(before, after)) {
    return base::NewError(
        "source game file changed during copy; let Steam finish updating and retry");
  }
  ++copied_;
  if (copied_ % kProgressEvery == 0 && progress_) {
    progress_(base::Sprintf("正在复制独立游戏文件（%d 个）", copied_));
  }
  return {};
}

base::Error Copier::CopyContent(int in, int out, const std::string& source,
                                const std::string& target, uint64_t size) {
  // A clone shares the blocks copy-on-write: no data moves at all where the file system can.
  if (before_chunk) before_chunk(source);
  if (auto err = ctx_.Err()) return err;
  // A clone takes the whole file in one step. If it fails for whatever reason, the copy below
  // starts from the beginning.
  if (::ioctl(out, FICLONE, in) == 0) return {};

  // Only the size seen at open is copied: a file that keeps growing is not chased, and the
  // status check afterwards reports the change.
  uint64_t left = size;
  bool use_range = true;
  std::unique_ptr<char[]> buf;
  for (bool first = true; left > 0; first = false) {
    if (!first && before_chunk) before_chunk(source);
    if (auto err = ctx_.Err()) return err;
    if (use_range) {
      // Null offsets make the kernel advance both file positions, so 40 MiB goes as pieces of 16,
      // 16 and 8.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::min<uint64_t>(left, kChunk), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      // The source ended early; CopyFile's status check reports the changed size.
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Falling back is allowed only on the first pass, before any byte was written. Later the
      // same codes count as real failures.
      if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                     errno != EPERM)) {
        return base::PathErrorOf("copy_file_range", target, errno);
      }
      // Plain copy for file systems without an in-kernel copy.
      use_range = false;
      buf.reset(new char[kBuffer]);
    }
    ssize_t n = ::read(in, buf.get(), std::min<uint64_t>(left, kBuffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrorOf("read", source, errno);
    }
    if (n == 0) return {};
    // A write may take fewer bytes than offered, so the rest is offered again.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::PathErrorOf("write", target, errno);
      }
      done += w;
    }
    left -= n;
  }
  return {};
}

}  // namespace pellmora::gamecopy
