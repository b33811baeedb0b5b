// RateLimit: the relay's per-session, per-direction token bucket in bytes.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_RATE_LIMIT_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_RATE_LIMIT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pellmora::wire {

// A token bucket of max(2 × rate, 65536) bytes that starts full and may run into a debt of at
// most 250 ms of traffic. A rate of 0 or less means no limit. Thread-safe.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // The largest debt, as time at the bucket's rate.
  static constexpr std::chrono::milliseconds kMaxDebt{250};
  static constexpr double kMinBurst = 65536;

  explicit RateLimit(double bytes_per_second);

  // Asks to send n bytes at now: 0 to send at once, a positive delay to sleep (outside every
  // lock) before sending, or a negative value to drop the datagram (counted in Dropped).
  std::chrono::nanoseconds Delay(size_t n, Clock::time_point now);

  // Bytes per second (0 for no limit).
  double Rate() const { return rate_; }
  double Burst() const { return burst_; }
  // Bytes available now (negative in debt); for reports and tests.
  double Tokens() const;
  // Refused requests.
  uint64_t Dropped() const { return drops_.load(std::memory_order_relaxed); }

 private:
  const double rate_;
  const double burst_;
  mutable std::mutex mu_;
  double tokens_;
  Clock::time_point last_{};
  bool has_last_ = false;
  std::atomic<uint64_t> drops_{0};
};

}  // namespace pellmora::wire

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_RATE_LIMIT_H_
