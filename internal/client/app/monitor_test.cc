#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/client/app/application.h"
#include "internal/client/app/retry.h"
#include "internal/client/app/test_util.h"
#include "testing/fakelobby/fakelobby.h"
#include "testing/scriptrelay/scriptrelay.h"

namespace pellmora::app {
namespace {

using namespace std::chrono_literals;
using scriptrelay::Script;
using scriptrelay::StandIn;
using testutil::WaitUntil;

constexpr char kIP[] = "203.0.113.7";
const std::vector<uint16_t> kPorts = {11000, 11001};

wire::Welcome Room(std::string ip = kIP, std::vector<uint16_t> ports = kPorts) {
  wire::Welcome w;
  w.public_ip = std::move(ip);
  w.ports = std::move(ports);
  return w;
}

tunnel::Config RelaySettings(const StandIn& relay) {
  tunnel::Config c;
  c.address = relay.Addr();
  c.token = "operator-token";
  c.fingerprint = relay.Fingerprint();
  c.shards = {"Master", "Caves"};
  c.start_paused = true;
  return c;
}

// A launched game as the monitor sees it: the test sets its listening ports and ends it.
class TestGame : public launcher::Process {
 public:
  base::Result<bool> Hosting() override { return !Listening().empty(); }
  base::Result<std::vector<uint16_t>> ListeningPorts() override {
    std::lock_guard lock(mu_);
    listening_calls_++;
    return listening_;
  }
  base::Error Stop() override {
    std::lock_guard lock(mu_);
    stops_++;
    exited_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    return wait_err_;
  }

