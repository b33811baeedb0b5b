#include "cmd/pellmora/signal_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace pellmora::cmd {

namespace {

// The write end of the active watch's pipe, read by the signal handler.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_old_int;
struct sigaction g_old_term;

constexpr char kStop = 0;

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = char(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(base::CancelFunc cancel) : cancel_(std::move(cancel)) {
  if (::pipe(pipe_) != 0) return;  // without a pipe the signals keep their default handling
  for (int fd : pipe_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A burst of signals must never block the handler; one pending byte is enough to cancel.
  ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
  g_signal_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  installed_ = true;
  thread_ = std::thread([this] {
    for (;;) {
      char b;
      const ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStop) return;
      cancel_();
    }
  });
}

SignalWatch::~SignalWatch() {
  if (!installed_) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  g_signal_fd.store(-1);
  const char stop = kStop;
  (void)!::write(pipe_[1], &stop, 1);
  thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace pellmora::cmd
