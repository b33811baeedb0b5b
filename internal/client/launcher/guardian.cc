// The guardian side of the owned process tree: started by the client with three pipes, it runs
// the game as the leader of a new process group and reclaims the whole group when told to stop,
// when the client disappears, or when the game root exits and leaves members behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/launcher/process.h"
#include "internal/client/launcher/tree.h"

namespace pellmora::launcher {

namespace {

constexpr int kConfigFd = 3;
constexpr int kCommandFd = 4;
constexpr int kStatusFd = 5;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int64_t kMaxGraceNs = 20'000'000'000;
constexpr int64_t kMaxForceNs = 5'000'000'000;

// Signals reach the supervision loop through this pipe; a full pipe drops them, which is harmless
// since every signal means the same stop.
int g_signal_write = -1;

void OnStopSignal(int) {
  int saved = errno;
  if (g_signal_write >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_write, &c, 1);
  }
  errno = saved;
}

// Installs the stop signals' handler and withdraws it on every way out.
class SignalWatch {
 public:
  SignalWatch() {
    if (MakePipe(&read_, &write_)) return;
    g_signal_write = write_.get();
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }
  ~SignalWatch() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    g_signal_write = -1;
  }
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_, write_;
};

// What the supervision loop waits for: command bytes (end of file counts as "S") and signals.
class Inputs {
 public:
  enum class Kind { kNone, kKill, kStop };

  Inputs(int command_fd, int signal_fd) : command_fd_(command_fd), signal_fd_(signal_fd) {}

