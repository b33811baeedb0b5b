// Delivers SIGINT and SIGTERM to a cancel function instead of ending the process.
#ifndef PELLMORA_CMD_PELLMORA_SIGNAL_WATCH_H_
#define PELLMORA_CMD_PELLMORA_SIGNAL_WATCH_H_

#include <thread>

#include "internal/base/context.h"

namespace pellmora::cmd {

// While it lives, SIGINT and SIGTERM call cancel (on the watch's own thread) and nothing else.
// Destruction stops the watch and restores the signals' previous handling. One watch per process
// at a time; create and destroy it on the same thread.
class SignalWatch {
 public:
  explicit SignalWatch(base::CancelFunc cancel);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  base::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  bool installed_ = false;
};

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_SIGNAL_WATCH_H_
