#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace pellmora::base {

std::string ErrnoText(int err_no) {
  std::string text = std::generic_category().message(err_no);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathError::Message() const {
  return op_ + " " + path_ + ": " + (reason_.empty() ? ErrnoText(err_no_) : reason_);
}

Error PathErrorOf(std::string_view op, std::string_view path, int err_no) {
  return MakeError<PathError>(std::string(op), std::string(path), err_no);
}

bool IsNotExist(const Error& err) {
  const PathError* p = As<PathError>(err);
  return p != nullptr && p->err_no() == ENOENT;
}

bool IsExist(const Error& err) {
  const PathError* p = As<PathError>(err);
  return p != nullptr && p->err_no() == EEXIST;
}

namespace {

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes every byte, retrying short writes and interruptions; returns 0 or an errno value.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh temporary name beside target, hidden and unlikely to clash.
Result<std::string> TempNameFor(const std::string& target, std::string_view prefix) {
  auto rnd = RandomBytes(6);
  if (!rnd.ok()) return rnd.error();
  // Built by appending: GCC 12 warns falsely on chains of operator+ here.
  std::string name;
  if (const size_t slash = target.find_last_of('/'); slash != std::string::npos) {
    name.append(target, 0, slash + 1);
  }
  if (prefix.empty()) {
    name.append(".");
    name.append(BaseOf(target));
    name.append(".tmp-");
    name.append(HexEncode(*rnd));
  } else {
    name.append(prefix);
    name.append(HexEncode(*rnd));
    name.append(".tmp");
  }
  return name;
}

// Creates a new temporary file beside target; tries a few names in case of a clash. Failures
// name path, the caller's name for the file.
Result<std::pair<int, std::string>> CreateTemp(const std::string& target, const std::string& path,
                                               mode_t mode, std::string_view prefix = {}) {
  for (int attempt = 0;; ++attempt) {
    auto name = TempNameFor(target, prefix);
    if (!name.ok()) return name.error();
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<int, std::string>(fd, *name);
    // Report the path the caller named; the temporary name means nothing to a reader.
    if (errno != EEXIST || attempt >= 8) return PathErrorOf("open", path, errno);
  }
}

// The file a replacement of path writes: path, or the file its symbolic links lead to (which
// need not exist yet). A link loop fails like the system does.
Result<std::string> ReplacedFile(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(size_t{PATH_MAX}, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return PathErrorOf("readlink", path, errno);
    target.resize(size_t(n));
    if (target.empty() || target.front() != '/') {
      const size_t slash = at.find_last_of('/');
      if (slash != std::string::npos) target = at.substr(0, slash + 1) + target;
    }
    at = std::move(target);
  }
  return PathErrorOf("open", path, ELOOP);
}

// "1 MiB", "64 KiB" or "100 bytes".
std::string SizeText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) {
    return std::to_string(n >> 20) + " MiB";
  }
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// Opens path for reading without blocking on the open and checks that it is a regular file.
Result<int> OpenRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PathErrorOf("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return PathErrorOf("stat", path, e);
  }
  if (S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  if (S_ISDIR(st.st_mode)) return PathErrorOf("read", path, EISDIR);
  return MakeError<PathError>("read", path, 0, "not a regular file");
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse to sync folders
  ::close(fd);
}

}  // namespace

Result<std::string> ReadFileUpTo(const std::string& path, size_t max_bytes) {
  auto opened = OpenRegular(path);
  if (!opened.ok()) return opened.error();
  Fd fd(*opened);
  std::string out;
  char buf[16384];
  while (out.size() < max_bytes) {
    const size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrorOf("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes) {
  const size_t probe = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  auto data = ReadFileUpTo(path, probe);
  if (!data.ok()) return data.error();
  if (data->size() > max_bytes) {
    return MakeError<PathError>("read", path, EFBIG,
                                "larger than the " + SizeText(max_bytes) + " limit");
  }
  return data;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      AtomicWriteOptions options) {
  auto target = ReplacedFile(path);
  if (!target.ok()) return target.error();
  auto temp = CreateTemp(*target, path, 0600, options.temp_prefix);
  if (!temp.ok()) return temp.error();
  const int raw_fd = temp->first;
  const std::string& temp_path = temp->second;
  Fd fd(raw_fd);
  auto fail = [&](std::string_view op, int err_no) {
    ::unlink(temp_path.c_str());
    return PathErrorOf(op, path, err_no);
  };
  if (int e = WriteAll(fd.get(), data)) return fail("write", e);
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (options.sync && ::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(temp_path.c_str(), target->c_str()) != 0) return fail("rename", errno);
  if (options.sync) SyncDir(DirOf(*target));
  return {};
}

Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // Refuse early so that an existing file does not even cost a temporary one.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return PathErrorOf("open", path, EEXIST);
  auto temp = CreateTemp(path, path, mode);
  if (!temp.ok()) return temp.error();
  const int raw_fd = temp->first;
  const std::string& temp_path = temp->second;
  Fd fd(raw_fd);
  auto fail = [&](std::string_view op, const std::string& p, int err_no) {
    ::unlink(temp_path.c_str());
    return PathErrorOf(op, p, err_no);
  };
  if (int e = WriteAll(fd.get(), data)) return fail("write", path, e);
  if (::fsync(fd.get()) != 0) return fail("sync", path, errno);
  if (fd.Close() != 0) return fail("close", path, errno);
  // link never replaces: whatever appeared at path meanwhile wins and we report it.
  if (::link(temp_path.c_str(), path.c_str()) != 0) {
    const int e = errno;
    return fail(e == EEXIST ? "open" : "link", path, e);
  }
  ::unlink(temp_path.c_str());
  SyncDir(DirOf(path));
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErrorOf("mkdir", path, ENOTDIR);
  }
  // Create the parent first (skipping trailing slashes), then this folder.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErrorOf("mkdir", path, e);
  }
  return {};
}

}  // namespace pellmora::base
