/*
 * A fixed ring of slots guarded by one mutex: head_ marks the oldest item and n_ counts the filled
 * ones. Push and Close change that state under the lock, then notify the wake signal on which an
 * empty Pop waits.
 */
#include "internal/shared/wire/frame_queue.h"

#include "internal/shared/wire/wake_signal.h"

namespace pellmora::wire {

FrameQueue::FrameQueue(boost::asio::any_io_executor ex, size_t capacity)
    : items_(capacity == 0 ? 1 : capacity), wake_(std::make_unique<internal::WakeSignal>(ex)) {}

FrameQueue::~FrameQueue() = default;

void FrameQueue::Push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (n_ == items_.size()) {
      items_[head_] = Item();
      head_ = (head_ + 1) % items_.size();
      --n_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    // The first free slot, wrapping at the end: with 4 slots, head_ 3 and n_ 2 it is slot 1.
    items_[(head_ + n_) % items_.size()] = std::move(item);
    ++n_;
  }
  wake_->Notify();
}

boost::asio::awaitable<std::optional<FrameQueue::Item>> FrameQueue::Pop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (n_ > 0) {
        Item item = std::move(items_[head_]);
        items_[head_] = Item();
        head_ = (head_ + 1) % items_.size();
        --n_;
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
    // Waits with the mutex released, so Push can get in, then loops to check the state again.
    if (!co_await wake_->Wait(base::Context::Background())) co_return std::nullopt;
  }
}

void FrameQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_->Notify();
}

size_t FrameQueue::Len() const {
  std::lock_guard lock(mu_);
  return n_;
}

}  // namespace pellmora::wire
