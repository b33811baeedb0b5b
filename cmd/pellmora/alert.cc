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

std::vector<std::string> LinuxAlertArgv(std::string_view text) {
  constexpr char kZenity[] = "/usr/bin/zenity";
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return {};
  if (::access(kZenity, X_OK) != 0) return {};
  // --no-markup keeps the text from being read as Pango markup; one argument with "=" keeps a
  // text starting with "-" from being read as an option.
  return {kZenity,
          "--error",
          "--no-markup",
          "--title=Pellmora",
          "--ok-label=关闭",
          "--timeout=30",
          "--text=" + std::string(text)};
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
