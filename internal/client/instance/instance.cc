#include "internal/client/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace pellmora::instance {

const base::Error ErrAlreadyRunning = base::NewError("Pellmora 已在运行，请使用已打开的客户端窗口");

namespace {

const base::Error kErrInvalid = base::NewError(base::ErrnoText(EINVAL));

}  // namespace

Guard::~Guard() { (void)Close(); }

base::Error Guard::Close() {
  std::call_once(once_, [this] {
    if (file_ < 0) {
      err_ = kErrInvalid;
      return;
    }
    // Not retried on EINTR: the descriptor is gone either way on Linux.
    if (::close(file_) != 0) err_ = base::PathErrorOf("close", path_, errno);
    file_ = -1;
  });
  return err_;
}

base::Error Lock(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  const int e = errno;
  if (e == EWOULDBLOCK || e == EAGAIN) return ErrAlreadyRunning;
  return base::PathErrorOf("flock", path, e);
}

base::Result<std::unique_ptr<Guard>> AcquirePath(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) {
    if (base::Error err = base::MkdirAll(folder, 0700)) {
      return base::Errorf("无法创建客户端运行目录：%w", err);
    }
  }
  // Close-on-exec: a child started while the lock is held (the game, a relaunched client) must
  // not keep the lock alive after this process lets go of it.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return base::Errorf("无法打开客户端运行锁：%w", base::PathErrorOf("open", path, errno));
  if (base::Error err = Lock(fd, path)) {
    ::close(fd);
    if (err == ErrAlreadyRunning) return err;
    return base::Errorf("无法取得客户端运行锁：%w", err);
  }
  return std::make_unique<Guard>(fd, path);
}

base::Result<std::unique_ptr<Guard>> Acquire() {
  base::Result<std::string> config = base::UserConfigDir();
  if (!config.ok()) return base::Errorf("无法定位客户端运行目录：%w", config.error());
  return AcquirePath((std::filesystem::path(*config) / "Pellmora" / "client.lock").string());
}

}  // namespace pellmora::instance
