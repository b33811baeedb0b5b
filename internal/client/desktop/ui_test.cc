/*
 * Tests the window's record without a real window, using a fake controller and a test thread that
 * plays the loop. The sampling tests feed snapshots and a chosen clock straight into the model, so
 * their numbers are exact. The queue and task tests use real threads and wait on conditions with a
 * time limit. The close tests run the whole path from StartTasks or a single task through Update
 * to Cleanup and compare the final error text, which shows how errors from the loop, the close and
 * the join are merged.
 */
#include "internal/client/desktop/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/client/desktop/fake_controller_test_util.h"

namespace pellmora::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An arbitrary fixed start; the sampling tests express their times as offsets from it, so results
// do not depend on the real clock.
const Time kT0 = Time{} + seconds(1'800'000'000);

// A state that counts as online. Ports and start time are the same on each call, so successive
// snapshots belong to one lease until a test changes one of these fields.
app::State Hosting(uint64_t in, uint64_t out) {
  app::State s;
  s.running = true;
  s.hosting = true;
  s.phase = app::Phase::kForwarding;
  s.started_at = kT0;
  s.public_ip = "203.0.113.7";
  s.ports = {10999, 10998};
  s.active_ports = {10999};
  s.stats.bytes_in = in;
  s.stats.bytes_out = out;
  return s;
}

// Polls cond for up to 10 s.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = Steady::now() + seconds(10);
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  // One last look, in case the condition became true during the final sleep or the thread was held
  // up past the end.
  return cond();
}

class SamplingTest : public ::testing::Test {
 protected:
  // StartTasks is not called, so no observation competes with the snapshots that the tests apply
  // by hand.
  SamplingTest() : game_(base::Context::Background(), std::make_shared<FakeController>()) {
    game_.now = kT0;
  }
  Ui game_;
};

TEST_F(SamplingTest, RatesFromSuccessiveSnapshots) {
  game_.ApplyState(kT0 + seconds(1), Hosting(1000, 100));
  EXPECT_TRUE(game_.history.empty());  // the first online snapshot has no predecessor
  game_.ApplyState(kT0 + milliseconds(1500), Hosting(2000, 600));
  ASSERT_EQ(game_.history.size(), 1u);
  // The snapshots are 0.5 s apart: 1000 more bytes in give 2000 per second, and 500 more bytes out
  // give 1000.
  EXPECT_DOUBLE_EQ(game_.rate_in, 2000);
  EXPECT_DOUBLE_EQ(game_.rate_out, 1000);

  // An older snapshot (a slow stop result) changes nothing.
  game_.ApplyState(kT0 + milliseconds(1200), Hosting(0, 0));
  EXPECT_EQ(game_.state.stats.bytes_in, 2000u);
  EXPECT_EQ(game_.history.size(), 1u);

  // Falling counters (a new tunnel) give no sample and rates of 0.
  game_.ApplyState(kT0 + seconds(2), Hosting(10, 10));
  EXPECT_EQ(game_.history.size(), 1u);
  EXPECT_EQ(game_.rate_in, 0);
  EXPECT_EQ(game_.rate_out, 0);
}

TEST_F(SamplingTest, LeaseChangeClearsAndOldSamplesAreTrimmed) {
  uint64_t bytes = 0;
  for (int i = 0; i <= 70; ++i) {
    bytes += 1000;
    game_.ApplyState(kT0 + seconds(i), Hosting(bytes, bytes));
  }
  // Samples at 1..70 s; those more than 65 s older than 70 s are gone.
  ASSERT_FALSE(game_.history.empty());
  // The cut-off is 70 - 65 = 5 s, and a sample exactly that old stays. The first snapshot, at 0 s,
  // gave no sample.
  EXPECT_EQ(game_.history.front().at, kT0 + seconds(5));
  EXPECT_EQ(game_.history.back().at, kT0 + seconds(70));

  // The counters keep rising here, so it is the changed ports alone that clear the history.
  app::State moved = Hosting(bytes + 1000, bytes + 1000);
  moved.ports = {11001, 11000};
  moved.active_ports = {11001};
  game_.ApplyState(kT0 + seconds(71), moved);
  EXPECT_TRUE(game_.history.empty());

  app::State stopped;
  // Going back to the first ports is another lease change, so the snapshot at 72 s has no
  // predecessor and the one at 73 s gives the first sample.
  game_.ApplyState(kT0 + seconds(72), Hosting(1, 1));
  game_.ApplyState(kT0 + seconds(73), Hosting(2, 2));
  EXPECT_FALSE(game_.history.empty());
  game_.ApplyState(kT0 + seconds(74), stopped);
  EXPECT_TRUE(game_.history.empty());
}

