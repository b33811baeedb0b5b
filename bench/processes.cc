/*
 * Starts, pins, measures and stops the processes of a benchmark. CPU time and wakeups are read
 * from /proc per thread and summed, so a caller takes a reading before and after a span and
 * subtracts. System calls are counted by a perf child that SyscallCounter starts with Spawn and
 * steers through two fifos in a temporary folder. Its calls go in order: Attach, then Enable and
 * Disable around the span, then Finish, which ends perf and reads its output file. After that
 * perf_ is -1, and further commands fail without touching any process.
 */
#include "bench/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellmora::bench {

std::string Cores::ToString() const {
  if (empty()) return "any core";
  return "cores " + std::to_string(first) + "-" + std::to_string(last);
}

namespace {
bool EightCores() { return sysconf(_SC_NPROCESSORS_ONLN) >= 8; }
}  // namespace

// The two ranges do not overlap, so on eight or more cores the relay and the load do not compete
// for a core. Both sides test the same condition and so switch together.
Cores RelayCores() { return EightCores() ? Cores{0, 3} : Cores{}; }
Cores LoadCores() { return EightCores() ? Cores{4, 7} : Cores{}; }

// Pid 0 means the calling thread; threads and programs it starts later inherit the mask. The range
// includes its last core, so {4, 7} allows four cores.
bool PinTo(Cores cores) {
  if (cores.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = cores.first; c <= cores.last; c++) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The first field of schedstat is the time spent running, in nanoseconds: threads at 1.5e9 and
// 0.5e9 give 2.0 s. Only threads that still exist are listed, so the sum can drop between two
// readings when one ends.
double CpuSeconds(pid_t pid) {
  // Summed over the threads: /proc/PID/stat counts in clock ticks, too coarse for a few seconds.
  std::error_code ec;
  double ns = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e9;
}

std::vector<pid_t> Threads(pid_t pid) {
  std::error_code ec;
  std::vector<pid_t> tids;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    tids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Counts only the given threads, such as an earlier result of Threads. One that has ended has no
// file to open and adds nothing.
double CpuSeconds(pid_t pid, const std::vector<pid_t>& threads) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/";
  double ns = 0;
  for (pid_t tid : threads) {
    std::ifstream f(task + std::to_string(tid) + "/schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e9;
}

uint64_t Wakeups(pid_t pid) {
  std::error_code ec;
  uint64_t n = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      // Matching at the start of the line keeps out the "nonvoluntary_ctxt_switches:" line, which
      // contains the same words.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        n += std::stoull(line.substr(line.find(':') + 1));
        break;
      }
    }
  }
  return n;
}

