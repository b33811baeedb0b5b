// A clock for tests: time moves only when the test advances it, and the test can wait until a
// given number of sleepers are waiting on it.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_FAKE_CLOCK_H_
#define PELLMORA_INTERNAL_CLIENT_APP_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/client/app/clock.h"

namespace pellmora::app::testutil {

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::hours(24 * 365 * 56))) : now_(start) {}

  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  base::Error Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    // Registered before taking the lock: an ended ctx runs the callback right here.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const Time until = now_ + std::chrono::duration_cast<Time::duration>(d);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    --sleepers_;
    lock.unlock();
    reg.Reset();
    if (Time(Now()) < until) return ctx.Err();
    return {};
  }

  // Moves time forward and wakes the sleepers whose time has come.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
    cv_.notify_all();
  }

  // Blocks until at least n sleepers wait, or limit passes; returns whether they do.
  bool AwaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
  }

  int sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  int sleepers_ = 0;
};

}  // namespace pellmora::app::testutil

#endif  // PELLMORA_INTERNAL_CLIENT_APP_FAKE_CLOCK_H_
