/*
 * Meters bytes against a bucket refilled lazily from the time between calls. Delay spends tokens,
 * books a bounded debt or refuses, all under one mutex.
 */
#include "internal/shared/wire/rate_limit.h"

#include <algorithm>

namespace pellmora::wire {

RateLimit::RateLimit(double bytes_per_second)
    : rate_(bytes_per_second > 0 ? bytes_per_second : 0),
      burst_(std::max(2 * rate_, kMinBurst)),
      tokens_(burst_) {}

std::chrono::nanoseconds RateLimit::Delay(size_t n, Clock::time_point now) {
  using std::chrono::nanoseconds;
  if (rate_ <= 0) return nanoseconds(0);
  std::lock_guard lock(mu_);
  if (has_last_ && now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + rate_ * elapsed);
  }
  // A now earlier than last_ neither refills nor moves last_ back, so no interval is credited
  // twice.
  if (!has_last_ || now > last_) last_ = now;
  has_last_ = true;
  const double remaining = tokens_ - static_cast<double>(n);
  if (remaining >= 0) {
    tokens_ = remaining;
    return nanoseconds(0);
  }
  const double wait_ns = -remaining / rate_ * 1e9;
  if (wait_ns <= static_cast<double>(nanoseconds(kMaxDebt).count())) {
    tokens_ = remaining;
    return nanoseconds(static_cast<int64_t>(wait_ns));
  }
  // A refusal leaves tokens_ uncharged, so a smaller request right after it can still pass.
  drops_.fetch_add(1, std::memory_order_relaxed);
  return nanoseconds(-1);
}

double RateLimit::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

}  // namespace pellmora::wire
