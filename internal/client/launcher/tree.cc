/*
 * Starts a guardian process over three pipes and returns an object that controls the game tree the
 * guardian owns. The start is a handshake: description out, "ready" in, "A" out, "started" with
 * the game's pid in. From then on a reader thread waits for "finished", reaps the guardian and
 * publishes the outcome under done_mu_. Stop sends command bytes and waits a bounded time for that
 * outcome, reporting cleanup alone; Wait has no time limit and adds the exit error.
 */
#include "internal/client/launcher/tree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/client/launcher/process.h"
#include "internal/client/launcher/status_reader.h"

namespace pellmora::launcher {

const base::Error ErrForcedCleanup =
    base::NewError("本次游戏未在限定时间内退出，已强制清理；未保存的进度可能丢失。");

namespace {

const base::Error ErrGroupNotConfirmed =
    base::NewError("guardian did not confirm that its owned process group is empty");
const base::Error ErrGuardianExited =
    base::NewError("private process guardian exited unexpectedly");

std::string& GuardianExecutableOverride() {
  static std::string path;
  return path;
}

// Returns the raw wait status, to be read with WIFEXITED and the like. A failed waitpid yields 0,
// which reads as an exit with status 0.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

class UnixTree final : public OwnedTree {
 public:
  UnixTree(pid_t guardian, UniqueFd control, std::unique_ptr<StatusReader> status, int pid,
           const ProcessDescription& desc, base::Logger logger)
      : guardian_(guardian),
        control_(std::move(control)),
        status_(std::move(status)),
        pid_(pid),
        grace_(std::chrono::nanoseconds(desc.grace_ns)),
        force_(std::chrono::nanoseconds(desc.force_ns)),
        logger_(std::move(logger)) {
    reader_ = std::thread([this] { Run(); });
  }

  ~UnixTree() override {
    // Without a stop, closing the command end makes the guardian stop the game by itself.
    CloseControl();
    // Run uses this object's members, so it must end first; this blocks until the guardian has
    // ended and been reaped.
    if (reader_.joinable()) reader_.join();
  }

  int PID() const override { return pid_; }

  base::Result<std::set<int>> PIDs() const override {
    // After the end the kernel may give the id to an unrelated group, so it is no longer looked
    // up.
    if (IsDone()) return std::set<int>();
    return ProcessGroupPIDs(pid_);
  }

  // With a grace of 10 s and a force of 5 s this waits up to 10.25 s after 'S', then up to 6 s
  // after 'K'; each write may add 250 ms. Repeated calls send 'S' once, but each waits anew.
  base::Error Stop() override {
    std::call_once(stop_once_, [this] { Command('S'); });
    if (WaitDoneFor(grace_ + std::chrono::milliseconds(250))) return cleanup_err_;
    Command('K');
    if (WaitDoneFor(force_ + std::chrono::seconds(1))) return cleanup_err_;
    CloseControl();
    return base::NewError("private process guardian cleanup exceeded its deadline");
  }

  base::Error Wait() override {
    std::unique_lock<std::mutex> lock(done_mu_);
    done_cv_.wait(lock, [this] { return done_; });
    return wait_err_;
  }

 private:
  void Run() {
    GuardianStatus finished;
    bool got_finished = false;
    for (;;) {
      base::Result<GuardianStatus> rec = status_->Next(Deadline::max());
      if (!rec.ok()) break;
      if (rec->kind == "finished") {
        finished = *rec;
        got_finished = true;
        break;
      }
    }
    int status = Reap(guardian_);

    base::Error cleanup;
    // Without a finished record nothing vouches for the group, so a lost guardian counts as a
    // failed cleanup even if it exited with 0.
    if (!got_finished || finished.cleanup_failed) {
      cleanup = ErrGroupNotConfirmed;
    } else if (finished.forced) {
      cleanup = ErrForcedCleanup;
      logger_.Warn(
          "normal save grace expired; the owned game process group was forcibly reclaimed");
    }
    base::Error exit_err;
    // With cleanup confirmed, an unforced exit code of 3 makes Wait fail while Stop returns no
    // error; after a forced end only the cleanup error is reported.
    if (got_finished && finished.exit_code != 0 && !finished.forced) {
      exit_err = base::Errorf("owned game root exited with status %d", finished.exit_code);
    } else if (!got_finished &&
               (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))) {
      exit_err = ErrGuardianExited;
    }
    status_.reset();
    CloseControl();

    std::lock_guard<std::mutex> lock(done_mu_);
    wait_err_ = base::Join(exit_err, cleanup);
    cleanup_err_ = cleanup;
    done_ = true;
    done_cv_.notify_all();
  }

