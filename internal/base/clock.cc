/*
 * Serves time straight from the system's clocks or, in manual mode, from now_, which only Advance
 * moves. Waiters block on cv_ and look again when Advance, Notify or their context's end signals
 * it, while Until files cancel functions in alarms_ for Advance to call. Both Advance and Until
 * release mu_ before they end a context.
 */
#include "internal/base/clock.h"

#include <vector>

namespace pellmora::base {

std::shared_ptr<LoopClock> LoopClock::Manual(Time start, WallTime wall) {
  return std::shared_ptr<LoopClock>(new LoopClock(start, wall));
}

LoopClock::Time LoopClock::Now() const {
  if (!manual_) return Clock::now();
  std::lock_guard lock(mu_);
  return now_;
}

LoopClock::WallTime LoopClock::WallNow() const {
  if (!manual_) return WallClock::now();
  std::lock_guard lock(mu_);
  return wall_ + std::chrono::duration_cast<WallClock::duration>(now_ - start_);
}

void LoopClock::Advance(Clock::duration d) {
  if (!manual_) return;
  std::vector<CancelFunc> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // Alarms are sorted by time, so the scan stops at the first one still ahead: with alarms at 1
    // s and 3 s, advancing to 2 s takes only the first.
    for (auto it = alarms_.begin(); it != alarms_.end() && it->first <= now_;) {
      due.push_back(std::move(it->second));
      it = alarms_.erase(it);
    }
    cv_.notify_all();
  }
  // Outside the lock: ending a context runs its callbacks.
  for (auto& end : due) end();
}

std::pair<Context, CancelFunc> LoopClock::Until(const Context& parent, Time t) {
  if (!manual_) return WithDeadline(parent, t);
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    // Tested under the lock Advance takes, so the clock cannot pass t between this check and the
    // insertion.
    if (now_ < t) {
      alarms_.emplace(t, cancel);
      return {ctx, cancel};
    }
  }
  cancel();
  return {ctx, cancel};
}

void LoopClock::Notify() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool LoopClock::WaitUntil(const Context& ctx, Time until, const std::function<bool()>& ready) {
  // Registered before the lock is taken: an ended context runs the callback at once.
  auto reg = ctx.OnDone([this] { Notify(); });
  // Declared after reg so that it unlocks first: reg's destructor may wait for a callback on
  // another thread that needs mu_.
  std::unique_lock lock(mu_);
  auto wake = [&] { return ctx.Done() || (ready && ready()) || (manual_ && now_ >= until); };
  auto it = waiting_.insert(until);
  if (manual_) {
    cv_.wait(lock, wake);
  } else {
    cv_.wait_until(lock, until, wake);
  }
  waiting_.erase(it);
  return ctx.Done();
}

Error LoopClock::Sleep(const Context& ctx, Clock::duration d) {
  if (WaitUntil(ctx, Now() + d)) return ctx.Err();
  return {};
}

int LoopClock::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

int LoopClock::Waiting(Time until) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.count(until));
}

}  // namespace pellmora::base
