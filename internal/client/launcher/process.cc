/*
 * Provides the POSIX groundwork for running and watching other processes: pipes with
 * deadline-bound reads and writes, short runs of outside tools, and lookups and signals for
 * process groups. RunTool joins the parts: it makes two pipes, spawns the tool, drains both
 * outputs together and then reaps it, all under one deadline. Group lookups use sysctl on Apple
 * systems and /proc elsewhere, and both leave out zombies and refuse group ids of 1 or below.
 * UniqueFd owns descriptors, while the read, write and wait functions only borrow them.
 */
#include "internal/client/launcher/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/paths.h"

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

namespace pellmora::launcher {

const base::Error ErrTooMuchData = base::NewError("more data than allowed");

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and keep -1.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 makes a second Close do nothing; the old number may by then belong to
    // another open file.
    fd_ = -1;
  }
}

namespace {

base::Error SysError(std::string_view op, int err_no) {
  return base::Errorf("%s: %s", op, base::ErrnoText(err_no));
}

}  // namespace

base::Error MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return SysError("pipe", errno);
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#else
  // Both flags are set in the same call that makes the pipe, so a spawn on another thread cannot
  // inherit the ends in between.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SysError("pipe", errno);
#endif
  *read_end = UniqueFd(fds[0]);
  *write_end = UniqueFd(fds[1]);
  return base::Error();
}

bool WaitReadable(int fd, Deadline deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, base::PollTimeout(deadline));
    // Hang-up and error events count too, so true means that a read will not block, not that it
    // will find data.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

base::Error WriteAllBefore(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // The write is tried first, and the deadline matters only once the pipe is full. If 4 of 10
    // bytes are taken, the next round offers the other 6. After an error, part of the data may
    // already have gone out.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, base::PollTimeout(deadline));
    if (r == 0) return base::ErrDeadlineExceeded;
    if (r < 0 && errno != EINTR) return SysError("poll", errno);
  }
  return base::Error();
}

base::Error ReadAllBefore(int fd, size_t limit, Deadline deadline, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      // The limit includes what out held on entry. With a limit of 100, 90 bytes held and 20 read,
      // the call fails and out keeps its 90.
      if (out->size() + static_cast<size_t>(n) > limit) return ErrTooMuchData;
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    // Only end of file is success, so the writer must close its end or the call runs into the
    // deadline.
    if (n == 0) return base::Error();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read", errno);
    if (!WaitReadable(fd, deadline)) return base::ErrDeadlineExceeded;
  }
}

std::string ExitError::Message() const {
  // A signal takes precedence over the exit code, which RunTool sets to -1 in that case. Where
  // strsignal gives "Killed", the message is "signal: killed".
  if (signal_ != 0) {
    const char* name = ::strsignal(signal_);
    std::string text = name != nullptr ? name : "signal " + std::to_string(signal_);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(code_);
}

namespace {

// 32 MiB, or 33,554,432 bytes, for each of the two streams.
constexpr size_t kToolOutputLimit = 32u << 20;

// Waits for pid until the deadline; kills it then. Returns the wait status.
int ReapBefore(pid_t pid, Deadline deadline, bool* timed_out) {
  int status = 0;
  if (base::WaitExit(pid, deadline, &status)) return status;
  *timed_out = true;
  ::kill(pid, SIGKILL);
  // After SIGKILL the wait has no limit, so the child is reaped and no zombie stays behind.
  base::WaitExit(pid, Deadline::max(), &status);
  return status;
}

}  // namespace

ToolRun RunTool(const std::string& path, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) {
  ToolRun run;
  Deadline deadline = base::Clock::now() + timeout;
  UniqueFd out_r, out_w, err_r, err_w;
  if (base::Error e = MakePipe(&out_r, &out_w)) {
    run.error = e;
    return run;
  }
  if (base::Error e = MakePipe(&err_r, &err_w)) {
    run.error = e;
    return run;
  }
  base::SpawnOptions opts;
  opts.path = path;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = base::CurrentEnvironment();
  opts.fds = {{1, out_w.get()}, {2, err_w.get()}};
  base::Result<pid_t> pid = base::Spawn(opts);
  // The parent must drop its write ends, or the pipes would never reach end of file and each run
  // would last until the deadline.
  out_w.Close();
  err_w.Close();
  if (!pid.ok()) {
    run.error = pid.error();
    return run;
  }

  bool overflow = false;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0 && !run.timed_out) {
    // Both pipes are watched together: a tool blocked on a full error pipe would never finish the
    // output that a one-by-one reader waits for.
    int n = ::poll(fds, 2, base::PollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      run.timed_out = n == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        if (sinks[i]->size() + static_cast<size_t>(got) <= kToolOutputLimit) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else {
          // Excess output is still read, only not stored, so that the tool can run to its end.
          overflow = true;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // poll ignores entries with a negative descriptor.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (run.timed_out) ::kill(*pid, SIGKILL);
  // A tool may close its outputs and run on, so reaping keeps to the same deadline and can set
  // timed_out itself.
  int status = ReapBefore(*pid, run.timed_out ? base::Clock::now() : deadline, &run.timed_out);
  // Time-out is tested first because the SIGKILL it causes would otherwise be reported as the
  // tool's own end by signal.
  if (run.timed_out) {
    run.error = base::ErrDeadlineExceeded;
  } else if (WIFSIGNALED(status)) {
    run.error = base::MakeError<ExitError>(-1, WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.error = base::MakeError<ExitError>(WEXITSTATUS(status), 0);
  } else if (overflow) {
    run.error = base::Errorf("%s: output exceeds %d bytes", path, kToolOutputLimit);
  }
  return run;
}

int SignalGroup(int pgid, int sig) {
  // kill(-1) would reach every process this user may signal, and kill(0) the caller's own group.
  if (pgid <= 1) return EINVAL;
  return ::kill(-pgid, sig) == 0 ? 0 : errno;
}

#if defined(__APPLE__)

base::Result<std::set<int>> ProcessGroupPIDs(int pgid) {
  if (pgid <= 1) return base::NewError("invalid process group");
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return SysError("sysctl", errno);
    // The table can grow between the two calls, so there is room to spare: 400 entries become 400
    // + 50 + 16 = 466. If that is still too small, ENOMEM leads to another attempt, up to eight in
    // all.
    size += size / 8 + 16 * sizeof(kinfo_proc);
    std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc));
    size = procs.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 3, procs.data(), &size, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return SysError("sysctl", errno);
    }
    std::set<int> members;
    for (size_t i = 0; i < size / sizeof(kinfo_proc); ++i) {
      const kinfo_proc& p = procs[i];
      if (p.kp_eproc.e_pgid == pgid && p.kp_proc.p_stat != SZOMB) members.insert(p.kp_proc.p_pid);
    }
    return members;
  }
  return SysError("sysctl", ENOMEM);
}

