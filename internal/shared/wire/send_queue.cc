/*
 * Keeps frames in a fixed ring behind a mutex and parks the draining task on a one-slot channel.
 * Push fills the ring and notifies, Take empties it from the oldest end. The drain loop goes back
 * to Take after each wake, so a leftover signal costs only one empty look.
 */
#include "internal/shared/wire/send_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/asio_context.h"
#include "internal/shared/wire/wake_signal.h"

namespace pellmora::wire {

namespace asio = boost::asio;

namespace internal {

asio::awaitable<bool> WakeSignal::Wait(const base::Context& ctx) {
  if (ctx.Done()) co_return false;
  auto& cancel = cancel_.For(ctx, co_await asio::this_coro::executor);
  auto [ec] = co_await ch_.async_receive(cancel.Bind(asio::as_tuple(asio::use_awaitable)));
  // A signal that arrives as ctx ends still counts as the end.
  co_return !ec && !ctx.Done();
}

}  // namespace internal

// A capacity of 0 becomes 1, since the index arithmetic takes remainders by the ring's size.
SendQueue::SendQueue(asio::any_io_executor ex, size_t capacity)
    : ring_(capacity == 0 ? 1 : capacity), wake_(std::make_unique<internal::WakeSignal>(ex)) {}

SendQueue::~SendQueue() { Clear(); }

void SendQueue::Push(FramePtr f) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    was_empty = n_ == 0;
    if (n_ == ring_.size()) {
      ring_[head_].reset();
      head_ = (head_ + 1) % ring_.size();
      --n_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    // With 4 slots, head_ 3 and n_ 2, the frame lands in slot (3 + 2) % 4 = 1.
    ring_[(head_ + n_) % ring_.size()] = std::move(f);
    ++n_;
  }
  // The runner waits only after finding the queue empty, so only the push that ends the
  // emptiness needs to wake it.
  if (was_empty) wake_->Notify();
}

FramePtr SendQueue::Take() {
  std::lock_guard lock(mu_);
  if (n_ == 0) return nullptr;
  FramePtr f = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --n_;
  return f;
}

void SendQueue::Clear() {
  while (FramePtr f = Take()) {
  }
}

size_t SendQueue::Len() const {
  std::lock_guard lock(mu_);
  return n_;
}

asio::awaitable<bool> SendQueue::Wait(const base::Context& ctx) { return wake_->Wait(ctx); }

asio::awaitable<void> SendQueue::Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace pellmora::wire
