#include "internal/client/desktop/platform_glue.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/gfx/window.h"

extern char** environ;

namespace pellmora::desktop {
namespace {

bool Refused(unsigned char c) {
  return c == '"' || c == '\'' || c == '`' || c == ' ' || c < 0x20 || c == 0x7F;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Starts path with args and the standard input on the null device; returns its id.
base::Result<pid_t> Start(const char* path, const std::vector<std::string>& args,
                          posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path, actions, nullptr, argv.data(), environ);
  if (rc != 0) return base::PathErrorOf("start", path, rc);
  return pid;
}

}  // namespace

const base::Error ErrInvalidBrowserURL = base::NewError("invalid browser URL");

#ifdef __APPLE__
const char kBrowserProgram[] = "/usr/bin/open";
#else
const char kBrowserProgram[] = "/usr/bin/xdg-open";
#endif

base::Result<std::string> SafeBrowserURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return Refused(c); })) {
    return ErrInvalidBrowserURL;
  }
  auto u = boost::urls::parse_uri_reference(TrimSpace(text));
  if (!u) return ErrInvalidBrowserURL;
  boost::urls::url url(*u);
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if ((scheme != "https" && scheme != "http") || url.encoded_host().empty()) {
    return ErrInvalidBrowserURL;
  }
  url.normalize_scheme();
  return std::string(url.buffer());
}

base::Error PlatformOpenBrowser(std::string_view address) {
  base::Result<std::string> url = SafeBrowserURL(address);
  if (!url.ok()) return url.error();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  base::Result<pid_t> pid = Start(kBrowserProgram, {*url}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid.ok()) return pid.error();
  std::thread([p = *pid] {
    int status = 0;
    while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

#ifdef __APPLE__
base::Error PlatformCopy(gfx::Window&, std::string_view text) {
  if (text.size() > kClipboardMaxBytes) return base::Errorf("copy: text too long");
  int fds[2];
  if (pipe(fds) != 0) return base::Errorf("copy: %s", base::ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  base::Result<pid_t> pid = Start("/usr/bin/pbcopy", {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (!pid.ok()) {
    close(fds[1]);
    return pid.error();
  }
  // pbcopy reads all of its input before it ends; the limit covers a program that hangs after.
  ssize_t n = write(fds[1], text.data(), text.size());
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (true) {
    pid_t got = waitpid(*pid, &status, WNOHANG);
    if (got == *pid) break;
    if (got < 0 && errno != EINTR) return base::Errorf("copy: %s", base::ErrnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(*pid, SIGKILL);
      waitpid(*pid, &status, 0);
      return base::Errorf("copy: /usr/bin/pbcopy did not finish within 2 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (n != static_cast<ssize_t>(text.size())) return base::Errorf("copy: short write");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Errorf("copy: /usr/bin/pbcopy failed");
  }
  return {};
}
#else
base::Error PlatformCopy(gfx::Window& window, std::string_view text) {
  if (text.size() > kClipboardMaxBytes) return base::Errorf("copy: text too long");
  return window.SetClipboardText(text);
}
#endif

}  // namespace pellmora::desktop