// On failure returns null with the reason in *why; the half-built counter's destructor then closes
// and removes whatever was already made.
std::unique_ptr<SyscallCounter> SyscallCounter::Attach(pid_t pid, std::string* why) {
  if (!OnPath("perf")) {
    *why = "perf is not installed";
    return nullptr;
  }
  std::unique_ptr<SyscallCounter> c(new SyscallCounter);
  // The serial number gives each counter in this process its own folder.
  static int serial = 0;
  c->dir_ = std::filesystem::temp_directory_path() /
            ("syscalls-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(c->dir_);
  const std::string control = (c->dir_ / "control").string(), ack = (c->dir_ / "ack").string();
  if (mkfifo(control.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) {
    *why = std::string("mkfifo: ") + std::strerror(errno);
    return nullptr;
  }
  // Both ends held here for reading and writing, so that neither side's open waits for the other.
  c->control_fd_ = open(control.c_str(), O_RDWR | O_CLOEXEC);
  // Non-blocking, so that the draining loop in Command ends once the fifo is empty instead of
  // hanging.
  c->ack_fd_ = open(ack.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int err = open((c->dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (c->control_fd_ < 0 || c->ack_fd_ < 0 || err < 0) {
    *why = std::string("fifo: ") + std::strerror(errno);
    if (err >= 0) close(err);
    return nullptr;
  }
  // Started with counting off (-D -1); the control fifo turns it on and off.
  c->perf_ =
      Spawn({"perf", "stat", "-x,", "-D", "-1", "--control", "fifo:" + control + "," + ack, "-e",
             "raw_syscalls:sys_enter", "-p", std::to_string(pid), "-o", (c->dir_ / "out").string()},
            LoadCores(), err);
  // The child has its own copies of this descriptor as stdout and stderr.
  close(err);
  // Negative only when the fork failed. If perf could not be executed, the pid is still valid and
  // the first Command finds the child gone.
  if (c->perf_ < 0) {
    *why = "perf did not start";
    return nullptr;
  }
  return c;
}

SyscallCounter::~SyscallCounter() {
  // perf is stopped before its fifos are closed and its folder is deleted.
  if (perf_ > 0) Stop(perf_);
  if (control_fd_ >= 0) close(control_fd_);
  if (ack_fd_ >= 0) close(ack_fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SyscallCounter::Command(const char* cmd) {
  if (perf_ <= 0) return false;
  char buf[64];
  // Throws away an answer left over from an earlier command that timed out, which would otherwise
  // pass for the answer to this one.
  while (read(ack_fd_, buf, sizeof buf) > 0) {
  }
  const size_t len = std::strlen(cmd);
  if (write(control_fd_, cmd, len) != static_cast<ssize_t>(len)) return false;
  // perf answers "ack" once it has done the command; attaching to many threads takes a while.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  while (got.find("ack") == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd p{ack_fd_, POLLIN, 0};
    // Waiting in slices of 100 ms lets an early exit of perf be noticed without using up the full
    // 10 s.
    if (poll(&p, 1, 100) <= 0) {
      if (waitpid(perf_, nullptr, WNOHANG) == perf_) {
        // waitpid has reaped the child, so its pid may be reused and must not be signalled again.
        perf_ = -1;
        return false;
      }
      continue;
    }
    ssize_t n = read(ack_fd_, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got.find("ack") != std::string::npos;
}

bool SyscallCounter::Enable() { return Command("enable\n"); }
bool SyscallCounter::Disable() { return Command("disable\n"); }

std::optional<uint64_t> SyscallCounter::Finish() {
  if (perf_ <= 0) return std::nullopt;
  // perf prints its counts on SIGINT (not on SIGTERM).
  kill(perf_, SIGINT);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status;
  while (waitpid(perf_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= limit) {
      kill(perf_, SIGKILL);
      waitpid(perf_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  perf_ = -1;
  // "COUNT,,raw_syscalls:sys_enter,..." among comment lines; "<not counted>" when it could not.
  std::ifstream f(dir_ / "out");
  std::string line;
  while (std::getline(f, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
    // stoull stops at the first comma, so "1234,,raw_syscalls:sys_enter" yields 1234.
    return std::stoull(line);
  }
  return std::nullopt;
}

// Returns the child's pid, which the caller must reap, for instance with Stop, or -1 if the fork
// failed. A negative out_fd sends the output to /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, Cores cores, int out_fd) {
  // Everything the child needs is made before the fork: other threads may hold the heap's lock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The kernel ties this signal to the thread that forked, so a child started from a short-lived
  // thread is killed when that thread ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent ended before the line above
  PinTo(cores);
  int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
  // The copies made by dup2 do not carry close-on-exec, so they stay open in the new program even
  // if out_fd has that flag.
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  execvp(args[0], args.data());
  // Reached only if execvp failed; 127 is the shell's status for a command not found.
  _exit(127);
}

void Stop(pid_t pid) {
  // kill would take 0 as the caller's own process group and -1 as every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int status;
  // Both ways out of this loop reap the child, so no zombie remains.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The load averages over 1, 5 and 15 minutes, kept as text.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace pellmora::bench
