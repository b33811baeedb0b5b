// Hosting runs end to end: the controller driven like the window (hostdriver) on the client side
// of a network lab, against the real coordinator and relay on the fleet side, with the stand-in
// Steam and game.
#include "testing/hostdriver/hostrun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/files.h"

namespace pellmora::hostrun {
namespace {

using namespace std::chrono_literals;
using netlab::Lab;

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
    if (lab_ && HasFailure()) lab_->Keep();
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
  hostrun::Run& run = **made;
  ASSERT_FALSE(run.Send("start"));
  auto started = run.AwaitResult("start", 10s);
  ASSERT_TRUE(started.ok() && started->empty()) << (started.ok() ? *started : "");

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
  ASSERT_FALSE(lab.StopRelay());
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
  EXPECT_EQ(SessionFolders(run.copies()), 1);
}

}  // namespace
}  // namespace pellmora::hostrun