  void Listen(std::vector<uint16_t> ports) {
    std::lock_guard lock(mu_);
    listening_ = std::move(ports);
  }
  std::vector<uint16_t> Listening() {
    std::lock_guard lock(mu_);
    return listening_;
  }
  // The game quits by itself with err as its result.
  void Quit(base::Error err) {
    std::lock_guard lock(mu_);
    wait_err_ = std::move(err);
    exited_ = true;
    cv_.notify_all();
  }
  int listening_calls() {
    std::lock_guard lock(mu_);
    return listening_calls_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint16_t> listening_;
  bool exited_ = false;
  base::Error wait_err_;
  int listening_calls_ = 0;
  int stops_ = 0;
};

std::shared_ptr<tunnel::Session> Open(const StandIn& relay) {
  auto s = tunnel::Start(base::Context::Background(), {}, RelaySettings(relay));
  if (!s.ok()) return nullptr;
  return std::move(*s);
}

// The lobby watcher's period.
constexpr auto kLobbyTick = 5s;

// One monitored run: an Application on a manual clock whose lobby is never reachable, a test
// game, and the monitor on its own thread. Time moves only when the test moves it.
class MonitorRun {
 public:
  explicit MonitorRun(Config cfg = {}, std::optional<lobby::Service::Options> lobby = {}) {
    Options opts;
    opts.clock = clock_;
    if (!lobby) {
      lobby.emplace();
      lobby->origin = {"127.0.0.1", 1};  // never reachable
    }
    // The lobby's cache ages on the run's clock.
    if (!lobby->now) lobby->now = [clock = clock_] { return clock->WallNow(); };
    opts.lobby = std::move(lobby);
    app_ =
        std::make_unique<Application>(base::Context::Background(), std::move(cfg), std::move(opts));
    std::tie(run_ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  ~MonitorRun() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  void Start(std::shared_ptr<SessionControl> session, ReconnectFunc reconnect) {
    thread_ = std::thread([this, session, reconnect] {
      base::Error err = Monitor(app_->published(), clock_, app_->logger(), app_->lobby(), run_ctx_,
                                game_, session, kIP, kPorts, reconnect)
                            .Run();
      std::lock_guard lock(mu_);
      stop_err_ = err;
      returned_ = true;
    });
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  void Stop() { cancel_(); }
  bool Join() {
    if (!WaitUntil([&] { return Returned(); }, 30s)) return false;
    thread_.join();
    return true;
  }
  State Snap() { return app_->Snapshot(); }
  // Waits, without moving the clock, until the state shows phase: for what the monitor publishes
  // without a tick (its start, a lost session, the end).
  bool AwaitPhase(Phase phase) {
    return WaitUntil([&] { return Snap().phase == phase; });
  }
  // Ticks the monitor until the state shows phase.
  bool TickToPhase(Phase phase) {
    return TickUntil([&] { return Snap().phase == phase; });
  }

  // Moves the clock by d (at least to the monitor's next tick) and waits until the monitor has
  // handled that tick and sleeps towards the next one.
  bool Tick(std::chrono::nanoseconds d = kMonitorTick) {
    clock_->Advance(d);
    return WaitUntil([&] { return clock_->Waiting(clock_->Now() + kMonitorTick) > 0; });
  }
  // Ticks the monitor until pred holds, at most max_ticks times.
  bool TickUntil(const std::function<bool()>& pred, int max_ticks = 100) {
    for (int i = 0; i < max_ticks && !pred(); i++) {
      if (!Tick()) return false;
    }
    return pred();
  }
  // Waits until the lobby watcher sleeps towards its next look.
  bool LobbyAsleep() {
    return WaitUntil([&] { return clock_->Waiting(clock_->Now() + kLobbyTick) == 1; });
  }
  // Moves the clock by d and waits until the lobby watcher sleeps again.
  bool Step(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    return LobbyAsleep();
  }

  Application& app() { return *app_; }
  TestGame& game() { return *game_; }
  Clock& clock() { return *clock_; }

 private:
  std::shared_ptr<Clock> clock_ = testutil::ManualClock();
  std::unique_ptr<Application> app_;
  std::shared_ptr<TestGame> game_ = std::make_shared<TestGame>();
  base::Context run_ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  bool returned_ = false;
  base::Error stop_err_;
};

// Reconnect attempts that answer from a list, counting calls.
struct ScriptedAttempts {
  std::mutex mu;
  std::vector<base::Result<std::shared_ptr<SessionControl>>> answers;
  int calls = 0;

  ReconnectFunc Func() {
    return [this](const base::Context&) -> base::Result<std::shared_ptr<SessionControl>> {
      std::lock_guard lock(mu);
      const size_t i = static_cast<size_t>(calls++);
      if (i < answers.size()) return answers[i];
      return base::NewError("no more answers");
    };
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(DisconnectReason, MostSpecificFirst) {
  const base::Error plain = base::NewError("dial failed");
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"none", {}, "连接已关闭"},
      {"lost", base::Wrap(tunnel::ErrRelayLost, "x"), "本机网络中断超过 1 分钟"},
      {"paused", tunnel::ErrPausedTooLong, "房间在主菜单停留过久，中转节点已释放端口"},
      {"admin", base::Wrap(tunnel::ErrClosedByAdministrator, "y"), "中转服务管理员结束了本次会话"},
      {"closed", tunnel::ErrRelayClosed, "中转节点重启或正在维护"},
      {"other", plain, "dial failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisconnectReason(c.err).Message(), c.want) << c.name;
  }
}

TEST(LobbyObservation, FromResult) {
  using std::chrono::system_clock;
  const Time t1 = system_clock::time_point(1000s), t2 = system_clock::time_point(2000s);
  lobby::Result r;
  r.checked_at = t2;
  lobby::Room a;
  a.ip = kIP;
  a.port = 11000;
  a.region = "ap-east-1";
  a.caves = {{kIP, 11001}};
  lobby::Room b;
  b.ip = "198.51.100.1";
  b.port = 12000;
  b.region = "us-east-1";
  r.rooms = {a, b};
  lobby::RegionStatus ra{.region = "ap-east-1", .last_modified = t1};
  lobby::RegionStatus rb{.region = "us-east-1", .last_modified = t2};
  r.regions = {ra, rb};

  lifecycle::LobbyObservation o = LobbyObservationFromResult({}, r);
  EXPECT_TRUE(o.observed);
  EXPECT_EQ(o.checked_at, t2);
  ASSERT_EQ(o.endpoints.size(), 3u);
  EXPECT_EQ(o.endpoints[1].port, 11001);
  EXPECT_EQ(o.endpoints[2].ip, "198.51.100.1");
  EXPECT_EQ(o.last_modified, t2) << "a later room overwrites";

  EXPECT_FALSE(LobbyObservationFromResult(base::NewError("down"), r).observed);
  lobby::Result partial_empty;
  partial_empty.partial = true;
  EXPECT_FALSE(LobbyObservationFromResult({}, partial_empty).observed);
  r.partial = true;
  EXPECT_TRUE(LobbyObservationFromResult({}, r).observed) << "partial with rooms still counts";
}

TEST(Monitor, ForwardsWhileTheWorldIsOpenAndStopsAfterTheGame) {
  StandIn relay(Script{.welcome = Room()});
  auto session = Open(relay);
  ASSERT_TRUE(session);
  MonitorRun run;
  ScriptedAttempts attempts;
  run.Start(ControlOf(session), attempts.Func());
  ASSERT_TRUE(run.AwaitPhase(Phase::kReady));
  EXPECT_EQ(run.Snap().message, "游戏已启动，请照常「创建世界」。主世界和洞穴使用本次分配的端口。");

  run.game().Listen({11000, 11001});
  ASSERT_TRUE(run.TickToPhase(Phase::kForwarding));
  EXPECT_TRUE(run.Snap().hosting);
  EXPECT_EQ(run.Snap().active_ports, kPorts);
  // Several ticks while hosting send one resume only.
  const int seen = run.game().listening_calls();
  ASSERT_TRUE(run.TickUntil([&] { return run.game().listening_calls() >= seen + 3; }));
  EXPECT_EQ(relay.controls(), std::vector<bool>({true}));

  run.Stop();
  ASSERT_TRUE(run.Join());
  State s = run.Snap();
  EXPECT_EQ(s.phase, Phase::kStopped);
  EXPECT_EQ(s.message, "本次转发已结束。");
  EXPECT_FALSE(s.hosting);
  EXPECT_TRUE(s.active_ports.empty());
  EXPECT_EQ(run.game().stops(), 1);
  // The monitor pauses but leaves the session to the runner's cleanup.
  EXPECT_FALSE(session->Done().Done());
  EXPECT_EQ(relay.controls(), std::vector<bool>({true, false}));
  EXPECT_EQ(attempts.Calls(), 0);
}

TEST(Monitor, GameQuittingByItself) {
  const struct {
    const char* name;
    base::Error result;
    Phase phase;
    std::string message;
  } cases[] = {
      {"status 0", {}, Phase::kStopped, "游戏已退出，转发已停止。"},
      {"failure", base::NewError("owned game root exited with status 3"), Phase::kError,
       "游戏已退出：owned game root exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn relay(Script{.welcome = Room()});
    auto session = Open(relay);
    ASSERT_TRUE(session);
    MonitorRun run;
    ScriptedAttempts attempts;
    run.Start(ControlOf(session), attempts.Func());
    ASSERT_TRUE(run.AwaitPhase(Phase::kReady));
    run.game().Quit(c.result);
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.Snap().phase, c.phase);
    EXPECT_EQ(run.Snap().message, c.message);
  }
}

// A tunnel lost while the game runs: which losses start attempts, how they are paced and which
// answers end reconnection.
TEST(Monitor, ReconnectOutcomes) {
  const base::Error other_ip =
      base::MakeError<AddressChangedError>("198.51.100.9", std::vector<uint16_t>{}, false);
  const base::Error other_ports =
      base::MakeError<AddressChangedError>(kIP, std::vector<uint16_t>{12000, 12001}, true);
  const std::string final_lost =
      "公网连接已断开，朋友暂时无法加入。游戏仍在运行：请在游戏内保存并退出，再重新开始转发。";
  const struct {
    const char* name;
    std::vector<base::Error> failures;  // answers before the run is stopped
    std::string final_message;
  } cases[] = {
      {"other IP then same IP other ports",
       {other_ip, other_ports},
       "公网连接已断开，原端口已被其他房间占用，无法自动恢复。游戏仍在运行：请在游戏内保存并退出，"
       "再"
       "重新开始转发。"},
      {"login expired", {base::Wrap(account::ErrLoginExpired, "x")}, final_lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn relay(Script{.welcome = Room()});
    auto session = Open(relay);
    ASSERT_TRUE(session);
    MonitorRun run;
    ScriptedAttempts attempts;
    for (const base::Error& e : c.failures) attempts.answers.push_back(e);
    run.Start(ControlOf(session), attempts.Func());
    ASSERT_TRUE(run.AwaitPhase(Phase::kReady));
    (void)session->Close();
    ASSERT_TRUE(WaitUntil([&] { return attempts.Calls() == 1; }));
    for (size_t i = 1; i < c.failures.size(); i++) {
      // Each retryable failure waits its back-off on the clock before the next attempt.
      ASSERT_TRUE(WaitUntil([&] { return run.Snap().reconnect == Reconnect::kRetrying; }));
      // Two ticks, well inside the back-off, without an attempt.
      ASSERT_TRUE(run.Tick());
      ASSERT_TRUE(run.Tick());
      EXPECT_EQ(attempts.Calls(), static_cast<int>(i));
      run.clock().Advance(
          RetryDelay(c.failures[i - 1], static_cast<int>(i - 1), kReconnectDelayCap));
      ASSERT_TRUE(WaitUntil([&] { return attempts.Calls() == static_cast<int>(i) + 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return run.Snap().message == c.final_message; }));
    EXPECT_EQ(run.Snap().phase, Phase::kDisconnected);
    EXPECT_EQ(run.Snap().reconnect, Reconnect::kNone);
    ASSERT_TRUE(run.Tick(10min));
    ASSERT_TRUE(run.Tick());
    EXPECT_EQ(attempts.Calls(), static_cast<int>(c.failures.size())) << "final: no more attempts";
    run.Stop();
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.Snap().phase, Phase::kError);
    EXPECT_EQ(run.Snap().message, "公网连接已断开：连接已关闭");
  }
}

// Ends the session from the relay's side with reason, the way a relay closes it.
void CloseFromRelay(StandIn& relay, const std::string& reason) {
  quic::Connection conn = relay.conn();
  ASSERT_TRUE(conn);
  conn.CloseWithError(0, reason);
}

TEST(Monitor, AdministratorCloseIsFinal) {
  StandIn relay(Script{.welcome = Room()});
  auto session = Open(relay);
  ASSERT_TRUE(session);
  MonitorRun run;
  ScriptedAttempts attempts;
  run.Start(ControlOf(session), attempts.Func());
  ASSERT_TRUE(run.AwaitPhase(Phase::kReady));
  CloseFromRelay(relay, "closed by administrator");
  ASSERT_TRUE(WaitUntil([&] { return run.Snap().phase == Phase::kDisconnected; }));
  EXPECT_EQ(run.Snap().reconnect, Reconnect::kNone);
  ASSERT_TRUE(run.Tick(1min));
  ASSERT_TRUE(run.Tick());
  EXPECT_EQ(attempts.Calls(), 0);
  run.Stop();
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(run.Snap().phase, Phase::kError);
  EXPECT_EQ(run.Snap().message, "公网连接已断开：中转服务管理员结束了本次会话");
}

TEST(Monitor, PausedTooLongWaitsForTheWorld) {
  StandIn relay(Script{.welcome = Room()});
  auto session = Open(relay);
  ASSERT_TRUE(session);
  StandIn again(Script{.welcome = Room()});
  auto replacement = Open(again);
  ASSERT_TRUE(replacement);
  MonitorRun run;
  ScriptedAttempts attempts;
  attempts.answers.push_back(ControlOf(replacement));
  run.Start(ControlOf(session), attempts.Func());
  ASSERT_TRUE(run.AwaitPhase(Phase::kReady));
  CloseFromRelay(relay, "paused too long");
  ASSERT_TRUE(WaitUntil([&] { return run.Snap().reconnect == Reconnect::kAwaitWorld; }));
  const int seen = run.game().listening_calls();
  ASSERT_TRUE(run.TickUntil([&] { return run.game().listening_calls() >= seen + 3; }));
  EXPECT_EQ(attempts.Calls(), 0);

  run.game().Listen({11000});
  // A tick finds the world; the attempt then runs on a thread of its own, whatever the clock.
  ASSERT_TRUE(run.TickUntil([&] { return run.Snap().reconnect != Reconnect::kAwaitWorld; }));
  ASSERT_TRUE(WaitUntil([&] { return attempts.Calls() == 1; }));
  ASSERT_TRUE(run.TickToPhase(Phase::kForwarding));
  EXPECT_EQ(again.controls(), std::vector<bool>({true})) << "forwarding resumes on the new one";
  run.Stop();
  ASSERT_TRUE(run.Join());
  EXPECT_EQ(run.Snap().phase, Phase::kStopped);
}

// The relay refuses a forwarding change but keeps the session: it is closed before the
// replacement is asked for, so the relay lets the room's ports go.
TEST(Monitor, RefusedForwardingClosesTheSessionFirst) {
  Script refusing{.welcome = Room()};
  refusing.on_control = [](const wire::Control&) {
    return std::optional<wire::ControlResult>({false, "not now"});
  };
  StandIn relay(refusing);
  auto session = Open(relay);
  ASSERT_TRUE(session);
  StandIn again(Script{.welcome = Room()});
  auto replacement = Open(again);
  ASSERT_TRUE(replacement);
  MonitorRun run;
  bool first_ended_at_attempt = false;
  int calls = 0;
  run.Start(ControlOf(session),
            [&](const base::Context&) -> base::Result<std::shared_ptr<SessionControl>> {
              calls++;
              first_ended_at_attempt = session->Done().Done();
              return ControlOf(replacement);
            });
  run.game().Listen({11000, 11001});
  ASSERT_TRUE(run.TickUntil([&] { return again.controls() == std::vector<bool>({true}); }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(first_ended_at_attempt);
  ASSERT_TRUE(run.TickToPhase(Phase::kForwarding));
  run.Stop();
  ASSERT_TRUE(run.Join());
}

// The lobby is looked up at the first 5 s tick after hosting begins, then at most every 45 s, and
// never while no world is hosted. The lobby cache lives 30 s, so every search shows as a download.
TEST(LobbyWatcher, SearchesOnlyWhileHosting) {
  const std::string discovery = "/regioncapabilities-v2.json", eu = "/eu-west-1-Steam.json.gz";
  auto fake = testing::FakeLobby::Start({discovery, eu});
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  (*fake)->Set(discovery, {200, R"({"LobbyRegions":[{"Region":"eu-west-1"}]})", {}});
  (*fake)->Set(eu,
               {200, testing::Gzip(R"([{"name":"w","__addr":"203.0.113.7","port":11000}])"), {}});
  lobby::Service::Options lo;
  https::ClientOptions client;
  client.ca_pem = (*fake)->CertPem();
  lo.client = client;
  lo.origin = {"127.0.0.1", (*fake)->Port()};
  lo.ttl = 30s;
  MonitorRun run({}, lo);
  const auto searches = [&] { return (*fake)->Downloads(discovery); };
  StandIn relay(Script{.welcome = Room()});
  auto session = Open(relay);
  ASSERT_TRUE(session);
  ScriptedAttempts attempts;
  run.Start(ControlOf(session), attempts.Func());
  ASSERT_TRUE(run.AwaitPhase(Phase::kReady));
  ASSERT_TRUE(run.LobbyAsleep());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(run.Step(5s));
  EXPECT_EQ(searches(), 0) << "not hosting";

  run.game().Listen({11000, 11001});
  ASSERT_TRUE(run.TickToPhase(Phase::kForwarding));
  ASSERT_TRUE(run.Step(5s));
  EXPECT_EQ(searches(), 1) << "first tick after hosting began";
  for (int i = 0; i < 8; i++) ASSERT_TRUE(run.Step(5s));  // 40 s: the cache has expired meanwhile
  EXPECT_EQ(searches(), 1);
  ASSERT_TRUE(run.Step(5s));
  EXPECT_EQ(searches(), 2) << "45 s after the first";

  run.game().Listen({});
  const int seen = run.game().listening_calls();
  ASSERT_TRUE(run.TickUntil([&] { return run.game().listening_calls() >= seen + 2; }));
  ASSERT_TRUE(run.Step(5s));  // past the machine's closing debounce
  ASSERT_TRUE(run.TickToPhase(Phase::kReady));
  for (int i = 0; i < 12; i++) ASSERT_TRUE(run.Step(5s));
  EXPECT_EQ(searches(), 2) << "world closed";
  run.Stop();
  ASSERT_TRUE(run.Join());
}

TEST(ReplaceSession, KeepsTheRoomAddressOrRefuses) {
  const struct {
    const char* name;
    wire::Welcome welcome;
    bool ok;
    bool same_ip;
  } cases[] = {
      {"same address", Room(), true, false},
      {"other ports", Room(kIP, {12000, 12001}), false, true},
      {"ports swapped", Room(kIP, {11001, 11000}), false, true},
      {"other IP", Room("198.51.100.9"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TestHome home;
    StandIn relay(Script{.welcome = c.welcome});
    Config cfg;
    cfg.network = RelaySettings(relay);
    cfg.network.start_paused = false;
    MonitorRun run(cfg);
    auto [tunnel_ctx, cancel] = base::WithCancel(base::Context::Background());
    const SessionHint hint{"", kIP, kPorts};
    // The first session's proxy address, free again once it closed, as after a lost tunnel.
    std::string proxy;
    {
      auto first = Open(relay);
      ASSERT_TRUE(first);
      proxy = first->ProxyURL().substr(std::string("http://").size());
    }
    auto r = run.app().lease().Replace(base::Context::Background(), tunnel_ctx, proxy, cfg, hint);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
    if (r.ok()) {
      EXPECT_EQ((*r)->ProxyURL(), "http://" + proxy);
      (*r)->Close();
    } else {
      const auto* changed = base::As<AddressChangedError>(r.error());
      ASSERT_NE(changed, nullptr) << r.error().Message();
      EXPECT_EQ(changed->same_ip(), c.same_ip);
      EXPECT_EQ(ReconnectFinal(r.error()), c.same_ip);
      EXPECT_TRUE(WaitUntil([&] { return relay.open_connections() == 0; }));
    }
    cancel();
  }
}

TEST(ReplaceSession, CancelledAttemptLeavesNothing) {
  testutil::TestHome home;
  StandIn relay(Script{.welcome = Room()});
  Config cfg;
  cfg.network = RelaySettings(relay);
  MonitorRun run(cfg);
  auto [attempt, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = run.app().lease().Replace(attempt, base::Context::Background(), "", cfg,
                                     SessionHint{"", kIP, kPorts});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(WaitUntil([&] { return relay.open_connections() == 0; }));
}

}  // namespace
}  // namespace pellmora::app
