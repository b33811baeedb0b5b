#include "internal/client/gamecopy/sign.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/client/gamecopy/fsutil.h"

extern char** environ;

namespace pellmora::gamecopy {
namespace {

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

base::Error RunTool(const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args, std::string* output) {
  if (auto err = ctx.Err()) return err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::PathErrorOf("pipe", program, errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::PathErrorOf("fork/exec", program, rc);
  }
  char buf[4096];
  for (;;) {
    if (ctx.Done()) {
      // Stop reading too: a helper the tool left behind may hold the pipe open.
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (output->size() < kMaxOutput) {
      output->append(buf, std::min<size_t>(r, kMaxOutput - output->size()));
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (auto err = ctx.Err()) return err;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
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
    if (err == ctx.Err()) return err;
    return base::Errorf("sign private app: %w: %s", err, std::string(TrimSpace(out)));
  }
  out.clear();
  err = RunTool(ctx, CodesignPath(), {"--verify", "--deep", "--strict", bundle}, &out);
  if (err) {
    if (err == ctx.Err()) return err;
    return base::Errorf("verify private app signature: %w: %s", err, std::string(TrimSpace(out)));
  }
  return {};
}

}  // namespace pellmora::gamecopy
