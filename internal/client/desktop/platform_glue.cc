/*
 * Passes web addresses to the system's opener program and text to the clipboard. An address goes
 * through SafeBrowserURL first, and PlatformOpenBrowser gives only the checked form to Start, as
 * one argument. On macOS PlatformCopy uses the same Start to feed a child through a pipe, then
 * waits for it; elsewhere the window takes the text. No state is kept between calls.
 */
#include "internal/client/desktop/platform_glue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/subprocess.h"
#include "internal/gfx/window.h"

namespace pellmora::desktop {
namespace {

// The unsigned parameter keeps bytes from 0x80 up out of the control range: 0xC3 is 195 here, but
// as a signed char it would be -61 and count as below 0x20.
bool Refused(unsigned char c) {
  return c == '"' || c == '\'' || c == '`' || c == ' ' || c < 0x20 || c == 0x7F;
}

// The casts matter because std::isspace is undefined for negative values other than EOF.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Starts path with args, this process's environment and stdin from stdin_fd (the null device when
// -1); the outputs stay this process's where it has them. Failures read "start <path>: <system
// text>".
base::Result<pid_t> Start(const char* path, const std::vector<std::string>& args, int stdin_fd,
                          bool detached) {
  base::SpawnOptions opts;
  opts.path = path;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = base::CurrentEnvironment();
  // F_GETFD fails on a closed descriptor, so an output this process lacks is not passed on.
  for (int out : {1, 2}) {
    if (fcntl(out, F_GETFD) >= 0) opts.fds.emplace_back(out, out);
  }
  if (stdin_fd >= 0) opts.fds.emplace_back(0, stdin_fd);
  opts.detached = detached;
  base::Result<pid_t> pid = base::Spawn(opts);
  if (pid.ok()) return pid;
  // Rebuilt so that the text names path and "start", keeping only the error number.
  if (const base::PathError* p = base::As<base::PathError>(pid.error())) {
    return base::PathErrorOf("start", path, p->err_no());
  }
  return pid.error();
}

}  // namespace

const base::Error ErrInvalidBrowserURL = base::NewError("invalid browser URL");

#ifdef __APPLE__
const char kBrowserProgram[] = "/usr/bin/open";
#else
const char kBrowserProgram[] = "/usr/bin/xdg-open";
#endif

base::Result<std::string> SafeBrowserURL(std::string_view text) {
  // Runs on the untrimmed text, so a trailing line feed is refused, not trimmed away.
  if (std::any_of(text.begin(), text.end(), [](char c) { return Refused(c); })) {
    return ErrInvalidBrowserURL;
  }
  // Relative references parse too; "/account" has an empty scheme and fails the test below.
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

// Success means the opener was started, not that a page was shown.
base::Error PlatformOpenBrowser(std::string_view address) {
  base::Result<std::string> url = SafeBrowserURL(address);
  if (!url.ok()) return url.error();
  // Detached: the opener is never ours to reap, and a browser it becomes may outlive us.
  base::Result<pid_t> pid = Start(kBrowserProgram, {*url}, -1, true);
  if (!pid.ok()) return pid.error();
  return {};
}

#ifdef __APPLE__
base::Error PlatformCopy(gfx::Window&, std::string_view text) {
  if (text.size() > kClipboardMaxBytes) return base::Errorf("copy: text too long");
  int fds[2];
  if (pipe(fds) != 0) return base::Errorf("copy: %s", base::ErrnoText(errno));
  base::Result<pid_t> pid = Start("/usr/bin/pbcopy", {}, fds[0], false);
  // With the read end held only by the child, writing after it has ended fails; a copy kept here
  // could let the write block on a full pipe.
  close(fds[0]);
  if (!pid.ok()) {
    close(fds[1]);
    return pid.error();
  }
  // pbcopy reads all of its input before it ends; the limit covers a program that hangs after.
  ssize_t n = write(fds[1], text.data(), text.size());
  // This is pbcopy's end of input. Left open, it would keep pbcopy waiting until the limit ran
  // out.
  close(fds[1]);
  int status = 0;
  if (!base::WaitExit(*pid, base::Clock::now() + std::chrono::seconds(2), &status)) {
    kill(*pid, SIGKILL);
    // SIGKILL cannot be ignored, so this unlimited wait ends, and it reaps the child.
    base::WaitExit(*pid, base::Clock::time_point::max(), &status);
    return base::Errorf("copy: /usr/bin/pbcopy did not finish within 2 s");
  }
  // Checked only after the wait, so a failed write still leaves no unreaped child.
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
