// Hosting runs end to end: the controller driven like the window (hostdriver) on the client side
// of a network lab, against the real coordinator and relay on the fleet side, with the stand-in
// Steam and game.
#include "testing/hostdriver/hostrun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "internal/base/files.h"
#include "internal/shared/fleet/records.h"
#include "internal/shared/wire/messages.h"
#include "testing/relayclient/relay_client.h"

namespace pellmora::hostrun {
namespace {

using namespace std::chrono_literals;
using netlab::Lab;

// Inside a test body, Run names the test's own member.
using HostRun = Run;

const std::vector<size_t> kSizes = {1, 1000, 1001, 65507};

class HostRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ten room ports: the dev user's runs take the lowest pair free for it.
    auto lab = Lab::Start({.hosts = {"api.klei.com"}, .port_min = 40010, .port_max = 40019});
    if (!lab.ok() && base::Is(lab.error(), netlab::ErrNoNamespaces)) return;
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab).release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!lab_) GTEST_SKIP() << "SKIPPED LOUDLY: network namespaces cannot be made here";
  }
  void TearDown() override {
    if (lab_ && HasFailure()) {
      lab_->Keep();
      std::printf("the lab's folder with every log is kept: %s\n", lab_->dir().c_str());
    }
  }

  static Lab* lab_;
};

Lab* HostRuns::lab_ = nullptr;

// The game's https_proxy, as its report shows it.
std::string GameProxy(const Run& run) {
  auto report = run.GameReport();
  if (!report.ok()) return "";
  const auto* env = report->if_contains("env");
  if (!env || !env->is_object()) return "";
  const auto* proxy = env->as_object().if_contains("https_proxy");
  return proxy && proxy->is_string() ? std::string(proxy->as_string()) : "";
}

// Starts the run once the client has confirmed its login (a login the account service refuses
// is dropped, and a start without one is refused) and waits for the start's result.
base::Error Start(HostRun& run) {
  auto confirmed = run.Await(
      "confirmed login", [](const Seen& s) { return s.verified(); }, 30s);
  if (!confirmed.ok()) return confirmed.error();
  if (base::Error e = run.Send("start")) return e;
  auto started = run.AwaitResult("start", 30s);
  if (!started.ok()) return started.error();
  if (!started->empty()) return base::Errorf("start refused: %v", *started);
  return {};
}

// Whether the game wrote its first report (it then takes signals).
bool WaitReport(const Run& run) {
  return !Lab::WaitFor(30s, "game report",
                       [&]() -> base::Result<bool> { return run.GameReport().ok(); });
}

