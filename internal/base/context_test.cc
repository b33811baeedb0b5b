/*
 * Exercises contexts on their own, then as the thing that stops Boost.Asio coroutines, then as the
 * signal a task group gives its tasks. Parent, child, detached and merged contexts are built from
 * Background and ended by a cancel call or a short deadline, and Err() is then compared with the
 * two sentinel errors. The limits on WaitFor and run_for are 5s against delays of 10 to 30ms, so
 * they only bound a hang. The group tests pair Go with both forms of Close: the one that waits for
 * every task and the one that gives up at a deadline.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/asio_context.h"
#include "internal/base/task_group.h"

namespace pellmora::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild has an hour of its own left, so an ErrCanceled seen right after cancel_child()
  // can only have come down from the child.
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlinesInheritAndExpire) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // Exact equality holds because the child takes over the parent's time point, which at 30ms is
  // earlier than its own 1h.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded));

  // A deadline already in the past has to show in Err() at once, since nothing here waits for a
  // timer.
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DetachedOutlivesParentAndMergeEndsWithEither) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [detached, cancel_d] = Detached(parent, 20ms);
  auto [other, cancel_other] = WithCancel(Context::Background());
  auto [merged, cancel_m] = Merge(parent, other);
  cancel();
  // The parent has ended by now, yet the detached context is live. Its later error is
  // ErrDeadlineExceeded from its own 20ms limit, not the parent's ErrCanceled.
  EXPECT_FALSE(detached.Err());
  EXPECT_TRUE(Is(merged.Err(), ErrCanceled));
  EXPECT_TRUE(detached.WaitFor(5s));
  EXPECT_TRUE(Is(detached.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  int dropped_runs = 0;
  // The registration must be kept in a variable, as destroying it unregisters the callback. The
  // counters are declared first so that they outlive the callbacks that refer to them.
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    // Leaving this scope destroys the registration before cancel() runs, so its counter stays at
    // 0.
    auto dropped = ctx.OnDone([&] { ++dropped_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  int late = 0;
  // The context has already ended, so the callback runs inside OnDone on this thread and the count
  // can be read straight after.
  auto late_reg = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, PlainThreadWaits) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The sleep gives Wait() time to block first, but the test holds in either order because Wait()
  // also returns for a context that has ended.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(AsioContextTest, CancelEndsPendingSocketReadAndTimer) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Port 0 lets the system pick a free port. Nothing in the test sends to it, so only cancellation
  // is expected to end the read.
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Error read_err, sleep_err;
  bool read_done = false, sleep_done = false;

  asio::co_spawn(
      io,
      [&, c = ctx]() -> asio::awaitable<void> {
        ContextCancel cc(c, co_await asio::this_coro::executor);
        char buf[16];
        // as_tuple makes the read hand back its error code instead of throwing, so a cancelled
        // read reaches the AsioError call below.
        auto [ec, n] = co_await sock.async_receive(asio::buffer(buf),
                                                   cc.Bind(asio::as_tuple(asio::use_awaitable)));
        read_err = ec ? AsioError(c, ec, "read") : Error();
        read_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, c = ctx]() -> asio::awaitable<void> {
        sleep_err = co_await Sleep(c, 1h);
        sleep_done = true;
      },
      asio::detached);
  // Cancel from another thread while both wait.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // run_for returns early once both coroutines have finished and io has no work left. After a hang
  // it returns at 5s, and the done flags tell that apart from a wrong error.
  io.run_for(5s);
  t.join();
  ASSERT_TRUE(read_done);
  ASSERT_TRUE(sleep_done);
  EXPECT_TRUE(Is(read_err, ErrCanceled));
  EXPECT_TRUE(Is(sleep_err, ErrCanceled));
}

TEST(AsioContextTest, AlreadyEndedContextCancelsAtStart) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the coroutine starts checks that WaitDone notices an end that has already
  // happened.
  cancel();
  Error err;
  asio::co_spawn(
      io, [&, c = ctx]() -> asio::awaitable<void> { err = co_await WaitDone(c); }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(Is(err, ErrCanceled));
}

TEST(TaskGroupTest, CloseCancelsWaitsAndJoinsFailures) {
  const Error kBoom = NewError("boom");
  TaskGroup group;
  // Atomic because tasks may end on different threads, the coroutine task among them on the runner
  // thread.
  std::atomic<int> ended{0};
  group.Go([&](const Context& ctx) {
    ctx.Wait();
    ++ended;
    return ctx.Err();  // cancellation is not a failure
  });
  group.Go([&](const Context&) -> Error {
    ++ended;
    return kBoom;
  });
  group.Go([&](const Context&) -> Error {
    ++ended;
    // The group must turn an exception into a failure of that task; it appears as "panic: crash"
    // in the joined message.
    throw std::runtime_error("crash");
  });
  asio::io_context io;
  Spawn(group, io.get_executor(), [&](Context ctx) -> asio::awaitable<Error> {
    Error e = co_await WaitDone(ctx);
    ++ended;
    co_return e;
  });
  // Both closers block until the tasks end, so another thread has to run io or the coroutine task
  // could not finish.
  std::thread runner([&] { io.run_for(5s); });
  std::thread other([&] { EXPECT_TRUE(Is(group.Close(), kBoom)); });
  Error err = group.Close();
  other.join();
  runner.join();
  // Close returns only after the waiter, the failing task, the throwing task and the coroutine
  // have each added one.
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(Is(err, kBoom));
  EXPECT_NE(err.Message().find("panic: crash"), std::string::npos);
  EXPECT_EQ(err.Message(), group.Close().Message());
  bool ran = false;
  // Go on a closed group drops the task without running it.
  group.Go([&](const Context&) -> Error {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
}

// A task that ignores the group's context until the test lets it go.
struct Straggler {
  Straggler() {
    // Structured bindings make new variables, so the pair is copied into the members. The copies
    // still share one context, and let_go ends release.
    auto [c, f] = WithCancel(Context::Background());
    release = c;
    let_go = f;
  }
  Context release;
  CancelFunc let_go;
  std::atomic<bool> ended{false};
};

TEST(TaskGroupTest, BoundedCloseWaitsAtMostUntilTheDeadline) {
  struct Case {
    std::string name;
    bool straggle;    // one task ignores cancellation
    bool fail;        // one task fails at once
    bool finished;    // what the bounded close reports
    std::string err;  // its joined failures
  };
  const std::vector<Case> cases = {
      {"cancel-aware tasks end", false, false, true, ""},
      {"failures are joined", false, true, true, "boom"},
      {"a straggler is given up on", true, false, false, ""},
      {"a straggler keeps the others' failures", true, true, false, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The task holds its own shared_ptr, so the straggler stays alive even if the task outlasts
    // the group and this loop pass.
    auto straggler = std::make_shared<Straggler>();
    std::optional<TaskGroup> group(std::in_place);
    group->Go([](const Context& ctx) {
      ctx.Wait();
      return ctx.Err();
    });
    if (c.fail) group->Go([](const Context&) { return NewError("boom"); });
    if (c.straggle) {
      group->Go([straggler](const Context&) {
        straggler->release.Wait();
        straggler->ended = true;
        return NewError("late");
      });
    }
    // The failing task must have ended before the close looks at failures.
    if (c.fail) {
      const Clock::time_point until = Clock::now() + 10s;
      // With a straggler, 3 tasks fall to 2 once the failing one ends: the cancel-aware task and
      // the straggler. Without one, 2 fall to 1.
      while (group->running() > (c.straggle ? 2 : 1) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    }
    // A straggler makes the close use up its whole limit, so that limit is short. Otherwise the
    // close returns when the tasks end, and 10s is only slack.
    const Clock::duration limit = c.straggle ? 50ms : 10s;
    const TaskGroup::Closed closed = group->Close(Clock::now() + limit);
    EXPECT_EQ(closed.finished, c.finished);
    EXPECT_EQ(closed.err.Message(), c.err);
    bool ran = false;
    group->Go([&](const Context&) {
      ran = true;
      return Error();
    });
    EXPECT_FALSE(ran);
    // The straggler alone is still counted, and the refused Go has added nothing.
    EXPECT_EQ(group->running(), c.straggle ? 1 : 0);
    // Destroying the group must neither wait for the straggler nor leave it a dangling group.
    group.reset();
    straggler->let_go();
    const Clock::time_point until = Clock::now() + 10s;
    // With the group gone there is nothing to join, so the test polls the flag for up to 10s.
    while (c.straggle && !straggler->ended && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(straggler->ended.load(), c.straggle);
  }
}

TEST(TaskGroupTest, CloseAfterABoundedCloseWaitsForTheStraggler) {
  auto straggler = std::make_shared<Straggler>();
  TaskGroup group;
  group.Go([straggler](const Context&) {
    straggler->release.Wait();
    straggler->ended = true;
    return NewError("late");
  });
  // The straggler is still waiting on release when the 20ms run out, so the close reports that it
  // did not finish.
  EXPECT_FALSE(group.Close(Clock::now() + 20ms).finished);
  straggler->let_go();
  // Only a close that waits sees the straggler's failure.
  const Error err = group.Close();
  EXPECT_TRUE(straggler->ended);
  EXPECT_EQ(err.Message(), "late");
  // The deadline is already due, but no task is left to wait for, so the close finishes and gives
  // the recorded failure again.
  const TaskGroup::Closed again = group.Close(Clock::now());
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.err.Message(), "late");
}

}  // namespace
}  // namespace pellmora::base
