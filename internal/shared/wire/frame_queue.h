// FrameQueue: the relay session's inbox of received datagrams, bounded with a drop-oldest rule,
// between the task that receives QUIC datagrams and the task that writes to public peers.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_FRAME_QUEUE_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_FRAME_QUEUE_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pellmora::wire {

namespace internal {
class WakeSignal;
}  // namespace internal

// One producer and one consumer; every operation is thread-safe.
class FrameQueue {
 public:
  using Item = std::vector<uint8_t>;

  // ex runs the wake signal; capacity 4096 for the relay inbox.
  FrameQueue(boost::asio::any_io_executor ex, size_t capacity);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues item; when full the oldest is dropped and counted. Ignored (not counted) once closed.
  // Never blocks.
  void Push(Item item);
  // The oldest item, waiting while the queue is empty and open. nullopt once the queue is closed
  // and empty, or when the wait is cancelled through Asio.
  boost::asio::awaitable<std::optional<Item>> Pop();
  // Ends the queue: items already queued are still popped, then Pop reports the end.
  // Idempotent.
  void Close();
  // Items dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::vector<Item> items_;
  size_t head_ = 0;
  size_t n_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<internal::WakeSignal> wake_;
};

}  // namespace pellmora::wire

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_FRAME_QUEUE_H_