bool IsLiveGroupMember(int pid, int pgid) {
  if (pid <= 0 || pgid <= 1) return false;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc p{};
  size_t size = sizeof(p);
  // For a pid that does not exist sysctl can succeed with no data, hence the size check.
  if (::sysctl(mib, 4, &p, &size, nullptr, 0) != 0 || size != sizeof(p)) return false;
  return p.kp_eproc.e_pgid == pgid && p.kp_proc.p_stat != SZOMB;
}

#else

namespace {

// Reads the state and process group of pid from its stat entry (relative to dir_fd when that is an
// open /proc); false when the process is gone or the entry cannot be read.
bool ReadStat(int dir_fd, long pid, char* state, long* pgrp) {
  char path[32];
  char buf[512];
  if (dir_fd == AT_FDCWD) {
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
  } else {
    std::snprintf(path, sizeof(path), "%ld/stat", pid);
  }
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after the last ')'.
  char* close = std::strrchr(buf, ')');
  long ppid = 0;
  // For "812 (my (game)) S 1 812 ..." this reads S, 1 and 812; fewer than three values count as
  // unreadable.
  return close != nullptr && std::sscanf(close + 1, " %c %ld %ld", state, &ppid, pgrp) == 3;
}

}  // namespace

bool IsLiveGroupMember(int pid, int pgid) {
  if (pid <= 0 || pgid <= 1) return false;
  char state = 0;
  long pgrp = 0;
  // Comparing the group also rules out a reused pid that now belongs to another group.
  return ReadStat(AT_FDCWD, pid, &state, &pgrp) && pgrp == pgid && state != 'Z' && state != 'X';
}

base::Result<std::set<int>> ProcessGroupPIDs(int pgid) {
  if (pgid <= 1) return base::NewError("invalid process group");
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return base::PathErrorOf("open", "/proc", errno);
  // The descriptor belongs to proc and is closed by closedir.
  const int proc_fd = ::dirfd(proc);
  std::set<int> members;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // Relative to the open /proc: one path step fewer on every entry of every poll.
    char state = 0;
    long pgrp = 0;
    if (!ReadStat(proc_fd, pid, &state, &pgrp)) continue;  // ended meanwhile
    if (pgrp == pgid && state != 'Z' && state != 'X') members.insert(static_cast<int>(pid));
  }
  ::closedir(proc);
  return members;
}

#endif

base::Result<std::string> OwnExecutable() {
  base::Result<std::string> path = base::ExecutablePath();
  if (!path.ok()) return base::NewError("cannot find executable path");
  return path;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  // The setting is process-wide. With it, a write to a pipe without a reader fails with EPIPE,
  // which WriteAllBefore returns; the default action would end the process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace pellmora::launcher