TEST_F(SamplingTest, RoomQueriesFollowTheSession) {
  game_.ApplyState(kT0, Hosting(0, 0));
  EXPECT_TRUE(game_.RoomSessionActive());
  EXPECT_EQ(game_.hosting_since, kT0);
  // This starts a real query task on the fake controller. Its answer stays in the queue, because
  // the test never calls Update, and so cannot disturb the answers applied by hand.
  game_.RefreshRooms();
  EXPECT_TRUE(game_.query_loading);
  EXPECT_EQ(game_.request, 1u);
  EXPECT_EQ(game_.next_query, kT0 + seconds(15));

  lobby::Result answer;
  answer.checked_at = kT0 + seconds(1);
  answer.expires_at = kT0 + seconds(40);
  answer.regions = {{"r", "", std::nullopt, kT0 + seconds(1)}};
  lobby::Room room;
  room.name = "世界";
  room.ip = "203.0.113.7";
  room.port = 10999;
  room.region = "r";
  room.is_current = true;
  answer.rooms = {room};

  // Generation, request and lease must all match the running query. The two copies below each
  // spoil one of them and must leave the room list empty.
  RoomsAnswer r;
  r.lobby = answer;
  r.generation = game_.generation;
  r.request = game_.request;
  r.lease = LeaseIdentity(game_.state);
  game_.now = kT0 + seconds(2);

  RoomsAnswer stale = r;
  stale.request = 0;  // an older request
  game_.Apply(stale);
  EXPECT_TRUE(game_.rooms.empty());
  RoomsAnswer other_lease = r;
  other_lease.lease = "1|x|[1]";
  game_.Apply(other_lease);
  EXPECT_TRUE(game_.rooms.empty());

  game_.Apply(r);
  EXPECT_FALSE(game_.query_loading);
  ASSERT_TRUE(game_.CurrentRoom().has_value());
  EXPECT_EQ(game_.rooms_until, kT0 + seconds(40));

  // Expired: dropped and queried again at once.
  game_.now = kT0 + seconds(40);
  game_.ExpireRooms();
  EXPECT_TRUE(game_.rooms.empty());
  EXPECT_EQ(game_.next_query, game_.now);
  game_.RefreshRooms();
  EXPECT_EQ(game_.request, 2u);

  // A new lease invalidates the running query: its answer is dropped.
  const uint64_t gen = game_.generation;
  app::State moved = Hosting(0, 0);
  // The ports stay the same; a new start time is enough to make another lease.
  moved.started_at = kT0 + seconds(30);
  game_.ApplyState(kT0 + seconds(41), moved);
  EXPECT_GT(game_.generation, gen);
  EXPECT_FALSE(game_.query_loading);
  // Hosting is counted from when the new lease was observed, at 41 s, not from the controller's
  // start time of 30 s.
  EXPECT_EQ(game_.hosting_since, kT0 + seconds(41));
}

// --- Tasks, queue and close. ---

TEST(ResultQueueTest, DoneReleasesABlockedSender) {
  std::atomic<int> wakes{0};
  ResultQueue q([&] { ++wakes; });
  for (size_t i = 0; i < ResultQueue::kCapacity; ++i) q.Deliver(TaskResult{});
  // One wake for each accepted result, which also fixes the capacity at 32.
  EXPECT_EQ(wakes, 32);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    q.Deliver(TaskResult{});
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return q.waiting() == 1; }));
  EXPECT_FALSE(returned);
  q.Done();
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(wakes, 32);  // the released result was dropped, nothing woken
  // Done also discards the 32 results that were already queued, and later deliveries are dropped
  // without blocking.
  EXPECT_TRUE(q.Take(100).empty());
  q.Deliver(TaskResult{});
  EXPECT_TRUE(q.Take(100).empty());
}

