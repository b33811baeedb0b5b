// Child processes: one way to start them with a clean inheritance, and one way to wait for them.
#ifndef PELLMORA_INTERNAL_BASE_SUBPROCESS_H_
#define PELLMORA_INTERNAL_BASE_SUBPROCESS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace pellmora::base {

// How a child starts. Every child gets default signal dispositions, an empty signal mask and only
// the descriptors listed in fds (child fd number -> parent fd; 0 to 2 default to /dev/null).
struct SpawnOptions {
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // complete environment
  std::string dir;                // working directory; empty keeps the parent's
  std::vector<std::pair<int, int>> fds;
  bool new_session = false;  // leader of a new session (and so of a new group)
  bool new_group = false;    // leader of a new process group
  // Started through a middle process that ends at once, so the child is never ours to reap and
  // outlives this process (a relaunch, a browser). Spawn then returns 0, not the child's id.
  bool detached = false;
};

// Starts a child. Returns its process id (0 when detached) or "fork/exec <path>: <system text>"
// when it cannot start (a missing program included). Blocks until the program runs or fails;
// thread-safe.
Result<pid_t> Spawn(const SpawnOptions& opts);

// The environment of this process as key=value entries, in order.
std::vector<std::string> CurrentEnvironment();

// Waits until child pid has ended or deadline passes (Clock::time_point::max() waits without
// limit); reaps it and stores its wait status in *status when it ended. Returns false on time-out,
// leaving the child running; true also when pid is not a child to wait for (status then 0).
// Thread-safe.
bool WaitExit(pid_t pid, Clock::time_point deadline, int* status);

// Milliseconds for poll(2) until deadline: -1 for Clock::time_point::max(), 0 once passed,
// rounded up otherwise.
int PollTimeout(Clock::time_point deadline);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_SUBPROCESS_H_