TEST_F(HostRuns, OneRun) {
  Lab& lab = *lab_;
  ASSERT_FALSE(EndClientSteam(lab));
  auto made = Run::Begin(lab, {.name = "one", .game_options = "-fake_save_ms=1000"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  HostRun& run = **made;
  {
    base::Error started = Start(run);
    ASSERT_FALSE(started) << started.Message();
  }

  // Steam is started, the room leased, the copy prepared and the game launched.
  auto ready = run.Await(
      "ready", [](const Seen& s) { return s.phase() == "ready"; }, 90s);
  ASSERT_TRUE(ready.ok()) << ready.error().Message();
  const std::vector<std::string> phases = run.Phases();
  const std::vector<std::string> want = {"idle",       "connecting", "steam",
                                         "connecting", "preparing",  "ready"};
  EXPECT_EQ(phases, want);
  std::vector<std::string> preparing;
  for (const Seen& s : run.seen()) {
    if (s.phase() == "preparing" &&
        std::find(preparing.begin(), preparing.end(), s.message()) == preparing.end()) {
      preparing.push_back(s.message());
    }
  }
  EXPECT_GE(preparing.size(), 2u) << "progress texts while preparing";
  const std::vector<uint16_t> ports = run.last().ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(run.last().state.at("public_ip").as_string(), netlab::kPublicIP);

  // A friend before the world exists gets no answer: forwarding is paused on the relay.
  auto early = lab.FriendsEcho(1, ports, {100}, 1s);
  ASSERT_TRUE(early.ok()) << early.error().Message();
  EXPECT_EQ(early->answered, 0);

  // The world is created: forwarding within 2 s.
  ASSERT_TRUE(WaitReport(run));
  const auto created = Clock::now();
  ASSERT_FALSE(run.SignalGame(SIGUSR1));
  auto fwd = run.Await(
      "forwarding", [](const Seen& s) { return s.phase() == "forwarding"; }, 10s, *ready);
  ASSERT_TRUE(fwd.ok()) << fwd.error().Message();
  EXPECT_LT(run.seen()[*fwd].at - created, 2s);
  EXPECT_TRUE(run.seen()[*fwd].hosting());

  // Two friends, every size, both room ports: each answer from the room's own address and port.
  auto echo = lab.FriendsEcho(2, ports, kSizes, 5s);
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->sent, 16);
  EXPECT_EQ(echo->answered, 16) << echo->problem;

  // The game's HTTPS leaves through the relay: the stub sees the relay's address.
  const std::string proxy = GameProxy(run);
  ASSERT_TRUE(proxy.starts_with("http://127.0.0.1:")) << proxy;
  auto https = lab.RunClient({"curl", "-sS", "--max-time", "10", "--proxy", proxy, "--cacert",
                              lab.dir() + "/authority.pem", "https://api.klei.com/"},
                             "game-https", 20s);
  ASSERT_TRUE(https.ok()) << https.error().Message();
  EXPECT_EQ(https->code, 0) << https->err;
  EXPECT_EQ(https->out, netlab::kPublicIP);

  // The world is closed: back to ready.
  ASSERT_FALSE(run.SignalGame(SIGUSR2));
  auto closed = run.Await(
      "ready after the world closed",
      [](const Seen& s) { return s.phase() == "ready" && !s.hosting(); }, 10s, *fwd);
  ASSERT_TRUE(closed.ok()) << closed.error().Message();

  // The relay restarts: disconnected and retrying, then restored on the same address and ports.
  {
    base::Error stop = lab.StopRelay();
    ASSERT_FALSE(stop) << stop.Message();
  }
  auto lost = run.Await(
      "disconnected",
      [](const Seen& s) { return s.phase() == "disconnected" && s.reconnect() == "retrying"; }, 20s,
      *closed);
  ASSERT_TRUE(lost.ok()) << lost.error().Message();
  ASSERT_FALSE(lab.StartRelay());
  auto back = run.Await(
      "restored", [](const Seen& s) { return s.message() == "公网连接已恢复，地址和端口不变。"; },
      60s, *lost);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(run.seen()[*back].phase(), "ready");
  EXPECT_EQ(run.seen()[*back].ports(), ports);
  ASSERT_FALSE(run.SignalGame(SIGUSR1));
  auto again = run.Await(
      "forwarding again", [](const Seen& s) { return s.phase() == "forwarding"; }, 10s, *back);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  echo = lab.FriendsEcho(2, ports, {1000}, 5s);
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->answered, 4) << echo->problem;

  // Stop: the game saves (taking a second) before the relay's room ends.
  const int released = RelayLogCount(lab, "\"session released\"");
  ASSERT_FALSE(run.Send("stop"));
  struct stat st;
  ASSERT_FALSE(Lab::WaitFor(30s, "the game saved and the room ended", [&]() -> base::Result<bool> {
    const bool room_ended = RelayLogCount(lab, "\"session released\"") > released;
    const bool saved = stat(run.save_path().c_str(), &st) == 0;
    if (room_ended && !saved) return base::NewError("the room ended before the game saved");
    return room_ended;
  }));
  auto stopped = run.Await(
      "stopped", [](const Seen& s) { return s.phase() == "stopped"; }, 30s, *again);
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_EQ(run.seen()[*stopped].message(), "本次转发已结束。");
  EXPECT_EQ(run.Phases(*again), (std::vector<std::string>{"forwarding", "stopping", "stopped"}));

  // Close: the driver exits cleanly, nothing of the run is left.
  ASSERT_FALSE(run.Send("close"));
  auto code = run.Exit(60s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 0);
  auto ps = ClientProcesses(lab);
  ASSERT_TRUE(ps.ok()) << ps.error().Message();
  for (const std::string& p : *ps) {
    EXPECT_EQ(p.find("pellmora-fakegame"), std::string::npos) << p;
    EXPECT_EQ(p.find("--pellmora-owned-process-guardian-v1"), std::string::npos) << p;
    EXPECT_EQ(p.find("hostdriver/hostdriver "), std::string::npos) << p;
  }
  auto udp = lab.client().Bound("udp");
  ASSERT_TRUE(udp.ok());
  EXPECT_TRUE(udp->empty()) << "a socket of the run is left on the client side";
  EXPECT_EQ(gamefixture::SessionFolders(run.copies()), 1);
}

