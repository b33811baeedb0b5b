// Whole runs through the controller: a generated installation, the stand-in game run from the
// private copy with the built program as its guardian, and a scripted self-hosted relay (which
// holds no room sockets here, so the leased ports are free on this computer).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "internal/base/lookup_test_util.h"
#include "internal/client/app/controller.h"
#include "internal/client/app/test_util.h"
#include "internal/client/launcher/tree.h"
#include "internal/https/test_util.h"
#include "testing/gamefixture/gamefixture.h"
#include "testing/scriptrelay/scriptrelay.h"

namespace pellmora::app {
namespace {

using namespace std::chrono_literals;
using scriptrelay::Script;
using scriptrelay::StandIn;
using testutil::WaitUntil;

wire::Welcome Room() {
  wire::Welcome w;
  w.public_ip = "203.0.113.7";
  w.ports = std::vector<uint16_t>{11000, 11001};
  return w;
}

// One controller over a fresh home, installation and relay. game_env is what the stand-in game
// reads from PELLMORA_FAKEGAME.
class WholeRun {
 public:
  WholeRun(Script script, const std::string& game_env,
           const gamefixture::InstallPlan& install = gamefixture::InstallPlan{})
      : relay_(std::move(script)) {
    launcher::SetGuardianExecutableForTesting(std::string(PELLMORA_TEST_BINARY_DIR) +
                                              "/cmd/pellmora/pellmora");
    ::setenv("PELLMORA_FAKEGAME", game_env.c_str(), 1);
    generated_ = gamefixture::Generate(install, home_ / "game");
    cfg_.network.address = relay_.Addr();
    cfg_.network.token = "operator-token";
    cfg_.network.fingerprint = relay_.Fingerprint();
    cfg_.network.shards = {"Master", "Caves"};
    cfg_.game.game_dir = home_ / "game";
    cfg_.cache_dir = home_ / "copies";
    cfg_.path = home_ / "client.json";
  }
  ~WholeRun() {
    if (c_) (void)c_->Close(base::Context::Background());
    ::unsetenv("PELLMORA_FAKEGAME");
  }

  Config& cfg() { return cfg_; }
  base::Error generated() const { return generated_; }
  StandIn& relay() { return relay_; }
  Controller& c(Hooks hooks = {}) {
    if (!c_) {
      Options opts;
      opts.hooks = std::move(hooks);
      lobby::Service::Options lo;
      lo.origin = {"127.0.0.1", 1};  // never reachable: no search leaves this computer
      opts.lobby = lo;
      c_ = Controller::New(base::Context::Background(), cfg_, std::move(opts));
    }
    return *c_;
  }
  bool AwaitPhase(Phase phase, std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return c().Snapshot().phase == phase; }, limit);
  }
  bool AwaitEnd(std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return !c().Snapshot().running; }, limit);
  }
  // Closes and destroys the controller, and so its hooks.
  void DropController() { c_.reset(); }
  const testutil::TestHome& home() const { return home_; }

 private:
  testutil::TestHome home_;
  StandIn relay_;
  Config cfg_;
  base::Error generated_;
  std::unique_ptr<Controller> c_;
};

