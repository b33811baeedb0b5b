#include "internal/client/app/published.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace pellmora::app {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1'800'000'000));

// A run leased on 203.0.113.7 and hosting a world on both ports.
void Hosting(Published& p) {
  ASSERT_TRUE(p.BeginRun(kT0).ok());
  p.Leased("203.0.113.7", {11000, 11001});
  lifecycle::Status st;
  st.ports = {11000, 11001};
  p.Hosted(st, {}, /*forwarding=*/true);
}

// What each transition leaves in the state, the fields the window and the JSON read.
TEST(Published, Transitions) {
  const struct {
    const char* name;
    std::function<void(Published&)> steps;
    Phase phase;
    std::string message;
    bool running, hosting;
    std::vector<uint16_t> active_ports;
    Reconnect reconnect;
  } cases[] = {
      {"new",
       [](Published&) {},
       Phase::kIdle,
       "先登录 Steam，然后点击启动转发。软件会启动正常饥荒游戏。",
       false,
       false,
       {},
       Reconnect::kNone},
      {"begun",
       [](Published& p) { ASSERT_TRUE(p.BeginRun(kT0).ok()); },
       Phase::kConnecting,
       "正在检查游戏并分配空闲公网端口…",
       true,
       false,
       {},
       Reconnect::kNone},
      {"hosting",
       Hosting,
       Phase::kForwarding,
       "已检测到内置开房，公网转发正在运行；关服后自动暂停。",
       true,
       true,
       {11000, 11001},
       Reconnect::kNone},
      {"world closed",
       [](Published& p) {
         Hosting(p);
         p.Hosted(lifecycle::Status{}, {}, false);
       },
       Phase::kReady,
       "等待创建世界。房间关闭时 UDP 自动暂停；保留连接以便再次开房，退出游戏后释放端口。",
       true,
       false,
       {},
       Reconnect::kNone},
      {"ports unreadable",
       [](Published& p) {
         Hosting(p);
         lifecycle::Status st;
         st.ports = {11000};
         st.monitor_degraded = true;
         p.Hosted(st, {}, true);
       },
       Phase::kForwarding,
       "开房状态暂时无法读取，正在重试；保留最近的转发状态。",
       true,
       true,
       {11000},
       Reconnect::kNone},
      {"lost while hosting",
       [](Published& p) {
         Hosting(p);
         p.Disconnected(Reconnect::kRetrying, "重连中");
       },
       Phase::kDisconnected,
       "重连中",
       true,
       false,
       {},
       Reconnect::kRetrying},
      {"reconnected",
       [](Published& p) {
         Hosting(p);
         p.Disconnected(Reconnect::kAwaitWorld, "等待");
         p.Reconnected();
       },
       Phase::kReady,
       "公网连接已恢复，地址和端口不变。",
       true,
       false,
       {},
       Reconnect::kNone},
      {"monitor ended while reconnecting",
       [](Published& p) {
         Hosting(p);
         p.Disconnected(Reconnect::kRetrying, "重连中");
         p.MonitorEnded();
       },
       Phase::kDisconnected,
       "重连中",
       true,
       false,
       {},
       Reconnect::kNone},
      {"stopping",
       [](Published& p) {
         Hosting(p);
         EXPECT_TRUE(p.Stopping("停止中"));
       },
       Phase::kStopping,
       "停止中",
       true,
       true,
       {11000, 11001},
       Reconnect::kNone},
      {"no stopping without a run",
       [](Published& p) { EXPECT_FALSE(p.Stopping("停止中")); },
       Phase::kIdle,
       "先登录 Steam，然后点击启动转发。软件会启动正常饥荒游戏。",
       false,
       false,
       {},
       Reconnect::kNone},
      {"ended",
       [](Published& p) {
         Hosting(p);
         p.Show(Phase::kStopped, "本次转发已结束。");
         p.EndRun({});
       },
       Phase::kStopped,
       "本次转发已结束。",
       false,
       false,
       {},
       Reconnect::kNone},
      {"crashed",
       [](Published& p) {
         Hosting(p);
         p.EndRun(base::NewError("会话发生内部异常，已执行资源清理。"));
       },
       Phase::kError,
       "会话发生内部异常，已执行资源清理。",
       false,
       false,
       {},
       Reconnect::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p{Config{}};
    c.steps(p);
    const State s = p.Snapshot();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(p.RunExists(), c.running);
    EXPECT_EQ(s.hosting, c.hosting);
    EXPECT_EQ(p.Hosting(), c.hosting);
    EXPECT_EQ(s.active_ports, c.active_ports);
    EXPECT_EQ(s.reconnect, c.reconnect);
  }
}

// A new run starts from a clean slate but keeps what outlives runs (the log, the game folder).
TEST(Published, BeginRunRefusesOrClearsTheLastRun) {
  Config cfg;
  cfg.game.game_dir = "/games/dst";
  Published p(cfg);
  Hosting(p);
  fleet::Assignment a;
  a.node = "n1";
  a.region = "ap-east-1";
  a.plan = "free";
  a.rate_kbps = 8000;
  p.Assigned(a);
  p.AppendLog("line");
  lifecycle::LobbyObservation obs;
  obs.observed = true;
  p.LobbySearched(obs, true);

  base::Result<Config> again = p.BeginRun(kT0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "转发会话已启动，请在游戏中创建世界");

  p.EndRun({});
  ASSERT_TRUE(p.BeginRun(kT0 + std::chrono::hours(1)).ok());
  const State s = p.Snapshot();
  EXPECT_TRUE(s.public_ip.empty());
  EXPECT_TRUE(s.ports.empty());
  EXPECT_TRUE(s.node.empty());
  EXPECT_EQ(s.rate_kbps, 0);
  EXPECT_FALSE(s.lobby_partial);
  EXPECT_FALSE(p.LobbyObservation().observed);
  EXPECT_EQ(s.started_at, kT0 + std::chrono::hours(1));
  EXPECT_EQ(s.logs, std::vector<std::string>{"line"});
  EXPECT_EQ(s.game_dir, "/games/dst");

  Config needs_account;
  needs_account.require_account = true;
  Published q(needs_account);
  EXPECT_TRUE(base::Is(q.BeginRun(kT0).error(), ErrAccountRequired));
  EXPECT_FALSE(q.RunExists());
}

// The log shows neither token, and keeps its last 100 lines.
TEST(Published, LogRedactsAndIsBounded) {
  Config cfg;
  cfg.network.token = "relay-secret";
  cfg.account.token = "app-secret";
  Published p(cfg);
  p.AppendLog("token=relay-secret other=app-secret relay-secretrelay-secret");
  EXPECT_EQ(p.Snapshot().logs.back(), "token=[redacted] other=[redacted] [redacted][redacted]");
  for (int i = 0; i < 150; i++) p.AppendLog("l" + std::to_string(i));
  const State s = p.Snapshot();
  ASSERT_EQ(s.logs.size(), 100u);
  EXPECT_EQ(s.logs.front(), "l50");
  EXPECT_EQ(s.logs.back(), "l149");
}

// An observer is given the state first, then every change, however soon the next one follows;
// numbers order the calls that changes on several threads make at once.
TEST(Published, ObserverSeesEveryChange) {
  Published p{Config{}};
  p.AppendLog("before");
  std::mutex mu;
  std::map<uint64_t, State> seen;
  std::vector<uint64_t> order;
  p.Observe([&](uint64_t n, const State& s) {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.emplace(n, s).second) << "change " << n << " twice";
    order.push_back(n);
  });
  ASSERT_EQ(order.size(), 1u);
  const uint64_t first = order[0];
  EXPECT_EQ(seen[first].logs, std::vector<std::string>{"before"});

  // A run's start: "connecting", at once "steam", then "connecting" again.
  ASSERT_TRUE(p.BeginRun(kT0).ok());
  p.Show(Phase::kSteam, "正在启动 Steam…");
  p.Show(Phase::kConnecting, "正在连接中转节点…");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 4u);
    std::vector<Phase> phases;
    for (const auto& [n, s] : seen) phases.push_back(s.phase);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::kIdle, Phase::kConnecting, Phase::kSteam,
                                          Phase::kConnecting}));
  }

  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < kEach; i++) {
        p.Show(Phase::kPreparing, std::to_string(t) + "/" + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u + kThreads * kEach);
  EXPECT_EQ(seen.begin()->first, first);
  EXPECT_EQ(seen.rbegin()->first, first + 3 + kThreads * kEach) << "numbers with gaps";
  // In the numbers' order each thread's changes come as it made them.
  std::vector<int> last(kThreads, -1);
  for (const auto& [n, s] : seen) {
    if (s.phase != Phase::kPreparing) continue;
    const size_t slash = s.message.find('/');
    const int t = std::stoi(s.message.substr(0, slash)), i = std::stoi(s.message.substr(slash + 1));
    EXPECT_EQ(i, last[t] + 1) << "change " << n;
    last[t] = i;
  }
}

