#include "internal/shared/wire/rate_limit.h"

#include <gtest/gtest.h>

namespace pellmora::wire {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RateLimit, Burst) {
  const struct {
    double rate;
    double burst;
  } cases[] = {{10000, 65536}, {32768, 65536}, {100000, 200000}, {1e6, 2e6}};
  for (const auto& c : cases) {
    RateLimit l(c.rate);
    EXPECT_EQ(l.Burst(), c.burst) << c.rate;
    EXPECT_EQ(l.Tokens(), c.burst) << c.rate;
  }
}

TEST(RateLimit, BurstThenDebtThenRefusal) {
  RateLimit l(10000);
  auto t = RateLimit::Clock::now();
  const struct {
    size_t bytes;
    int64_t after_ms;  // since the previous request
    nanoseconds want;
    double tokens;
    uint64_t dropped;
  } steps[] = {
      {65536, 0, nanoseconds(0), 0, 0},            // the full bucket
      {1000, 0, milliseconds(100), -1000, 0},      // into debt
      {2000, 0, nanoseconds(-1), -1000, 1},        // 300 ms: refused, debt kept
      {500, 50, milliseconds(100), -1000, 1},      // 500 refilled, back to 1000 of debt
      {0, 100, nanoseconds(0), 0, 1},              // debt paid back by time
      {2500, 0, milliseconds(250), -2500, 1},      // exactly the largest debt
      {1, 0, nanoseconds(-1), -2500, 2},           // one byte past it
      {100000, 60000, nanoseconds(-1), 65536, 3},  // refill capped at the burst
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    t += milliseconds(s.after_ms);
    EXPECT_EQ(l.Delay(s.bytes, t), s.want) << "step " << i;
    EXPECT_NEAR(l.Tokens(), s.tokens, 1e-6) << "step " << i;
    EXPECT_EQ(l.Dropped(), s.dropped) << "step " << i;
  }
}

TEST(RateLimit, NoRateNeverDelays) {
  for (double rate : {0.0, -5.0}) {
    RateLimit l(rate);
    auto t = RateLimit::Clock::now();
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(l.Delay(1 << 20, t), nanoseconds(0));
    EXPECT_EQ(l.Dropped(), 0u);
  }
}

}  // namespace
}  // namespace pellmora::wire