TEST(HostingRun, HostsForwardsAndStopsAfterTheGameSaved) {
  WholeRun run(Script{.welcome = Room()}, "");
  ASSERT_FALSE(run.generated()) << run.generated().Message();
  const std::string saved = run.home() / "saved";
  ::setenv("PELLMORA_FAKEGAME", ("-fake_host,-fake_save=" + saved).c_str(), 1);
  ASSERT_FALSE(run.c().Start());
  EXPECT_EQ(run.c().Start().Message(), "转发会话已启动，请在游戏中创建世界");
  ASSERT_TRUE(run.AwaitPhase(Phase::kForwarding)) << run.c().Snapshot().message;
  State s = run.c().Snapshot();
  EXPECT_EQ(s.public_ip, "203.0.113.7");
  EXPECT_EQ(s.ports, (std::vector<uint16_t>{11000, 11001}));
  EXPECT_TRUE(s.hosting);
  EXPECT_EQ(run.relay().controls().back(), true);

  run.c().Stop();
  ASSERT_TRUE(run.AwaitEnd());
  s = run.c().Snapshot();
  EXPECT_EQ(s.phase, Phase::kStopped) << s.message;
  EXPECT_EQ(s.message, "本次转发已结束。");
  EXPECT_FALSE(s.hosting);
  EXPECT_TRUE(s.active_ports.empty());
  EXPECT_TRUE(std::filesystem::exists(saved)) << "the game got its save grace";
  EXPECT_FALSE(run.c().Close(base::Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return run.relay().open_connections() == 0; }));
  EXPECT_EQ(gamefixture::SessionFolders(run.cfg().cache_dir), 1);
}

TEST(HostingRun, WaysOut) {
  gamefixture::InstallPlan unsupported;
  unsupported.executable.slices[0].master_copies = 0;
  Script silent{.answer_hello = false, .welcome = Room()};
  const struct {
    const char* name;
    Script script;
    std::string game_env;
    gamefixture::InstallPlan install;
    std::vector<std::string> shards;
    std::optional<Phase> stop_in;  // Stop once this phase shows
    Phase phase;
    std::string message_prefix;
  } cases[] = {
      {"stop while connecting",
       silent,
       "",
       {},
       {"Master", "Caves"},
       Phase::kConnecting,
       Phase::kStopped,
       "启动已取消，转发已停止。"},
      {"game quits by itself",
       Script{.welcome = Room()},
       "-fake_exit=0",
       {},
       {"Master", "Caves"},
       std::nullopt,
       Phase::kStopped,
       "游戏已退出，转发已停止。"},
      {"game fails by itself",
       Script{.welcome = Room()},
       "-fake_exit=3",
       {},
       {"Master", "Caves"},
       std::nullopt,
       Phase::kError,
       "游戏已退出："},
      {"unsupported build",
       Script{.welcome = Room()},
       "",
       unsupported,
       {"Master", "Caves"},
       std::nullopt,
       Phase::kError,
       "准备内置开房动态端口失败："},
      {"wrong shards",
       Script{.welcome = Room()},
       "",
       {},
       {"Caves", "Master"},
       std::nullopt,
       Phase::kError,
       "内置开房需要 Master、Caves 两个分片，顺序不可变"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WholeRun run(c.script, c.game_env, c.install);
    ASSERT_FALSE(run.generated()) << run.generated().Message();
    run.cfg().network.shards = c.shards;
    ASSERT_FALSE(run.c().Start());
    if (c.stop_in) {
      ASSERT_TRUE(run.AwaitPhase(*c.stop_in));
      run.c().Stop();
    }
    ASSERT_TRUE(run.AwaitEnd());
    State s = run.c().Snapshot();
    EXPECT_EQ(s.phase, c.phase) << s.message;
    EXPECT_TRUE(s.message.starts_with(c.message_prefix)) << s.message;
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.hosting);
    EXPECT_TRUE(WaitUntil([&] { return run.relay().open_connections() == 0; }));
  }
}

