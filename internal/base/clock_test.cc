#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace pellmora::base {
namespace {

using namespace std::chrono_literals;
using Time = LoopClock::Time;

// Waits (bounded) until someone is blocked on clock until t.
bool WaitAsleep(const LoopClock& clock, Time t) {
  for (int i = 0; i < 500; i++) {
    if (clock.Waiting(t) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What ends a wait, on a manual clock: its time, its condition, or its context; and only that.
TEST(LoopClockTest, ManualWaitEndsOnTimeConditionOrContext) {
  struct Case {
    const char* name;
    std::function<void(LoopClock&, std::atomic<bool>&, const CancelFunc&)> end;
    bool ctx_ended;
  };
  const Case cases[] = {
      {"time", [](LoopClock& c, auto&, auto&) { c.Advance(1s); }, false},
      {"condition",
       [](LoopClock& c, std::atomic<bool>& ready, auto&) {
         ready = true;
         c.Notify();
       },
       false},
      {"context", [](LoopClock&, auto&, const CancelFunc& cancel) { cancel(); }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto clock = LoopClock::Manual();
    const Time until = clock->Now() + 10s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> ready{false};
    auto waited = std::async(std::launch::async, [&, ctx = ctx] {
      return clock->WaitUntil(ctx, until, [&] { return ready.load(); });
    });
    // Ends the wait on every way out of this case, before the future's end waits for it.
    struct Guard {
      CancelFunc cancel;
      ~Guard() { cancel(); }
    } guard{cancel};
    ASSERT_TRUE(WaitAsleep(*clock, until));
    // Less than the whole wait and an empty notification leave it asleep.
    clock->Advance(9s);
    clock->Notify();
    ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(clock->Waiting(until), 1);
    tc.end(*clock, ready, cancel);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waited.get(), tc.ctx_ended);
    EXPECT_EQ(clock->Waiting(), 0);
  }
}

// Until's context ends when the clock reaches its time: at once when it already has.
TEST(LoopClockTest, UntilEndsWhenTheClockGetsThere) {
  auto clock = LoopClock::Manual();
  const Time t0 = clock->Now();
  auto [past, stop_past] = clock->Until(Context::Background(), t0);
  EXPECT_TRUE(past.Done());
  auto [later, stop_later] = clock->Until(Context::Background(), t0 + 1s);
  clock->Advance(999ms);
  EXPECT_FALSE(later.Done());
  clock->Advance(1ms);
  EXPECT_TRUE(later.Done());
  stop_past();
  stop_later();

  // The steady clock's Until is a deadline.
  LoopClock steady;
  auto [soon, stop_soon] = steady.Until(Context::Background(), steady.Now() + 20ms);
  EXPECT_TRUE(soon.WaitFor(5s));
  stop_soon();
  EXPECT_FALSE(steady.WaitUntil(Context::Background(), steady.Now() + 1ms));
}

// A manual clock's calendar time moves with it; its waits by duration end when it is advanced by
// that much.
TEST(LoopClockTest, ManualWallTimeAndSleep) {
  const LoopClock::WallTime wall = LoopClock::WallTime(std::chrono::hours(24 * 365 * 56));
  auto clock = LoopClock::Manual(Clock::now(), wall);
  EXPECT_EQ(clock->WallNow(), wall);
  clock->Advance(90s);
  EXPECT_EQ(clock->WallNow(), wall + 90s);

  auto slept =
      std::async(std::launch::async, [&] { return clock->Sleep(Context::Background(), 2s); });
  ASSERT_TRUE(WaitAsleep(*clock, clock->Now() + 2s));
  clock->Advance(1999ms);
  ASSERT_EQ(slept.wait_for(0s), std::future_status::timeout);
  clock->Advance(1ms);
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(slept.get());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cut = std::async(std::launch::async, [&, ctx = ctx] { return clock->Sleep(ctx, 1h); });
  ASSERT_TRUE(WaitAsleep(*clock, clock->Now() + 1h));
  cancel();
  EXPECT_TRUE(Is(cut.get(), ErrCanceled));
}

}  // namespace
}  // namespace pellmora::base
