#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "internal/shared/wire/send_queue.h"

namespace pellmora::wire {
namespace {

namespace asio = boost::asio;

// Runs a coroutine on its own io_context thread and returns its result.
template <typename T>
T RunOn(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread th([&] { io.run(); });
  T value = fut.get();
  io.stop();
  th.join();
  io.restart();
  return value;
}

FramePtr Tagged(uint8_t tag) {
  FramePtr f = NewFrame();
  f->buf[0] = tag;
  f->len = 1;
  return f;
}

TEST(SendQueue, DropsOldestWhenFull) {
  asio::io_context io;
  SendQueue q(io.get_executor(), 2);
  FramePtr a = Tagged('A');
  Frame* a_raw = a.get();
  q.Push(std::move(a));
  q.Push(Tagged('B'));
  q.Push(Tagged('C'));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Len(), 2u);
  // A went back to the pool: the pool hands it out again.
  FramePtr again = NewFrame();
  EXPECT_EQ(again.get(), a_raw);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string order;
  RunOn(io, [&]() -> asio::awaitable<int> {
    co_await q.Run(ctx, [&](const Frame& f) {
      order.push_back(static_cast<char>(f.buf[0]));
      if (order.size() == 2) cancel();
    });
    co_return 0;
  }());
  EXPECT_EQ(order, "BC");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(SendQueue, RunWithEndedContextSendsNothing) {
  asio::io_context io;
  SendQueue q(io.get_executor(), 8);
  for (uint8_t i = 0; i < 5; ++i) q.Push(Tagged(i));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int sent = 0;
  RunOn(io, [&]() -> asio::awaitable<int> {
    co_await q.Run(ctx, [&](const Frame&) { ++sent; });
    co_return 0;
  }());
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(q.Len(), 0u);
}

// Pushers on other threads while Run sends with a suspending sender: every frame is either sent,
// in order per pusher, or counted as dropped; Run wakes for frames pushed while it waits.
TEST(SendQueue, ConcurrentPushers) {
  asio::io_context io;
  SendQueue q(io.get_executor(), 64);
  constexpr int kPushers = 4, kEach = 5000;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<int> last(kPushers, -1);
  std::atomic<int> sent{0};
  bool in_order = true;
  // Coroutine lambdas are kept in variables: their captures must outlive the coroutine.
  auto send = [&](const Frame& f) -> asio::awaitable<void> {
    int pusher = f.buf[0];
    int seq = f.buf[1] << 8 | f.buf[2];
    if (seq <= last[pusher]) in_order = false;
    last[pusher] = seq;
    sent.fetch_add(1);
    if (seq % 97 == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto run = [&]() -> asio::awaitable<void> { co_await q.Run(ctx, send); };
  auto fut = asio::co_spawn(io, run(), asio::use_future);
  std::thread runner([&] { io.run(); });
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        FramePtr f = NewFrame();
        f->buf[0] = static_cast<uint8_t>(p);
        f->buf[1] = static_cast<uint8_t>(i >> 8);
        f->buf[2] = static_cast<uint8_t>(i);
        f->len = 3;
        q.Push(std::move(f));
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : pushers) t.join();
  // Every frame is accounted for once the last one sent has finished (or the wait gives up).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent.load() + static_cast<int>(q.Dropped()) < kPushers * kEach &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  fut.get();
  runner.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(sent.load() + static_cast<int>(q.Dropped()), kPushers * kEach);
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
}  // namespace pellmora::wire
