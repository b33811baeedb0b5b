#include "cmd/pellmora/alert.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace pellmora::cmd {

const char kMacAlertScript[] =
    "on run argv\n"
    "display alert \"Pellmora\" message (item 1 of argv) as critical buttons {\"关闭\"} default "
    "button \"关闭\" giving up after 30\n"
    "end run";

std::vector<std::string> MacAlertArgv(std::string_view text) {
  return {"/usr/bin/osascript", "-e", kMacAlertScript, std::string(text)};
}

namespace {

// Whether the locale that a child inherits reads text as UTF-8.
bool Utf8Locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string s(v);
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
  }
  return false;
}

}  // namespace

std::vector<std::string> LinuxAlertArgv(std::string_view text) {
  constexpr char kZenity[] = "/usr/bin/zenity";
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return {};
  if (::access(kZenity, X_OK) != 0) return {};
  std::vector<std::string> argv;
  // zenity reads its arguments in the locale's character set and refuses the Chinese texts
  // under a locale that is not UTF-8 (or none at all), so no alert would show.
  if (!Utf8Locale()) argv = {"/usr/bin/env", "LC_ALL=C.UTF-8"};
  // --no-markup keeps the text from being read as Pango markup; one argument with "=" keeps a
  // text starting with "-" from being read as an option.
  argv.insert(argv.end(), {kZenity, "--error", "--no-markup", "--title=Pellmora", "--ok-label=关闭",
                           "--timeout=30", "--text=" + std::string(text)});
  return argv;
}

std::vector<std::string> AlertArgv(std::string_view text) {
#if defined(__APPLE__)
  return MacAlertArgv(text);
#else
  return LinuxAlertArgv(text);
#endif
}

bool RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
             std::chrono::milliseconds grace) {
  if (argv.empty()) return false;
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  using Clock = std::chrono::steady_clock;
  auto wait_until = [pid](Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  if (wait_until(Clock::now() + limit)) return true;
  ::kill(pid, SIGKILL);
  wait_until(Clock::now() + grace);
  return false;
}

}  // namespace pellmora::cmd
