#include "cmd/pellmora/alert.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/subprocess.h"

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
  base::SpawnOptions opts;
  opts.path = argv[0];
  opts.argv = argv;
  opts.env = base::CurrentEnvironment();
  base::Result<pid_t> pid = base::Spawn(opts);
  if (!pid.ok()) return false;
  int status = 0;
  if (base::WaitExit(*pid, base::Clock::now() + limit, &status)) return true;
  ::kill(*pid, SIGKILL);
  base::WaitExit(*pid, base::Clock::now() + grace, &status);
  return false;
}

}  // namespace pellmora::cmd
