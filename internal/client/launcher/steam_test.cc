// Steam start: the timeline with exchanged collaborators, then the stand-in open and Steam.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/test_util.h"

namespace pellmora::launcher {
namespace {

using namespace std::chrono_literals;

// Must match the text in EnsureSteamWith exactly, as the whole message is compared.
constexpr char kTimeout[] = "Steam 启动超时，请手动打开并登录 Steam 后重试";

// Drives EnsureSteamWith with scripted hooks and checks the result, the number of starts and the
// time taken. The first listing is asked before the start, so "listed at the third tick" uses its
// first 0 at once, then gets 0, 0, 1 at 20, 40 and 60 ms and settles for 100 ms: at least 160 ms.
TEST(EnsureSteam, Timeline) {
  constexpr int kFail = -1;
  struct Case {
    const char* name;
    std::vector<int> listing;  // answers in order (1 running, 0 not, kFail); the last repeats
    const char* start_error;   // nullptr: open succeeds
    std::chrono::milliseconds cancel_after;  // 0: never
    // False both when Steam already ran and when the start itself failed; want_start_calls tells
    // these apart.
    bool want_started;
    std::string want_error;
    int want_start_calls;
    std::chrono::milliseconds min_time;
  } cases[] = {
      {"already running", {1}, nullptr, 0ms, false, "", 0, 0ms},
      {"open fails", {0}, "exit status 1", 0ms, false, "exit status 1", 1, 0ms},
      {"listed at the third tick", {0, 0, 0, 1}, nullptr, 0ms, true, "", 1, 3 * 20ms + 100ms},
      {"a failed first listing counts as not running",
       {kFail, 1},
       nullptr,
       0ms,
       true,
       "",
       1,
       20ms + 100ms},
      {"a listing that keeps failing times out", {kFail}, nullptr, 0ms, true, kTimeout, 1, 300ms},
      {"cancelled while polling", {0}, nullptr, 50ms, true, "context canceled", 1, 50ms},
      {"cancelled while settling", {0, 1}, nullptr, 60ms, true, "context canceled", 1, 60ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> calls = 0;
    std::atomic<int> starts = 0;
    SteamHooks hooks;
    hooks.running = [&]() -> base::Result<bool> {
      // The index stops at the last entry, so {0, 1} answers 0, 1, 1 and so on.
      size_t i = std::min<size_t>(calls++, c.listing.size() - 1);
      if (c.listing[i] == kFail) return base::NewError("exit status 1");
      return c.listing[i] == 1;
    };
    hooks.start = [&] {
      ++starts;
      return c.start_error != nullptr ? base::NewError(c.start_error) : base::Error();
    };
    hooks.poll = 20ms;
    hooks.limit = 300ms;
    hooks.settle = 100ms;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel_after > 0ms) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancel_after);
        cancel();
      });
    }
    auto begin = std::chrono::steady_clock::now();
    SteamStart got = EnsureSteamWith(ctx, hooks);
    auto took = std::chrono::steady_clock::now() - begin;
    // The thread reads c and must end before this iteration does; destroying a joinable
    // std::thread would terminate the program.
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(got.started, c.want_started);
    EXPECT_EQ(got.err.Message(), c.want_error);
    EXPECT_EQ(starts, c.want_start_calls);
    EXPECT_GE(took, c.min_time);
    EXPECT_LT(took, c.min_time + 1s);  // generous: the machine may be busy
  }
}

// Ends every stand-in Steam of this build.
void StopStandInSteam() {
  auto list = ProcessList();
  if (!list.ok()) return;
  for (const ProcessInfo& p : *list) {
    // The full path is compared, where IsSteamProcess looks at the last path component alone, so a
    // Steam installed elsewhere gets no signal.
    if (p.name == testutil::FakeSteamPath()) ::kill(p.pid, SIGTERM);
  }
}

TEST(EnsureSteam, StandInOpenAndSteam) {
  StopStandInSteam();
  // SIGTERM only asks for the end, so the listing is polled until the process is gone; a failed
  // listing counts as not yet gone.
  ASSERT_TRUE(testutil::WaitUntil(
      [] {
        auto r = SteamRunning();
        return r.ok() && !*r;
      },
      5s))
      << "another Steam process runs on this computer";

  // Both forms of open fail: the second one's error is the result.
  ::setenv("PELLMORA_FAKEOPEN_FAIL", "all", 1);
  base::Error both = StartSteam();
  EXPECT_EQ(both.Message(), "exit status 1");

  // The application form fails, the URL form starts Steam; it appears 150 ms later.
  ::setenv("PELLMORA_FAKEOPEN_FAIL", "app", 1);
  ::setenv("PELLMORA_FAKEOPEN_DELAY_MS", "150", 1);
  // A copy: DefaultSteamHooks returns a reference to a shared static, which the shorter times must
  // not change.
  SteamHooks hooks = DefaultSteamHooks();
  hooks.poll = 50ms;
  hooks.settle = 100ms;
  SteamStart started = EnsureSteamWith(base::Context::Background(), hooks);
  ::unsetenv("PELLMORA_FAKEOPEN_FAIL");
  ::unsetenv("PELLMORA_FAKEOPEN_DELAY_MS");
  EXPECT_TRUE(started.started);
  EXPECT_FALSE(started.err) << started.err.Message();

  // Now it runs: nothing is started.
  SteamStart again = EnsureSteamWith(base::Context::Background(), hooks);
  // A failed start also gives started == false, so the empty error is needed to show that the
  // first listing found Steam.
  EXPECT_FALSE(again.started);
  EXPECT_FALSE(again.err);
  StopStandInSteam();
}

}  // namespace
}  // namespace pellmora::launcher
