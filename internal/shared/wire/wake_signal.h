// A wake-up signal with room for one pending signal, for queues that one task drains. Internal to
// the package: included by .cc files only, so Asio's channel stays out of public headers.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_WAKE_SIGNAL_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_WAKE_SIGNAL_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "internal/base/asio_context.h"
#include "internal/base/context.h"

namespace pellmora::wire::internal {

class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor ex) : ch_(ex, 1) {}

  // Signals without waiting; a pending signal absorbs this one. Thread-safe.
  void Notify() { ch_.try_send(boost::system::error_code()); }

  // Waits for a signal (consuming it). False when ctx ended or the wait was cancelled. One task
  // waits at a time.
  boost::asio::awaitable<bool> Wait(const base::Context& ctx);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  // After ch_, so it goes first: a late cancellation then finds no handler naming the channel.
  base::ContextCancelCache cancel_;
};

}  // namespace pellmora::wire::internal

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_WAKE_SIGNAL_H_
