// SendQueue: outgoing datagram frames between the tasks that fragment and the one task that
// sends, bounded with a drop-oldest rule so that a pusher never waits.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_SEND_QUEUE_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_SEND_QUEUE_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/shared/wire/datagram.h"

namespace pellmora::wire {

namespace internal {
class WakeSignal;
}  // namespace internal

// A ring of frames with a fixed capacity (1024 on the relay, 512 on the client). Push, Clear and
// Dropped are thread-safe; exactly one task runs Run. The queue's lock is innermost: nothing
// else is locked while it is held.
// The default for SendQueue::Run's on_idle: nothing to do.
struct NoIdle {
  void operator()() const {}
};

class SendQueue {
 public:
  // ex runs the wake signal; Run must be awaited on an executor that may complete on ex.
  SendQueue(boost::asio::any_io_executor ex, size_t capacity);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues f; when the queue is full the oldest frame is released and counted as dropped.
  // Never blocks. Usable directly as the callback of EachFragment.
  void Push(FramePtr f);
  void operator()(FramePtr f) { Push(std::move(f)); }
  // Releases every queued frame.
  void Clear();
  // Frames dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Frames queued now.
  size_t Len() const;

  // Sends queued frames, oldest first, with sender(const Frame&) (a plain call, or one that
  // returns awaitable<void>), releasing each after the sender returns; the sender must not keep
  // the frame. Returns when ctx ends, clearing the queue on every way out; a frame taken after
  // ctx ended is released unsent. on_idle() runs each time the queue has been emptied by sends,
  // before the task waits (where a batching sender writes out what it gathered).
  template <typename Sender, typename OnIdle = NoIdle>
  boost::asio::awaitable<void> Run(base::Context ctx, Sender sender, OnIdle on_idle = {});

 private:
  struct ClearOnExit {
    SendQueue* q;
    ~ClearOnExit() { q->Clear(); }
  };

  FramePtr Take();
  // Waits for a Push (or one already signalled) or the end of ctx; false when ctx ended.
  boost::asio::awaitable<bool> Wait(const base::Context& ctx);
  boost::asio::awaitable<void> Yield();

  mutable std::mutex mu_;
  std::vector<FramePtr> ring_;
  size_t head_ = 0;
  size_t n_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<internal::WakeSignal> wake_;
};

template <typename Sender, typename OnIdle>
boost::asio::awaitable<void> SendQueue::Run(base::Context ctx, Sender sender, OnIdle on_idle) {
  ClearOnExit clear{this};
  // A sender that never suspends would hold the executor while frames keep coming; yield now
  // and then so other tasks on it run.
  constexpr int kYieldEvery = 64;
  int sent = 0;
  bool since_idle = false;
  for (;;) {
    if (FramePtr f = Take()) {
      if (ctx.Done()) co_return;
      if constexpr (std::is_same_v<std::invoke_result_t<Sender&, const Frame&>,
                                   boost::asio::awaitable<void>>) {
        co_await sender(static_cast<const Frame&>(*f));
      } else {
        sender(static_cast<const Frame&>(*f));
      }
      f.reset();
      since_idle = true;
      if (++sent % kYieldEvery == 0) co_await Yield();
      continue;
    }
    if (since_idle) {
      since_idle = false;
      on_idle();
    }
    if (!co_await Wait(ctx)) co_return;
  }
}

}  // namespace pellmora::wire

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_SEND_QUEUE_H_
