// Start-up helpers of a self-update: predecessor wait, leftover cleanup and relaunch.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/paths.h"
#include "internal/client/update/update.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

extern char** environ;

namespace pellmora::update {
namespace {

constexpr auto kProbeEvery = std::chrono::milliseconds(100);
constexpr auto kWaitLimit = std::chrono::seconds(20);

std::vector<std::string> OwnArguments() {
  std::vector<std::string> args;
#if defined(__APPLE__)
  int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#else
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
#endif
  return args;
}

bool HasWaitPrefix(const char* entry) {
  static constexpr std::string_view kPrefix = "PELLMORA_UPDATE_WAIT=";
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (entry[i] == '\0' || std::toupper(static_cast<unsigned char>(entry[i])) != kPrefix[i])
      return false;
  }
  return true;
}

}  // namespace

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool WaitForPredecessor(std::string_view value, std::chrono::milliseconds limit,
                        const std::function<bool(int)>& alive, const base::Context& ctx) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (value.empty() || value.front() == '-' || ec != std::errc() ||
      end != value.data() + value.size() || pid <= 0 || pid > INT32_MAX || pid == getpid())
    return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!(alive ? alive(static_cast<int>(pid)) : ProcessAlive(static_cast<int>(pid)))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.WaitFor(kProbeEvery)) return false;
  }
}

bool WaitFromEnvironment(const base::Context& ctx) {
  const char* v = std::getenv(kWaitEnv);
  if (v == nullptr) return true;
  std::string value(v);
  unsetenv(kWaitEnv);  // a later restart must not wait again
  return WaitForPredecessor(value, kWaitLimit, {}, ctx);
}

base::Error Relaunch(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!HasWaitPrefix(*e)) env.emplace_back(*e);
  }
  env.push_back(std::string(kWaitEnv) + "=" + std::to_string(getpid()));
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  argv.push_back(arg0.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The exec result comes back through a close-on-exec pipe: EOF means the program started.
  int report[2];
  if (pipe(report) != 0) return base::NewError("relaunch: " + std::string(strerror(errno)));
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  fcntl(report[1], F_SETFD, FD_CLOEXEC);
  // Two forks, so the new process is adopted by init and never left as our zombie.
  pid_t mid = fork();
  if (mid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return base::NewError("relaunch: " + std::string(strerror(e)));
  }
  if (mid == 0) {
    close(report[0]);
    pid_t child = fork();
    if (child != 0) _exit(child < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    }
    execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t w = write(report[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::NewError("relaunch " + path + ": fork failed");
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return base::NewError("fork/exec " + path + ": " + strerror(child_errno));
  return base::Error();
}

base::Error RelaunchSelf() {
  auto exe = base::ExecutablePath();
  if (!exe.ok()) return exe.error();
  return Relaunch(*exe, OwnArguments());
}

void Cleanup(const std::string& exe) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove(exe + ".old", ec);
  fs::remove(exe + ".new", ec);
  fs::path dir = fs::path(exe).parent_path();
  if (dir.empty()) dir = ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fnmatch(".pellmora-update-*.zip", name.c_str(), 0) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void CleanupExecutable() {
  auto exe = base::ExecutablePath();
  if (!exe.ok()) return;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  Cleanup(ec ? *exe : resolved.string());
}

}  // namespace pellmora::update
