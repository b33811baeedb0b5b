// Start-up helpers of a self-update: predecessor wait, leftover cleanup and relaunch.
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/subprocess.h"
#include "internal/client/update/update.h"

namespace pellmora::update {
namespace {

constexpr auto kProbeEvery = std::chrono::milliseconds(100);
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Returns the arguments without the program name. In /proc/self/cmdline a NUL ends each argument,
// so "client\0-x\0\0" yields "-x" and an empty string; a file that cannot be read yields an empty
// list.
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

// Ignores the case of the entry's name, so "pellmora_update_wait=12" matches too. Stopping at the
// NUL keeps a short entry from being read past its end.
bool HasWaitPrefix(const char* entry) {
  static constexpr std::string_view kPrefix = "PELLMORA_UPDATE_WAIT=";
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (entry[i] == '\0' || std::toupper(static_cast<unsigned char>(entry[i])) != kPrefix[i])
      return false;
  }
  return true;
}

}  // namespace

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled. Zero and negative pids are refused because kill would address process groups.
bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

// True means there is nothing left to wait for, which includes a malformed value; false means the
// limit passed or ctx ended first.
bool WaitForPredecessor(std::string_view value, std::chrono::milliseconds limit,
                        const std::function<bool(int)>& alive, const base::Context& ctx) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // The whole text must be a number, so "12x" is rejected. Our own pid counts as no predecessor,
  // since waiting for ourselves would last the full limit.
  if (value.empty() || value.front() == '-' || ec != std::errc() ||
      end != value.data() + value.size() || pid <= 0 || pid > INT32_MAX || pid == getpid())
    return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Probing before the deadline test gives even a zero limit one look at the process.
    if (!(alive ? alive(static_cast<int>(pid)) : ProcessAlive(static_cast<int>(pid)))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.WaitFor(kProbeEvery)) return false;
  }
}

bool WaitFromEnvironment(const base::Context& ctx) {
  const char* v = std::getenv(kWaitEnv);
  if (v == nullptr) return true;
  // Copied first because unsetenv may invalidate the pointer from getenv.
  std::string value(v);
  unsetenv(kWaitEnv);  // a later restart must not wait again
  return WaitForPredecessor(value, kWaitLimit, {}, ctx);
}

base::Error Relaunch(const std::string& path, const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.path = path;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = base::CurrentEnvironment();
  // Drops an inherited wait entry so that the one added next, with our pid, is not competing with
  // a stale one.
  std::erase_if(opts.env, [](const std::string& e) { return HasWaitPrefix(e.c_str()); });
  opts.env.push_back(std::string(kWaitEnv) + "=" + std::to_string(getpid()));
  // Detached, so the new client outlives this one and is never left as our zombie.
  opts.detached = true;
  base::Result<pid_t> started = base::Spawn(opts);
  if (started.ok()) return base::Error();
  if (const base::PathError* p = base::As<base::PathError>(started.error())) {
    return base::NewError("fork/exec " + path + ": " + strerror(p->err_no()));
  }
  return base::Errorf("relaunch: %w", started.error());
}

base::Error RelaunchSelf() {
  auto exe = base::ExecutablePath();
  if (!exe.ok()) return exe.error();
  return Relaunch(*exe, OwnArguments());
}

// Best effort: errors are swallowed, as a missing leftover is the normal case.
void Cleanup(const std::string& exe) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove(exe + ".old", ec);
  fs::remove(exe + ".new", ec);
  fs::path dir = fs::path(exe).parent_path();
  // A bare file name has no parent path; its directory is the current one.
  if (dir.empty()) dir = ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fnmatch(".pellmora-update-*.zip", name.c_str(), 0) == 0) {
      // A separate code, so one failed removal does not end the loop, which stops on ec.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Resolves symbolic links so the search runs beside the real executable; if that fails, the
// unresolved path is used.
void CleanupExecutable() {
  auto exe = base::ExecutablePath();
  if (!exe.ok()) return;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  Cleanup(ec ? *exe : resolved.string());
}

}  // namespace pellmora::update
