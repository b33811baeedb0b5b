// The single-instance lock of the desktop client: only one client window runs per user account.
//
// The `gui` command takes an exclusive advisory lock on Pellmora/client.lock in the user's
// configuration folder before anything of the window starts and holds it until the command ends.
// The operating system drops the lock when the file is closed or its process ends, so a crashed
// client never leaves a stale lock; the file itself stays on disk and is never written.
#ifndef PELLMORA_INTERNAL_CLIENT_INSTANCE_INSTANCE_H_
#define PELLMORA_INTERNAL_CLIENT_INSTANCE_INSTANCE_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::instance {

// Another process holds the lock. Returned bare (never wrapped) so its text is what the player
// reads; match it with base::Is.
extern const base::Error ErrAlreadyRunning;

// The held lock. Not copyable or movable; the lock lasts until Close or the guard's destruction
// (or the end of the process).
class Guard {
 public:
  // A guard without a file: Close returns the invalid-argument error.
  Guard() = default;
  // Takes ownership of the open lock file fd, opened at path.
  Guard(int fd, std::string path) : file_(fd), path_(std::move(path)) {}
  // Closes the file when Close was never called.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Releases the lock by closing the file and returns the result of closing it. Thread-safe and
  // idempotent: the first call closes, every call returns the first call's result.
  base::Error Close();

 private:
  int file_ = -1;
  std::string path_;
  std::once_flag once_;
  base::Error err_;
};

// Takes the lock on <user configuration folder>/Pellmora/client.lock without waiting. Fails with
// ErrAlreadyRunning when another process holds it, or with "无法定位客户端运行目录：…" when the
// configuration folder is unknown, or as AcquirePath does. Blocks only on the file system.
base::Result<std::unique_ptr<Guard>> Acquire();

// Acquire's work once the lock file's path is known: creates the file's folder (with missing
// parents, mode 0700) and the file (mode 0600, never truncated), opens it close-on-exec and locks
// it. Fails with "无法创建客户端运行目录：…", "无法打开客户端运行锁：…", ErrAlreadyRunning or
// "无法取得客户端运行锁：…".
base::Result<std::unique_ptr<Guard>> AcquirePath(const std::string& path);

// Requests an exclusive lock on the whole open file fd (opened at path) without waiting. Returns
// the empty error on success, ErrAlreadyRunning when another open file holds the lock, or the
// system's error.
base::Error Lock(int fd, const std::string& path);

}  // namespace pellmora::instance

#endif  // PELLMORA_INTERNAL_CLIENT_INSTANCE_INSTANCE_H_