// Lines of a lab log that contain text.
int LogCount(const Lab& lab, const std::string& name, const std::string& text) {
  auto log = base::ReadFileUpTo(lab.OutPath(name), 64 << 20);
  if (!log.ok()) return 0;
  int n = 0;
  for (size_t at = 0; (at = log->find(text, at)) != std::string::npos; ++at) ++n;
  return n;
}

base::Error ClientShell(Lab& lab, const std::string& script) {
  auto o = lab.RunClient({"/bin/sh", "-ec", script}, "shell", 10s);
  if (!o.ok()) return o.error();
  if (o->code != 0) return base::Errorf("%v exited with %d: %v", script, o->code, o->err);
  return {};
}

// The client side's rule that drops what the relay sends it, and the packets it dropped so far.
constexpr char kDropFromRelay[] = "INPUT -p udp -s 11.22.33.44 --sport 40002 -j DROP";
base::Result<int> DroppedFromRelay(Lab& lab) {
  auto o = lab.RunClient(
      {"/bin/sh", "-ec", "iptables -nvxL INPUT | awk '$3 == \"DROP\" { print $1 }'"}, "shell", 10s);
  if (!o.ok()) return o.error();
  if (o->code != 0 || o->out.empty()) return base::Errorf("no drop counter: %v", o->err);
  return std::stoi(o->out);
}

// An installation whose copy takes a while (the copy is checked file by file).
gamefixture::InstallPlan SlowInstall() {
  gamefixture::InstallPlan plan;
  plan.filler_files = 48;
  plan.filler_bytes = 4 << 20;
  return plan;
}

bool Ended(const Seen& s) {
  return !s.state.at("running").as_bool() && (s.phase() == "stopped" || s.phase() == "error");
}

