#include "bench/processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

Cores RelayCores() { return EightCores() ? Cores{0, 3} : Cores{}; }
Cores LoadCores() { return EightCores() ? Cores{4, 7} : Cores{}; }

bool PinTo(Cores cores) {
  if (cores.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = cores.first; c <= cores.last; c++) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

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

pid_t Spawn(const std::vector<std::string>& argv, Cores cores, int out_fd) {
  // Everything the child needs is made before the fork: other threads may hold the heap's lock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent ended before the line above
  PinTo(cores);
  int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  execvp(args[0], args.data());
  _exit(127);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int status;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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