  // Waits up to timeout for one input.
  Kind Next(std::chrono::milliseconds timeout) {
    if (pending_stop_) {
      pending_stop_ = false;
      return Kind::kStop;
    }
    pollfd fds[2] = {{command_eof_ ? -1 : command_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return Kind::kNone;
    if (fds[1].revents != 0) {
      char buf[16];
      while (::read(signal_fd_, buf, sizeof(buf)) > 0) {
      }
      return Kind::kStop;
    }
    if (fds[0].revents != 0) {
      char c = 0;
      ssize_t got = ::read(command_fd_, &c, 1);
      if (got == 1) return c == 'K' ? Kind::kKill : Kind::kStop;
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Kind::kNone;
      command_eof_ = true;  // end of file or a broken pipe: the client is gone
      return Kind::kStop;
    }
    return Kind::kNone;
  }

  // True when anything already waits on the command pipe (a byte or its end).
  bool CommandWaiting() {
    pollfd p{command_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  void QueueStop() { pending_stop_ = true; }

 private:
  int command_fd_;
  int signal_fd_;
  bool command_eof_ = false;
  bool pending_stop_ = false;
};

base::Error WriteStatus(const GuardianStatus& status) {
  return WriteAllBefore(kStatusFd, base::EncodeJson(status) + "\n",
                        base::Clock::now() + std::chrono::seconds(1));
}

// The program and argument vector that start desc's game. Linux cannot run the game's Mach-O
// executable itself; builds for it name a runner that is started with the executable's path as
// argv[0] and stands in for the game.
void GameCommand(const ProcessDescription& desc, std::string* path,
                 std::vector<std::string>* argv) {
  *path = desc.path;
  argv->clear();
  argv->push_back(desc.path);
  argv->insert(argv->end(), desc.args.begin(), desc.args.end());
#if !defined(__APPLE__) && defined(PELLMORA_MACHO_RUNNER)
  if (IsMachOExecutable(desc.path) && std::strlen(PELLMORA_MACHO_RUNNER) > 0) {
    *path = PELLMORA_MACHO_RUNNER;
  }
#endif
}

// Reaps the game root unless done already; kills the group first when the root was not reaped on
// the normal way out.
class RootGuard {
 public:
  explicit RootGuard(pid_t root) : root_(root) {}
  ~RootGuard() {
    if (reaped_) return;
    SignalGroup(root_, SIGKILL);
    ::kill(root_, SIGKILL);
    Reap();
  }
  // The root's exit code (-1 after a signal). A root that left its group still runs although the
  // group is empty; it is killed rather than waited for.
  int Reap() {
    reaped_ = true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(root_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      ::kill(root_, SIGKILL);
      while ((r = ::waitpid(root_, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    if (r != root_) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }
  void Abandon() { reaped_ = true; }

 private:
  pid_t root_;
  bool reaped_ = false;
};

}  // namespace

bool IsMachOExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char m[4] = {0, 0, 0, 0};
  ssize_t n = ::read(fd, m, 4);
  ::close(fd);
  if (n != 4) return false;
  uint32_t be = (uint32_t{m[0]} << 24) | (uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3];
  switch (be) {
    case 0xFEEDFACF:
    case 0xCFFAEDFE:
    case 0xCAFEBABE:
    case 0xCAFEBABF:
    case 0xBEBAFECA:
    case 0xBFBAFECA:
      return true;
    default:
      return false;
  }
}

base::Error RunGuardian() {
  IgnoreSigpipe();
  for (int fd : {kConfigFd, kCommandFd, kStatusFd}) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return base::NewError("guardian pipe is unavailable");
    }
  }
  UniqueFd config(kConfigFd), command(kCommandFd), status(kStatusFd);
  for (int fd : {kConfigFd, kCommandFd, kStatusFd}) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::NewError("guardian pipe is missing");
    if (!S_ISFIFO(st.st_mode)) return base::NewError("guardian requires inherited private pipes");
  }
  if (::getpgrp() != ::getpid()) {
    return base::NewError("guardian requires an isolated process session");
  }

  std::string text;
  if (ReadAllBefore(kConfigFd, kMaxDescriptionBytes, base::Clock::now() + std::chrono::seconds(5),
                    &text)) {
    return base::NewError("invalid guardian configuration");
  }
  config.Close();
  ProcessDescription desc;
  if (base::DecodeJson(text, &desc) || desc.path.empty() || desc.path[0] != '/' ||
      desc.dir.empty() || desc.dir[0] != '/' || desc.grace_ns < 1 || desc.grace_ns > kMaxGraceNs ||
      desc.force_ns < 1 || desc.force_ns > kMaxForceNs) {
    return base::NewError("invalid guardian process policy");
  }

  if (WriteStatus({.kind = "ready"})) return base::NewError("guardian parent is unavailable");
  {
    char ack = 0;
    bool got = WaitReadable(kCommandFd, base::Clock::now() + std::chrono::seconds(5)) &&
               ::read(kCommandFd, &ack, 1) == 1;
    if (!got || ack != 'A') return base::NewError("guardian startup was not acknowledged");
  }

  SignalWatch signals;
  Inputs inputs(kCommandFd, signals.fd());
  if (inputs.CommandWaiting()) return base::NewError("guardian parent ended before startup");

  base::SpawnOptions opts;
  GameCommand(desc, &opts.path, &opts.argv);
  opts.env = desc.env;
  opts.dir = desc.dir;
  opts.new_group = true;
  base::Result<pid_t> started = base::Spawn(opts);
  if (!started.ok()) return base::NewError("guardian could not start owned game");
  const pid_t root = *started;
  RootGuard guard(root);

  if (WriteStatus({.kind = "started", .pid = root})) inputs.QueueStop();

  std::optional<base::Clock::time_point> deadline;
  const auto grace = std::chrono::nanoseconds(desc.grace_ns);
  const auto force = std::chrono::nanoseconds(desc.force_ns);
  auto begin_stop = [&] {
    if (deadline) return;
    SignalGroup(root, SIGTERM);
    deadline = base::Clock::now() + grace;
  };
  bool forced = false;
  bool cleanup_failed = false;
  for (;;) {
    // A live root answers both questions of this poll (the group is not empty and the root is
    // in it) from its own entry; only without it is the whole table read.
    if (!IsLiveGroupMember(root, root)) {
      base::Result<std::set<int>> members = ProcessGroupPIDs(root);
      if (members.ok() && members->empty()) break;
      if (!members.ok() || !members->contains(root)) begin_stop();
    }

    switch (inputs.Next(kPoll)) {
      case Inputs::Kind::kKill:
        deadline = base::Clock::now();
        break;
      case Inputs::Kind::kStop:
        begin_stop();
        break;
      case Inputs::Kind::kNone:
        break;
    }

    if (deadline && base::Clock::now() >= *deadline) {
      int err = SignalGroup(root, SIGKILL);
      bool kill_failed = err != 0 && err != ESRCH;
      auto kill_time = base::Clock::now();
      for (;;) {
        base::Result<std::set<int>> left = ProcessGroupPIDs(root);
        if (left.ok() && left->empty()) {
          cleanup_failed = kill_failed;
          break;
        }
        if (base::Clock::now() >= kill_time + force) {
          cleanup_failed = true;
          break;
        }
        std::this_thread::sleep_for(kPoll);
      }
      forced = true;
      break;
    }
  }

  int exit_code = 0;
  if (cleanup_failed) {
    SignalGroup(root, SIGKILL);
    guard.Abandon();
  } else {
    exit_code = guard.Reap();
  }
  (void)WriteStatus({.kind = "finished",
                     .exit_code = exit_code,
                     .forced = forced,
                     .cleanup_failed = cleanup_failed});
  if (cleanup_failed) return base::ErrDeadlineExceeded;
  return base::Error();
}

GuardianOutcome RunGuardianIfRequested(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || std::strcmp(argv[1], kGuardianFlag) != 0) return {};
  if (argc != 2) return {true, base::NewError("invalid guardian invocation")};
  try {
    return {true, RunGuardian()};
  } catch (...) {
    return {true, base::NewError("private guardian failed")};
  }
}

}  // namespace pellmora::launcher
