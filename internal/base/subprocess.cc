#include "internal/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "internal/base/files.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

extern char** environ;

namespace pellmora::base {
namespace {

// An owned descriptor, closed on destruction.
struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The argument or environment vector as exec takes it; valid while strings lives.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// This process's open descriptors from 3 to highest that no child number takes: the closing
// above highest does not reach them.
std::vector<int> UnlistedBelow(const std::vector<std::pair<int, int>>& moves, int highest) {
  std::vector<int> out;
  for (int fd = 3; fd <= highest; ++fd) {
    bool listed = false;
    for (const auto& m : moves) listed = listed || m.first == fd;
    if (!listed && ::fcntl(fd, F_GETFD) >= 0) out.push_back(fd);
  }
  return out;
}

// Reports a start's failure through report and ends the forked child.
[[noreturn]] void FailDetached(int report, int e) {
  ssize_t w = ::write(report, &e, sizeof e);
  (void)w;
  ::_exit(127);
}

// Runs in the forked child of a detached start: only async-signal-safe calls. Reports a failure's
// errno through report (close-on-exec, so a started program closes it) and ends.
[[noreturn]] void ExecDetached(const SpawnOptions& opts,
                               const std::vector<std::pair<int, int>>& moves,
                               const std::vector<int>& unlisted, int highest, int report,
                               char* const* argv, char* const* envp) {
  auto fail = [report](int e) { FailDetached(report, e); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (opts.new_session) {
    ::setsid();
  } else if (opts.new_group) {
    ::setpgid(0, 0);
  }
  for (const auto& [child, fd] : moves) {
    if (::dup2(fd, child) < 0) fail(errno);
  }
  for (int fd : unlisted) ::close(fd);
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    bool given = false;
    for (const auto& m : moves) given = given || m.first == std_fd;
    if (given) continue;
    int null_fd = ::open("/dev/null", std_fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) fail(errno);
    if (null_fd != std_fd) {
      if (::dup2(null_fd, std_fd) < 0) fail(errno);
      ::close(null_fd);
    }
  }
  // Everything above the child's numbers goes, except the report pipe (gone at exec).
#if defined(__linux__)
  if (report > highest + 1) ::syscall(SYS_close_range, highest + 1, report - 1, 0);
  ::syscall(SYS_close_range, report + 1, ~0U, 0);
#else
  const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  for (int fd = highest + 1; fd < limit; ++fd) {
    if (fd != report) ::close(fd);
  }
#endif
  if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) fail(errno);
  ::execve(opts.path.c_str(), argv, envp);
  FailDetached(report, errno);
}

// A start through a middle process that exits at once, so init adopts the child.
Result<pid_t> SpawnDetached(const SpawnOptions& opts, const std::vector<std::pair<int, int>>& moves,
                            int highest) {
  // Everything the child needs is prepared before fork.
  std::vector<char*> argv = CStrings(opts.argv);
  std::vector<char*> envp = CStrings(opts.env);
  const std::vector<int> unlisted = UnlistedBelow(moves, highest);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return PathErrorOf("fork/exec", opts.path, errno);
  Fd read_end(pipe_fds[0]);
  // Above every child number, so placing the descriptors never overwrites it.
  Fd write_end(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, highest + 1));
  ::close(pipe_fds[1]);
  if (write_end.fd < 0) return PathErrorOf("fork/exec", opts.path, errno);
  pid_t middle = ::fork();
  if (middle < 0) return PathErrorOf("fork/exec", opts.path, errno);
  if (middle == 0) {
    pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    ExecDetached(opts, moves, unlisted, highest, write_end.fd, argv.data(), envp.data());
  }
  ::close(std::exchange(write_end.fd, -1));
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return PathErrorOf("fork/exec", opts.path, EAGAIN);
  }
  // End of file: the program runs. An errno: it did not.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(read_end.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return PathErrorOf("fork/exec", opts.path, child_errno);
  }
  return 0;
}

}  // namespace

int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<pid_t> Spawn(const SpawnOptions& opts) {
  // Move the descriptors to pass above every child number first, so that placing one never
  // overwrites another; the copies are close-on-exec and vanish with this scope.
  int highest = 2;
  for (const auto& [child, parent] : opts.fds) highest = std::max(highest, child);
  std::vector<Fd> lifted;
  std::vector<std::pair<int, int>> moves;
  for (const auto& [child, parent] : opts.fds) {
    int fd = ::fcntl(parent, F_DUPFD_CLOEXEC, highest + 1);
    if (fd < 0) return Errorf("dup: %s", ErrnoText(errno));
    lifted.emplace_back(fd);
    moves.emplace_back(child, fd);
  }
  if (opts.detached) return SpawnDetached(opts, moves, highest);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    bool given =
        std::any_of(moves.begin(), moves.end(), [&](const auto& m) { return m.first == std_fd; });
    if (!given) {
      posix_spawn_file_actions_addopen(&fa, std_fd, "/dev/null", std_fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
  }
  for (const auto& [child, fd] : moves) posix_spawn_file_actions_adddup2(&fa, fd, child);
  for (int fd : UnlistedBelow(moves, highest)) posix_spawn_file_actions_addclose(&fa, fd);
#if !defined(__APPLE__)
  posix_spawn_file_actions_addclosefrom_np(&fa, highest + 1);
#endif
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  // Darwin closes everything not named by a file action.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  if (opts.new_group && !opts.new_session) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv = CStrings(opts.argv);
  std::vector<char*> envp = CStrings(opts.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return PathErrorOf("fork/exec", opts.path, rc);
  return pid;
}

bool WaitExit(pid_t pid, Clock::time_point deadline, int* status) {
  *status = 0;
#if defined(__linux__)
  // The process descriptor turns readable when the child ends: no polling interval.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = 0;
      return true;
    }
    if (r < 0) continue;
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) return false;
#if defined(__linux__)
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      ::poll(&p, 1, timeout);
      continue;
    }
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? 2 : std::min(timeout, 2)));
  }
}

}  // namespace pellmora::base