TEST(ResultQueueTest, TakeMakesRoomForAWaitingSender) {
  ResultQueue q(nullptr);
  for (size_t i = 0; i < ResultQueue::kCapacity; ++i) q.Deliver(TaskResult{});
  std::thread sender([&] { q.Deliver(ShellCommand{"last"}); });
  ASSERT_TRUE(Eventually([&] { return q.waiting() == 1; }));
  EXPECT_EQ(q.Take(32).size(), 32u);
  // Joining first guarantees that the released result is in the queue before the second Take.
  sender.join();
  const std::vector<TaskResult> rest = q.Take(32);
  ASSERT_EQ(rest.size(), 1u);
  const auto* last = std::get_if<ShellCommand>(&rest[0]);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->command, "last");
}

// An empty side yields the other one. When one error wraps the other, the wrapper alone is kept,
// whichever side it is on; unrelated errors are joined by a line break.
TEST(TasksTest, MergeErrors) {
  const base::Error a = base::NewError("a");
  const base::Error b = base::NewError("b");
  const base::Error wrapped = base::Errorf("x: %w", a);
  EXPECT_EQ(MergeErrors({}, b), b);
  EXPECT_EQ(MergeErrors(a, {}), a);
  EXPECT_EQ(MergeErrors(wrapped, a), wrapped);
  EXPECT_EQ(MergeErrors(a, wrapped), wrapped);
  const base::Error both = MergeErrors(a, b);
  EXPECT_EQ(both.Message(), "a\nb");
}

TEST(TasksTest, JoinTasksWaitsAtMostTheLimit) {
  Signal release;  // outlives the group, whose task may still wait on it
  base::TaskGroup tasks;
  ASSERT_TRUE(tasks.Go([&](const base::Context&) {
    // The 30 s bound lets the task end by itself if the test stops early; normally it is released
    // below, long after the 50 ms join limit has passed.
    release.WaitUntil(Steady::now() + seconds(30));
    return base::Error();
  }));
  const base::Error err = JoinTasks(tasks, milliseconds(50));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(err.Message(), "desktop background tasks did not finish: context deadline exceeded");
  std::atomic<bool> ran{false};
  // A join that timed out still closes the group to new tasks.
  EXPECT_FALSE(tasks.Go([&](const base::Context&) {
    ran = true;
    return base::Error();
  }));
  release.Raise();
  ASSERT_TRUE(Eventually([&] { return tasks.running() == 0; }));
  EXPECT_FALSE(ran);
}

struct CloseCase {
  std::string name;
  std::function<void(FakeController&)> setup;
  std::string want;  // the window's final error text; empty for a clean end
  // The close limit: short only where the close is meant to outlive it, since a slow first
  // exception (ThreadSanitizer's unwinding) would otherwise look like a hung close.
  milliseconds close_timeout = seconds(10);
};

