// LoopClock: the time that timed loops read and wait on, passed in so that a test can move it.
//
// A loop reads Now (steady time) for its periods and waits with WaitUntil; it stamps what it
// publishes with WallNow (the calendar time). The default clock follows the system's clocks; a
// manual one stands still until its owner advances it, moving both times together, so a test
// moves the loops on without sleeping and knows from Waiting when a loop is asleep.
#ifndef PELLMORA_INTERNAL_BASE_CLOCK_H_
#define PELLMORA_INTERNAL_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmora::base {

using WallClock = std::chrono::system_clock;

// Thread-safe.
class LoopClock {
 public:
  using Time = Clock::time_point;
  using WallTime = WallClock::time_point;

  // Follows the steady clock and the system's calendar clock.
  LoopClock() = default;
  // A manual clock standing at start, its calendar time at wall.
  static std::shared_ptr<LoopClock> Manual(Time start = Clock::now(),
                                           WallTime wall = WallClock::now());

  Time Now() const;
  // The calendar time: for a manual clock, wall plus the time it was advanced by.
  WallTime WallNow() const;
  // Moves a manual clock forward by d and wakes the waiters whose time came; ignored by the
  // default clock.
  void Advance(Clock::duration d);
  // Wakes every waiter to look at its condition again: call after changing what it reads.
  void Notify();

  // Blocks until the clock reaches until, ready() holds or ctx ends, whichever comes first. ready
  // (may be empty) is called under the clock's lock and must not block. True when ctx ended.
  bool WaitUntil(const Context& ctx, Time until, const std::function<bool()>& ready = {});
  // Blocks until d has passed on this clock or ctx ends; ctx's error when it ended first.
  Error Sleep(const Context& ctx, Clock::duration d);

  // A child of parent that also ends when the clock reaches t: the way a task on an I/O thread
  // waits for this clock (with WaitDone). Call the CancelFunc when done with it.
  std::pair<Context, CancelFunc> Until(const Context& parent, Time t);

  // Waiters blocked in WaitUntil or Sleep, in all and those waiting for exactly until: a test
  // knows a loop is asleep before it advances the clock.
  int Waiting() const;
  int Waiting(Time until) const;

 private:
  LoopClock(Time start, WallTime wall) : manual_(true), start_(start), wall_(wall), now_(start) {}

  const bool manual_ = false;
  const Time start_{};     // manual clocks only
  const WallTime wall_{};  // manual clocks only: the calendar time at start_
  mutable std::mutex mu_;
  std::condition_variable cv_;              // signalled under mu_
  Time now_{};                              // guarded by mu_; manual clocks only
  std::multiset<Time> waiting_;             // guarded by mu_; the deadline of each waiter
  std::multimap<Time, CancelFunc> alarms_;  // guarded by mu_; Until's, manual clocks only
};

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_CLOCK_H_
