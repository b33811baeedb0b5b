/*
 * Runs an external program with its output captured, and uses that to sign an app bundle and then
 * verify it. RunTool joins the child's two output streams in one pipe, reads until end of file or
 * the context's end, then reaps the child and turns its status into an error. SignMac calls it
 * twice and adds the captured text to a failure.
 */
#include "internal/client/gamecopy/sign.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/subprocess.h"
#include "internal/client/gamecopy/fsutil.h"

namespace pellmora::gamecopy {
namespace {

// Output past 65,536 bytes is still read but dropped, so a talkative tool does not block on a full
// pipe.
constexpr size_t kMaxOutput = 64 << 10;

}  // namespace

const std::string& CodesignPath() {
#if defined(__APPLE__)
  static const std::string kPath = "/usr/bin/codesign";
#else
  static const std::string kPath = PELLMORA_CODESIGN_PATH;
#endif
  return kPath;
}

// Appends to output without clearing it, and text already there counts toward the cap.
base::Error RunTool(const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args, std::string* output) {
  if (auto err = ctx.Err()) return err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::PathErrorOf("pipe", program, errno);
  base::SpawnOptions opts;
  opts.path = program;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = base::CurrentEnvironment();
  // One write end serves both streams, which keeps their lines in the order written.
  opts.fds = {{1, fds[1]}, {2, fds[1]}};
  base::Result<pid_t> started = base::Spawn(opts);
  ::close(fds[1]);
  // The parent's write end is already closed here; left open, it would keep read from ever
  // reporting end of file.
  if (!started.ok()) {
    ::close(fds[0]);
    return started.error();
  }
  const pid_t pid = *started;
  char buf[4096];
  for (;;) {
    if (ctx.Done()) {
      // Stop reading too: a helper the tool left behind may hold the pipe open.
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    // The 50 ms limit brings the loop back to the context check even while the tool is silent.
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (output->size() < kMaxOutput) {
      // With 65,000 bytes held and 4,096 read, only 536 are kept.
      output->append(buf, std::min<size_t>(r, kMaxOutput - output->size()));
    }
  }
  ::close(fds[0]);
  int status = 0;
  base::WaitExit(pid, base::Clock::time_point::max(), &status);
  // Comes before the status, or a cancelled run would be reported as "signal: killed".
  if (auto err = ctx.Err()) return err;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return base::Errorf("signal: %s", name);
  }
  return base::NewError("tool ended abnormally");
}

base::Error SignMac(const base::Context& ctx, const std::string& bundle) {
  std::string out;
  base::Error err = RunTool(ctx, CodesignPath(),
                            {"--force", "--sign", "-", "--timestamp=none",
                             "--preserve-metadata=identifier,entitlements,flags", bundle},
                            &out);
  if (err) {
    // The context's error is passed on unwrapped, so callers can compare it directly.
    if (err == ctx.Err()) return err;
    return base::Errorf("sign private app: %w: %s", err, std::string(TrimSpace(out)));
  }
  // Keeps the signing output out of a verification failure's message.
  out.clear();
  err = RunTool(ctx, CodesignPath(), {"--verify", "--deep", "--strict", bundle}, &out);
  if (err) {
    if (err == ctx.Err()) return err;
    return base::Errorf("verify private app signature: %w: %s", err, std::string(TrimSpace(out)));
  }
  return {};
}

}  // namespace pellmora::gamecopy
