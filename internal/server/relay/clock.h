// Time values of the relay's bookkeeping. Every table takes "now" from its caller so that tests
// can drive it with their own clock; the node's timed loops read and wait on a LoopClock.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace pellmora::relay {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The zero time means "never".
inline bool IsZero(Time t) { return t == Time{}; }

// The time of the node's timed loops (heartbeat, sweep of paused rooms). The default follows the
// steady clock; a manual one stands still until its owner advances it, so a test moves the loops
// on without sleeping. Thread-safe.
class LoopClock {
 public:
  // Follows Clock.
  LoopClock() = default;
  // A manual clock standing at start.
  static std::shared_ptr<LoopClock> Manual(Time start = Clock::now());

  Time Now() const;
  // Moves a manual clock forward by d and wakes the waiters whose time came; ignored by the
  // default clock.
  void Advance(Clock::duration d);
  // Wakes every waiter to look at its condition again: call after changing what it reads.
  void Notify();

  // Blocks until the clock reaches until, ready() holds or ctx ends, whichever comes first. ready
  // (may be empty) is called under the clock's lock and must not block. True when ctx ended.
  bool WaitUntil(const base::Context& ctx, Time until, const std::function<bool()>& ready = {});

  // A child of parent that also ends when the clock reaches t: the way a task on an I/O thread
  // waits for this clock (with base::WaitDone). Call the CancelFunc when done with it.
  std::pair<base::Context, base::CancelFunc> Until(const base::Context& parent, Time t);

  // Waiters blocked in WaitUntil, in all and those waiting for exactly until: a test knows a
  // loop is asleep before it advances the clock.
  int Waiting() const;
  int Waiting(Time until) const;

 private:
  explicit LoopClock(Time start) : manual_(true), now_(start) {}

  const bool manual_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;                    // signalled under mu_
  Time now_{};                                    // guarded by mu_; manual clocks only
  std::multiset<Time> waiting_;                   // guarded by mu_; the deadline of each waiter
  std::multimap<Time, base::CancelFunc> alarms_;  // guarded by mu_; Until's, manual clocks only
};

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_