  // Writes one command byte; failures are ignored (after the end is closed nothing is sent).
  void Command(char c) {
    // Held during the write so that CloseControl cannot close the descriptor, and its number be
    // reused, in between.
    std::lock_guard<std::mutex> lock(mu_);
    if (!control_.valid()) return;
    (void)WriteAllBefore(control_.get(), std::string_view(&c, 1),
                         base::Clock::now() + std::chrono::milliseconds(250));
  }

  void CloseControl() {
    std::lock_guard<std::mutex> lock(mu_);
    control_.Close();
  }

  bool IsDone() const {
    std::lock_guard<std::mutex> lock(done_mu_);
    return done_;
  }

  bool WaitDoneFor(base::Clock::duration d) {
    std::unique_lock<std::mutex> lock(done_mu_);
    return done_cv_.wait_for(lock, d, [this] { return done_; });
  }

  const pid_t guardian_;
  std::mutex mu_;  // guards control_
  UniqueFd control_;
  std::unique_ptr<StatusReader> status_;  // status reader thread only
  const int pid_;
  const base::Clock::duration grace_;
  const base::Clock::duration force_;
  base::Logger logger_;
  std::once_flag stop_once_;

  mutable std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  base::Error wait_err_;
  base::Error cleanup_err_;
  std::thread reader_;
};

}  // namespace

void SetGuardianExecutableForTesting(std::string path) {
  GuardianExecutableOverride() = std::move(path);
}

base::Result<std::unique_ptr<OwnedTree>> StartProcessTree(const base::Logger& logger,
                                                          const ProcessDescription& desc) {
  std::string exe = GuardianExecutableOverride();
  if (exe.empty()) {
    base::Result<std::string> own = OwnExecutable();
    if (!own.ok()) return own.error();
    exe = *own;
  }
  // Comes before the first write: a guardian that dies early must cause a write error here, not a
  // SIGPIPE that ends this process.
  IgnoreSigpipe();
  std::string config = base::EncodeJson(desc);
  if (config.size() > kMaxDescriptionBytes) {
    return base::NewError("owned-process configuration exceeds its limit");
  }

  UniqueFd config_r, config_w, command_r, command_w, status_r, status_w;
  if (base::Error e = MakePipe(&config_r, &config_w)) return e;
  if (base::Error e = MakePipe(&command_r, &command_w)) return e;
  if (base::Error e = MakePipe(&status_r, &status_w)) return e;

  base::SpawnOptions opts;
  opts.path = exe;
  opts.argv = {exe, kGuardianFlag};
  opts.env = base::CurrentEnvironment();
  opts.fds = {{3, config_r.get()}, {4, command_r.get()}, {5, status_w.get()}};
  opts.new_session = true;
  base::Result<pid_t> guardian = base::Spawn(opts);
  // The parent's copies must go: with status_w open here, the guardian's death would not show as
  // end of file, and Run would wait forever.
  config_r.Close();
  command_r.Close();
  status_w.Close();
  if (!guardian.ok()) return base::NewError("could not start the private process guardian");

  // One deadline covers both the ready and the started record, 8 s in all.
  Deadline status_deadline = base::Clock::now() + std::chrono::seconds(8);
  base::Error write_err =
      WriteAllBefore(config_w.get(), config, base::Clock::now() + std::chrono::seconds(5));
  config_w.Close();

  auto reader = std::make_unique<StatusReader>(std::move(status_r));
  base::Result<GuardianStatus> ready = reader->Next(status_deadline);
  if (write_err || !ready.ok() || ready->kind != "ready") {
    command_w.Close();
    reader.reset();
    ::kill(*guardian, SIGKILL);
    Reap(*guardian);
    return base::NewError("private process guardian did not become ready");
  }

  base::Error ack_err =
      WriteAllBefore(command_w.get(), "A", base::Clock::now() + std::chrono::seconds(1));
  base::Result<GuardianStatus> started = reader->Next(status_deadline);
  // ProcessGroupPIDs refuses a group id of 1 or less, and the pid is cast to int below.
  if (ack_err || !started.ok() || started->kind != "started" || started->pid <= 1 ||
      started->pid > INT32_MAX) {
    // The guardian sees the end of its command pipe and stops whatever it started.
    command_w.Close();
    reader.reset();
    // No SIGKILL here, unlike above: the guardian must stay alive to stop the game, so this waits
    // until it has ended.
    Reap(*guardian);
    return base::NewError("private process guardian did not confirm startup");
  }
  // The same reader is passed on, since its buffer may already hold bytes that followed the
  // started record.
  return std::unique_ptr<OwnedTree>(new UnixTree(*guardian, std::move(command_w), std::move(reader),
                                                 static_cast<int>(started->pid), desc, logger));
}

}  // namespace pellmora::launcher