// A stop while the coordinator's name lookup hangs (a DNS server that does not answer) ends the
// start at once, and the lookup's late answer is dropped unused.
TEST(HostingRun, StopDuringAHangingCoordinatorLookup) {
  WholeRun run(Script{.welcome = Room()}, "");
  ASSERT_FALSE(run.generated()) << run.generated().Message();
  base::testutil::HangingLookup lookup("coordinator.test");
  // Where the late answer points.
  https::testutil::SilentListener late;
  ASSERT_NE(late.port(), 0);
  run.cfg().account.token = "app-token";
  run.cfg().account.coordinator = "coordinator.test:" + std::to_string(late.port());
  run.cfg().account.coordinator_fingerprint = std::string(64, 'a');
  Hooks hooks;
  hooks.coordinator_lookup = lookup.Lookup();
  ASSERT_FALSE(run.c(std::move(hooks)).Start());
  ASSERT_TRUE(run.AwaitPhase(Phase::kConnecting));
  ASSERT_TRUE(WaitUntil([&] { return lookup.Entered() == 1; }));

  const auto stopped_at = std::chrono::steady_clock::now();
  run.c().Stop();
  ASSERT_TRUE(run.AwaitEnd());
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the stop";
  State s = run.c().Snapshot();
  EXPECT_EQ(s.phase, Phase::kStopped) << s.message;
  EXPECT_EQ(s.message, "启动已取消，转发已停止。");
  // Nothing of the run is left to wait for.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  EXPECT_FALSE(run.c().Close(ctx));
  cancel();

  // Once the lookup's thread has let go of its answer, nothing has connected where it points.
  run.DropController();
  EXPECT_TRUE(lookup.ReleaseAndAwaitReturn());
  EXPECT_FALSE(late.Connected());
}

// A crash inside the run is caught: the run's resources are released, the controller goes on
// and the close reports it.
TEST(HostingRun, CrashInTheRunIsCaught) {
  WholeRun run(Script{.welcome = Room()}, "");
  ASSERT_FALSE(run.generated()) << run.generated().Message();
  run.cfg().require_account = true;
  run.cfg().account.token = "app-token";
  run.cfg().account.base_url = "http://127.0.0.1:1";  // the watchers' checks fail here at once
  Hooks hooks;
  hooks.ensure_steam = [](const base::Context&, const launcher::Config&) -> launcher::SteamStart {
    throw std::runtime_error("steam start blew up");
  };
  hooks.game_running = [] { return base::Result<bool>(false); };
  ASSERT_FALSE(run.c(hooks).Start());
  ASSERT_TRUE(run.AwaitEnd());
  State s = run.c().Snapshot();
  EXPECT_EQ(s.phase, Phase::kError);
  EXPECT_EQ(s.message, "会话发生内部异常，已执行资源清理。");
  EXPECT_FALSE(s.running);
  // The controller still works: a second run starts (and crashes the same way).
  ASSERT_FALSE(run.c().Start());
  ASSERT_TRUE(run.AwaitEnd());
  EXPECT_EQ(run.c().Close(base::Context::Background()).Message(),
            "会话发生内部异常，已执行资源清理。");
}

// A large installation keeps the run in "preparing" long enough to act there.
TEST(HostingRun, DuringPreparation) {
  gamefixture::InstallPlan slow;
  slow.filler_files = 150;
  slow.filler_bytes = 1 << 20;
  const struct {
    const char* name;
    bool cut_tunnel;  // else the player stops
    Phase phase;
    std::string message_prefix;
  } cases[] = {
      {"stop", false, Phase::kStopped, "启动已取消，转发已停止。"},
      {"tunnel lost", true, Phase::kError, "准备期间公网连接已断开，未启动游戏："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WholeRun run(Script{.welcome = Room()}, "", slow);
    ASSERT_FALSE(run.generated()) << run.generated().Message();
    ASSERT_FALSE(run.c().Start());
    ASSERT_TRUE(run.AwaitPhase(Phase::kPreparing));
    if (c.cut_tunnel) {
      run.relay().conn().CloseWithError(0, "maintenance");
    } else {
      run.c().Stop();
    }
    ASSERT_TRUE(run.AwaitEnd());
    State s = run.c().Snapshot();
    EXPECT_EQ(s.phase, c.phase) << s.message;
    EXPECT_TRUE(s.message.starts_with(c.message_prefix)) << s.message;
    EXPECT_EQ(gamefixture::SessionFolders(run.cfg().cache_dir), 0) << "the game was not started";
    EXPECT_TRUE(WaitUntil([&] { return run.relay().open_connections() == 0; }));
  }
}

}  // namespace
}  // namespace pellmora::app
