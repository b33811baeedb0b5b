// Process plumbing shared by the launcher and its guardian: descriptors, deadline-bound pipe
// I/O, child start with a clean inheritance, tool runs with a time limit, and the process table.
#ifndef PELLMORA_INTERNAL_CLIENT_LAUNCHER_PROCESS_H_
#define PELLMORA_INTERNAL_CLIENT_LAUNCHER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/subprocess.h"

namespace pellmora::launcher {

using Deadline = base::Clock::time_point;

// An owned descriptor, closed on destruction. Not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec and non-blocking. Fails with the system's error.
base::Error MakePipe(UniqueFd* read_end, UniqueFd* write_end);

// Writes all of data before the deadline. Fails with ErrDeadlineExceeded or the system's error.
base::Error WriteAllBefore(int fd, std::string_view data, Deadline deadline);

// Reads up to end of file before the deadline, at most limit bytes; more data fails with
// ErrTooMuchData. deadline == Deadline::max() waits without limit.
base::Error ReadAllBefore(int fd, size_t limit, Deadline deadline, std::string* out);

// "more data than allowed".
extern const base::Error ErrTooMuchData;

// Waits until fd is readable (or at end of file) or the deadline passes; false on time-out.
bool WaitReadable(int fd, Deadline deadline);

// An ended tool run that did not exit with status 0. Text as Go gives it: "exit status N" or
// "signal: killed".
class ExitError : public base::ErrorDetail {
 public:
  ExitError(int code, int signal) : code_(code), signal_(signal) {}
  std::string Message() const override;
  int code() const { return code_; }      // -1 when ended by a signal
  int signal() const { return signal_; }  // 0 when it exited

 private:
  int code_;
  int signal_;
};

// The outcome of one tool run.
struct ToolRun {
  std::string out;
  std::string err;
  // Empty on exit status 0; an ExitError; ErrDeadlineExceeded on time-out (the tool is killed);
  // the start failure otherwise.
  base::Error error;
  bool timed_out = false;
};

// Runs a tool by absolute path with an argument vector (no shell), standard input from
// /dev/null, capturing both outputs (each bounded to 32 MiB), for at most timeout. Blocks the
// calling thread; thread-safe.
ToolRun RunTool(const std::string& path, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout);

// The ids of the live (non-zombie) processes whose process group is pgid, from the kernel's
// process table. Fails when the table cannot be read or pgid is not above 1.
base::Result<std::set<int>> ProcessGroupPIDs(int pgid);

// True when pid is a live (non-zombie) member of process group pgid: one table entry instead of
// the whole table, for the common case of a running group leader. False also when it cannot tell.
bool IsLiveGroupMember(int pid, int pgid);

// Sends sig to the process group pgid; refuses a pgid of 1 or less (which would address every
// process of the user). Returns 0 or errno.
int SignalGroup(int pgid, int sig);

// The absolute path of the running program. Fails with "cannot find executable path".
base::Result<std::string> OwnExecutable();

// Ignores SIGPIPE for this process (idempotent): pipe writes to a gone peer fail instead.
void IgnoreSigpipe();

}  // namespace pellmora::launcher

#endif  // PELLMORA_INTERNAL_CLIENT_LAUNCHER_PROCESS_H_