// Changes made while the observer is handed its first state are told to it too, numbered on from
// that state's number: a driver that waits for the next number must never wait in vain.
TEST(Published, ChangesDuringTheFirstCallAreNotSkipped) {
  Published p{Config{}};
  p.AppendLog("before");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> numbers;
  std::vector<std::string> last_logs;
  bool first_call = true;
  std::thread other;
  p.Observe([&](uint64_t n, const State& s) {
    std::unique_lock lock(mu);
    numbers.push_back(n);
    last_logs.push_back(s.logs.back());
    if (!first_call) {
      cv.notify_all();
      return;
    }
    first_call = false;
    // Two changes on another thread while this first call runs.
    lock.unlock();
    other = std::thread([&p] {
      p.AppendLog("one");
      p.AppendLog("two");
    });
    lock.lock();
    // The changes are told either now (on the other thread) or not at all before this call
    // returns; wait a bounded time for both, then let the registration finish.
    cv.wait_for(lock, 2s, [&] { return numbers.size() >= 3; });
  });
  other.join();
  p.AppendLog("three");
  std::lock_guard lock(mu);
  std::vector<uint64_t> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_FALSE(sorted.empty());
  std::vector<uint64_t> want;
  for (uint64_t n = sorted.front(); n <= sorted.front() + 3; n++) want.push_back(n);
  EXPECT_EQ(sorted, want) << "each change once, from the first state's number on";
  EXPECT_EQ(last_logs.front(), "before");
  EXPECT_EQ(last_logs.back(), "three");
}

}  // namespace
}  // namespace pellmora::app
