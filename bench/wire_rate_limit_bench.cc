// Token-bucket decisions per second: one task per limiter (as the relay uses them), and several
// threads sharing one limiter to show the cost of its lock under contention.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/shared/wire/rate_limit.h"

namespace {

using pellmora::wire::RateLimit;
using Clock = RateLimit::Clock;

struct Tally {
  uint64_t decisions = 0, sent = 0, delayed = 0, dropped = 0;
};

// Asks the limiter for 1200-byte sends with a simulated clock advancing 10 µs per request:
// 120 MB/s offered. Against 100 MB/s the burst goes first, then the debt grows until requests
// are refused, so all three outcomes occur.
Tally Drive(RateLimit& limit, std::chrono::milliseconds budget) {
  Tally t;
  auto fake_now = Clock::now();
  const auto start = Clock::now();
  while (Clock::now() - start < budget) {
    for (int i = 0; i < 1024; ++i) {
      fake_now += std::chrono::microseconds(10);
      auto d = limit.Delay(1200, fake_now);
      ++t.decisions;
      if (d.count() == 0) {
        ++t.sent;
      } else if (d.count() > 0) {
        ++t.delayed;
      } else {
        ++t.dropped;
      }
    }
  }
  return t;
}

}  // namespace

int main() {
  const auto budget = std::chrono::milliseconds(500);
  {
    RateLimit limit(100'000'000);
    const auto start = Clock::now();
    Tally t = Drive(limit, budget);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "one limiter, one thread: %.1f M decisions/s (sent %llu, delayed %llu, dropped %llu)\n",
        t.decisions / secs / 1e6, (unsigned long long)t.sent, (unsigned long long)t.delayed,
        (unsigned long long)t.dropped);
  }
  {
    RateLimit unlimited(0);
    const auto start = Clock::now();
    Tally t = Drive(unlimited, budget);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("no limit: %.1f M decisions/s\n", t.decisions / secs / 1e6);
  }
  for (int threads : {2, 4}) {
    RateLimit shared(100'000'000);
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] { total += Drive(shared, budget).decisions; });
    }
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("one limiter shared by %d threads: %.1f M decisions/s in all\n", threads,
                total.load() / secs / 1e6);
  }
  return 0;
}