// Runs the window without a real window: frames are Update calls until the loop would end.
base::Error RunHeadless(Ui& g) {
  return g.RunWithCleanup([&] {
    g.StartTasks();
    g.Update(gfx::Input{});
    g.BeginClose();
    while (true) {
      base::Error err = g.Update(gfx::Input{});
      // A regular end becomes an empty error, so the text that is compared then comes from cleanup
      // alone.
      if (err == gfx::ErrTermination) return base::Error();
      if (err) return err;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
}

TEST(CloseTest, EndsWithTheCloseResults) {
  const std::vector<CloseCase> cases = {
      {"clean", [](FakeController&) {}, ""},
      {"close fails",
       [](FakeController& c) {
         c.close_hook = [](const base::Context&) { return base::NewError("stop game: busy"); };
       },
       "stop game: busy"},
      {"close returns while running",
       [](FakeController& c) {
         app::State s;
         // The fake still reports a running session after Close returns, which the close task
         // turns into an error. Update and cleanup both return it, yet it appears once in the
         // merged text.
         s.running = true;
         c.SetState(s);
       },
       "desktop controller returned from cleanup with an active session"},
      {"close never returns",
       [](FakeController& c) {
         c.close_hook = [](const base::Context&) {
           // Outlasts every limit of this case: 200 ms for the close, 100 ms of grace in cleanup
           // and 100 ms for the join. Each limit adds its own line to the expected text.
           std::this_thread::sleep_for(seconds(2));
           return base::Error();
         };
       },
       "desktop cleanup timed out: context deadline exceeded\n"
       "desktop controller cleanup did not return: context deadline exceeded\n"
       "desktop background tasks did not finish: context deadline exceeded",
       milliseconds(200)},
      {"close crashes",
       [](FakeController& c) {
         // The expected message names the exception's type and leaves out its text.
         c.close_hook = [](const base::Context&) -> base::Error { throw std::runtime_error("x"); };
       },
       "desktop close failed unexpectedly (std::runtime_error)"},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeController>();
    c.setup(*fake);
    Ui g(base::Context::Background(), fake,
         Options{.close_timeout = c.close_timeout, .join_timeout = milliseconds(100)});
    const base::Error err = RunHeadless(g);
    EXPECT_EQ(err.Message(), c.want);
    // The loop has already run the close by the time cleanup asks for it, so a count of 1 shows
    // that the second request does not repeat it.
    EXPECT_EQ(fake->closes, 1);
  }
}

TEST(CloseTest, TaskRefusedAfterCleanupNeverRuns) {
  auto fake = std::make_shared<FakeController>();
  Ui g(base::Context::Background(), fake);
  // A clean cleanup returns an empty error. Its join is what closes the task group, so the Launch
  // below is refused.
  EXPECT_FALSE(g.Cleanup());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(g.shared()->Launch("late", [&] { ran = true; }));
  // A task the group started anyway would be counted until it ended.
  ASSERT_TRUE(Eventually([&] { return g.shared()->tasks.running() == 0; }));
  EXPECT_FALSE(ran);
}

TEST(CloseTest, CrashedTaskIsFatal) {
  auto fake = std::make_shared<FakeController>();
  // Thrown inside the start task, so it has to cross from the worker to the loop as a TaskFailed
  // result.
  fake->start_hook = []() -> base::Error { throw std::logic_error("boom"); };
  Ui g(base::Context::Background(), fake);
  // Filled in by hand because StartTasks, which would read the configuration, is not called.
  g.configuration_loaded = true;
  g.configured = true;
  g.state.account.logged_in = true;
  g.MainAction();
  EXPECT_EQ(g.busy, Busy::kStart);
  base::Error err;
  ASSERT_TRUE(Eventually([&] {
    // The task runs on its own thread, so frames are repeated until one of them returns the
    // failure.
    err = g.Update(gfx::Input{});
    return bool(err);
  }));
  EXPECT_EQ(err.Message(), "desktop start failed unexpectedly (std::logic_error)");
  EXPECT_EQ(fake->starts, 1);
  // The recorded failure comes back once more from cleanup, not twice.
  EXPECT_EQ(MergeErrors(err, g.Cleanup()).Message(), err.Message());
}

// The close may begin from the WindowCancelled result or from Update's own look at the context,
// whichever comes first. Either way the end must be a regular one.
TEST(CloseTest, CancelledContextBeginsTheClose) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fake = std::make_shared<FakeController>();
  Ui g(ctx, fake);
  g.StartTasks();
  cancel();
  base::Error err;
  ASSERT_TRUE(Eventually([&] {
    err = g.Update(gfx::Input{});
    return bool(err);
  }));
  EXPECT_EQ(err, gfx::ErrTermination);
  EXPECT_TRUE(g.closing);
  // The close has already finished here, so cleanup picks up its stored result and joins the tasks
  // without an error.
  EXPECT_FALSE(g.Cleanup());
}

}  // namespace
}  // namespace pellmora::desktop