TEST_F(HostRuns, FurtherRuns) {
  Lab& lab = *lab_;
  const std::string stop_text = "启动已取消，转发已停止。";
  std::unique_ptr<netlab::HeldUdpPort> held;
  std::unique_ptr<relayclient::Client> other;
  // When the current row's run was started (rooms allocated since are its own).
  std::chrono::system_clock::time_point row_started;
  gamefixture::InstallPlan unsupported;
  unsupported.executable.slices[0].master_copies = 0;
  struct Row {
    std::string name;
    RunPlan plan;
    // Arranges the row before the start and undoes that after the run.
    std::function<base::Error()> arrange, undo;
    // Drives the started run to its end (nullptr: the run ends by itself).
    std::function<void(HostRun&)> drive;
    std::string phase;
    std::string message;          // ends in "…": its beginning
    std::vector<uint16_t> ports;  // leased at the end; empty: not checked
    bool room_ends = true;        // the relay logs the room's end
  };
  // Drives a run whose room the administrator closes: the run ends disconnected for good, without
  // an attempt to reconnect. With lose_close the client's side drops what the relay sends from
  // before the close until the relay has released the room, after its close left: a quiet room's
  // one close packet lost on the way. The client then hears the close only when its next packet,
  // a keep-alive, meets it again.
  auto closed_by_admin = [&](bool lose_close) -> std::function<void(HostRun&)> {
    return [&, lose_close](HostRun& run) {
      auto ready = run.Await(
          "ready", [](const Seen& s) { return s.phase() == "ready"; }, 60s);
      ASSERT_TRUE(ready.ok()) << ready.error().Message();
      const int assigned = LogCount(lab, "coordinator", "\"session assigned\"");
      const int released = RelayLogCount(lab, "\"session released\"");
      if (lose_close) {
        ASSERT_FALSE(ClientShell(lab, std::string("iptables -I ") + kDropFromRelay));
      }
      // The listing is the relay's last heartbeat's (one a second): this run's room may not be
      // in it yet. Only this run's room is closed: its ports, allocated after the start.
      const std::vector<uint16_t> ports = run.seen()[*ready].ports();
      std::vector<std::string> asked;
      ASSERT_FALSE(Lab::WaitFor(30s, "this run's room listed", [&]() -> base::Result<bool> {
        auto ids = lab.CloseRoomsAsAdmin([&](const fleet::Room& r) {
          auto allocated = fleet::ParseTime(r.started);
          return r.ports == ports && allocated.ok() && *allocated >= row_started;
        });
        if (!ids.ok()) return ids.error();
        asked = *ids;
        return !asked.empty();
      }));
      ASSERT_EQ(asked.size(), 1u);
      // The relay closes it at its next heartbeat.
      ASSERT_FALSE(Lab::WaitFor(30s, "the relay closing the room", [&]() -> base::Result<bool> {
        return RelayLogCount(lab, "\"msg\":\"room closed by administrator\",\"room\":\"" +
                                      asked[0] + "\"") > 0;
      }));
      if (lose_close) {
        // The relay releases the room on the thread that sent the close, after it.
        ASSERT_FALSE(Lab::WaitFor(30s, "the room released", [&]() -> base::Result<bool> {
          return RelayLogCount(lab, "\"session released\"") > released;
        }));
        auto dropped = DroppedFromRelay(lab);
        ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
        EXPECT_GT(*dropped, 0);
        run.Poll();
        ASSERT_NE(run.last().phase(), "disconnected") << "the close was not lost";
        ASSERT_FALSE(ClientShell(lab, std::string("iptables -D ") + kDropFromRelay));
      }
      // The client hears the close at once, or with its next keep-alive (10 s) after a loss.
      auto final = run.Await(
          "final disconnection",
          [](const Seen& s) { return s.phase() == "disconnected" && s.reconnect().empty(); }, 30s,
          *ready);
      ASSERT_TRUE(final.ok()) << final.error().Message();
      EXPECT_EQ(run.seen()[*final].message(),
                "公网连接已断开，朋友暂时无法加入。游戏仍在运行：请在游戏内保存并退出，再重新开始"
                "转发。");
      if (other) {
        EXPECT_FALSE(other->WaitClosed(0ms)) << "the other room was closed too";
      }
      ASSERT_FALSE(run.Send("stop"));
      ASSERT_TRUE(run.Await("end", Ended, 60s).ok());
      for (const Seen& s : run.seen()) EXPECT_NE(s.reconnect(), "retrying") << "an attempt";
      EXPECT_EQ(LogCount(lab, "coordinator", "\"session assigned\""), assigned) << "an attempt";
    };
  };
  const Row rows[] = {
      // First, while no Steam runs: the run starts it, then meets the shards.
      {"wrong shards",
       {.shards = "Caves,Master"},
       [&] { return EndClientSteam(lab); },
       nullptr,
       nullptr,
       "error",
       "内置开房需要 Master、Caves 两个分片，顺序不可变",
       {},
       false},
      {"stop while connecting",
       {},
       // The coordinator answers; the relay's handshake never does.
       [&] {
         return ClientShell(lab, "iptables -A OUTPUT -p udp -d 11.22.33.44 --dport 40002 -j DROP");
       },
       [&] {
         return ClientShell(lab, "iptables -D OUTPUT -p udp -d 11.22.33.44 --dport 40002 -j DROP");
       },
       [&](HostRun& run) {
         const int assigned = LogCount(lab, "coordinator", "\"session assigned\"");
         const int allocated = RelayLogCount(lab, "\"session allocated\"");
         ASSERT_FALSE(Lab::WaitFor(30s, "assignment", [&]() -> base::Result<bool> {
           return LogCount(lab, "coordinator", "\"session assigned\"") > assigned;
         }));
         run.Poll();
         EXPECT_EQ(run.last().phase(), "connecting");
         ASSERT_FALSE(run.Send("stop"));
         ASSERT_TRUE(run.Await("end", Ended, 30s).ok());
         EXPECT_EQ(RelayLogCount(lab, "\"session allocated\""), allocated) << "no room";
       },
       "stopped",
       stop_text,
       {},
       false},
      {"stop while preparing",
       {.install = SlowInstall()},
       nullptr,
       nullptr,
       [&](HostRun& run) {
         ASSERT_TRUE(
             run.Await(
                    "preparing", [](const Seen& s) { return s.phase() == "preparing"; }, 60s)
                 .ok());
         ASSERT_FALSE(run.Send("stop"));
       },
       "stopped",
       stop_text,
       {},
       true},
      {"relay stopped while preparing",
       {.install = SlowInstall()},
       nullptr,
       [&] { return lab.StartRelay(); },
       [&](HostRun& run) {
         ASSERT_TRUE(
             run.Await(
                    "preparing", [](const Seen& s) { return s.phase() == "preparing"; }, 60s)
                 .ok());
         ASSERT_FALSE(lab.StopRelay());
         ASSERT_TRUE(run.Await("end", Ended, 60s).ok());
         EXPECT_FALSE(run.GameReport().ok()) << "the game was started";
       },
       "error",
       "准备期间公网连接已断开，未启动游戏：…",
       {},
       false},
      {"unsupported build",
       {.install = unsupported},
       nullptr,
       nullptr,
       nullptr,
       "error",
       "准备内置开房动态端口失败：…",
       {},
       true},
      {"game quits by itself",
       {.game_options = "-fake_exit=0"},
       nullptr,
       nullptr,
       nullptr,
       "stopped",
       "游戏已退出，转发已停止。",
       {},
       true},
      {"game fails by itself",
       {.game_options = "-fake_exit=3"},
       nullptr,
       nullptr,
       nullptr,
       "error",
       "游戏已退出：…",
       {},
       true},
      {"closed by the administrator",
       {},
       // Another room on the relay meanwhile: the coordinator's listing holds more than this
       // run's room, as it does while it still shows a room that ended.
       [&]() -> base::Error {
         if (base::Error e = lab.client().InNetwork([&] {
               auto c = relayclient::Client::Dial(lab.relay_address(), lab.relay_fingerprint());
               if (c.ok()) other = std::move(*c);
             })) {
           return e;
         }
         if (!other) return base::NewError("cannot reach the relay");
         wire::Hello hello;
         hello.token = lab.relay_token();
         hello.shards = std::vector<std::string>{"Master", "Caves"};
         hello.start_paused = true;
         // The top of the range: the runs take the lowest pairs.
         hello.ports = {40018, 40019};
         auto welcome = other->Hello(hello);
         if (!welcome.ok()) return welcome.error();
         return welcome->error.empty() ? base::Error() : base::NewError(welcome->error);
       },
       [&]() -> base::Error {
         other.reset();
         return {};
       },
       closed_by_admin(false),
       "error",
       "公网连接已断开：中转服务管理员结束了本次会话",
       {},
       true},
      {"closed by the administrator, the one close lost",
       {},
       nullptr,
       [&] { return ClientShell(lab, std::string("iptables -D ") + kDropFromRelay + " || true"); },
       closed_by_admin(true),
       "error",
       "公网连接已断开：中转服务管理员结束了本次会话",
       {},
       true},
      {"room port taken on this computer",
       {},
       [&]() -> base::Error {
         // The relay hands the lowest pair first.
         held = std::make_unique<netlab::HeldUdpPort>(lab.client(), 40010, false);
         return held->bound() ? base::Error() : base::NewError("cannot bind 40010");
       },
       [&]() -> base::Error {
         held.reset();
         return {};
       },
       [&](HostRun& run) {
         auto ready = run.Await(
             "ready", [](const Seen& s) { return s.phase() == "ready"; }, 60s);
         ASSERT_TRUE(ready.ok()) << ready.error().Message();
         const auto& logs = run.seen()[*ready].state.at("logs").as_array();
         EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& l) {
           return l.as_string().find("local port conflict; requesting another lease") !=
                  std::string::npos;
         }));
         ASSERT_TRUE(WaitReport(run));
         ASSERT_FALSE(run.Send("stop"));
       },
       "stopped",
       "本次转发已结束。",
       {40012, 40013},
       true},
      {"game ignores SIGTERM",
       {.game_options = "-fake_ignore_term"},
       nullptr,
       nullptr,
       [&](HostRun& run) {
         ASSERT_TRUE(run.Await(
                            "ready", [](const Seen& s) { return s.phase() == "ready"; }, 60s)
                         .ok());
         // Stopped before it set its handlers, the game would simply die.
         ASSERT_TRUE(WaitReport(run));
         ASSERT_FALSE(run.Send("stop"));
       },
       "error",
       "本次游戏未在限定时间内退出，已强制清理；未保存的进度可能丢失。",
       {},
       true},
  };
  int n = 0;
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    row.plan.name = "row-" + std::to_string(++n);
    if (row.arrange) {
      ASSERT_FALSE(row.arrange());
    }
    const int released = RelayLogCount(lab, "\"session released\"");
    auto made = Run::Begin(lab, row.plan);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    HostRun& run = **made;
    row_started = std::chrono::system_clock::now();
    {
      base::Error started = Start(run);
      ASSERT_FALSE(started) << started.Message();
    }
    if (row.drive) row.drive(run);
    auto end = run.Await("end", Ended, 60s);
    EXPECT_TRUE(end.ok()) << end.error().Message();
    if (end.ok()) {
      const Seen& s = run.seen()[*end];
      EXPECT_EQ(s.phase(), row.phase) << s.message();
      if (row.message.ends_with("…")) {
        EXPECT_TRUE(s.message().starts_with(row.message.substr(0, row.message.size() - 3)))
            << s.message();
      } else {
        EXPECT_EQ(s.message(), row.message);
      }
      if (!row.ports.empty()) {
        EXPECT_EQ(s.ports(), row.ports);
      }
    }
    if (row.name == "wrong shards") {
      const auto phases = run.Phases();
      EXPECT_NE(std::find(phases.begin(), phases.end(), "steam"), phases.end());
    }
    ASSERT_FALSE(run.Send("close"));
    EXPECT_TRUE(run.Exit(60s).ok());
    if (row.undo) {
      EXPECT_FALSE(row.undo());
    }
    if (row.room_ends) {
      EXPECT_FALSE(Lab::WaitFor(10s, "the room's end", [&]() -> base::Result<bool> {
        return RelayLogCount(lab, "\"session released\"") > released;
      }));
    }
    auto ps = ClientProcesses(lab);
    ASSERT_TRUE(ps.ok()) << ps.error().Message();
    for (const std::string& p : *ps) {
      EXPECT_EQ(p.find("pellmora-fakegame"), std::string::npos) << p;
      EXPECT_EQ(p.find("--pellmora-owned-process-guardian-v1"), std::string::npos) << p;
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace pellmora::hostrun
