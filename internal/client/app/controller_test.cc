#include "internal/client/app/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/client/app/application.h"
#include "internal/client/app/test_util.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakelobby/fakelobby.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::app {

// The tests' way to the controller's inside.
class PublishedPeer {
 public:
  // Locks p.mu_ itself, so the caller must not already hold it.
  static void SetRunning(Published& p, bool running) {
    std::lock_guard lock(p.mu_);
    p.state_.running = running;
  }
};

class ControllerPeer {
 public:
  static Application& App(Controller& c) { return *c.app_; }
  // Pretends a run exists (or no longer does), as the runner's cancel function marks it.
  static void SetRunExists(Controller& c, bool exists) {
    Application& a = App(c);
    // The slot lock is held while the running flag changes, so whoever takes it sees both marks or
    // neither. The locks nest in this order: slot first, then published.
    std::lock_guard lock(a.slot_.mu_);
    // A non-empty function is what counts as an existing run. This one does nothing when called,
    // and no runner will clear it, so a test that sets it also clears it before its controller
    // goes away.
    a.slot_.cancel_ = exists ? base::CancelFunc([] {}) : base::CancelFunc();
    PublishedPeer::SetRunning(a.published(), exists);
  }
  // Publishes a room address without any tunnel session behind it, which is all the lobby search
  // needs.
  static void SetRoom(Controller& c, std::string ip, std::vector<uint16_t> ports) {
    App(c).published().Leased(ip, ports);
  }
  static Config Cfg(Controller& c) { return App(c).published().Configuration(); }
};

namespace {

using namespace std::chrono_literals;
using ::pellmora::testing::FakeAccount;
using testutil::AwaitSleepers;
using testutil::Mode;
using testutil::ReadText;
using testutil::TestHome;
using testutil::WaitUntil;
using testutil::WriteText;

const char kUserJson[] = R"({"public_id":"p-7","display_name":"小明"})";

// A scripted game_running hook: answers as told, counts calls, and can hold callers until
// released.
class GameHook {
 public:
  // The call is counted before it blocks, so a test can see calls() reach 1 while the caller is
  // still held. The answer is read after the wait, so the script at the time of release decides,
  // not the one at entry.
  base::Result<bool> operator()() {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    // A scripted error wins over running_: an answer of true with an error set still fails.
    if (err_) return err_;
    return running_;
  }
  // Replaces both parts of the answer together; leaving out err clears an earlier error.
  void Answer(bool running, base::Error err = {}) {
    std::lock_guard lock(mu_);
    running_ = running;
    err_ = err;
  }
  // Releasing wakes all held callers. A controller whose watcher is held here cannot finish
  // closing until then.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards all the fields below; watcher threads call the hook while the test thread changes the
  // script.
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool running_ = false;
  bool hold_ = false;
  base::Error err_;
};

// One test's world: a private home, the account stand-in, a manual clock, and a configuration
// whose every service is on loopback.
struct World {
  TestHome home;
  std::unique_ptr<FakeAccount> account;
  std::shared_ptr<Clock> clock = testutil::ManualClock();
  // Shared with the hook made in Opts(), which keeps its own reference.
  std::shared_ptr<GameHook> game = std::make_shared<GameHook>();

  World() {
    auto fake = FakeAccount::Start();
    // A constructor cannot use ASSERT_TRUE, which returns a value-less result from its function,
    // so a failed start is recorded this way.
    EXPECT_TRUE(fake.ok());
    account = std::move(*fake);
  }

  Config BaseConfig() const {
    Config cfg;
    cfg.network.shards = {"Master", "Caves"};
    // The path lies in the private home and no file is there at first, so a test can take the
    // file's existence as proof of a save.
    cfg.path = home.DefaultConfig();
    cfg.account.base_url = account->BaseURL();
    cfg.account.coordinator = "127.0.0.1:9";
    return cfg;
  }

  // Options built by separate calls share one clock and one game hook, so two controllers of the
  // same World sleep on the same clock and get the same answers.
  Options Opts() const {
    Options o;
    o.clock = clock;
    lobby::Service::Options lobby;
    lobby.origin = lobby::Origin{"127.0.0.1", 9};
    o.lobby = lobby;
    // Device-login polls come quickly; the account stand-in is on loopback.
    o.account_wait = [](const base::Context& ctx, std::chrono::milliseconds d) -> base::Error {
      // Caps each wait at 20 ms of real time: a wait of 1 s becomes 20 ms, one of 5 ms stays 5 ms.
      // The manual clock is not involved, so a login goes on without anybody advancing it. A true
      // result means ctx ended during the wait, and its error ends the polling.
      if (ctx.WaitFor(std::min<std::chrono::milliseconds>(d, 20ms))) return ctx.Err();
      return {};
    };
    // The copy of the shared pointer keeps the hook alive for as long as the controller holds the
    // function.
    o.hooks.game_running = [g = game] { return (*g)(); };
    return o;
  }

  std::unique_ptr<Controller> New(Config cfg, const base::Context& ctx = {}) const {
    return Controller::New(ctx, std::move(cfg), Opts());
  }

  // Runs a device login to its end, approved with token and kUserJson.
  base::Result<AccountInfo> Login(Controller& c, const std::string& token,
                                  base::Error* save_err = nullptr) {
    // The login must begin first, as the user code to approve comes from it. Approving before
    // FinishLogin lets everything run on one thread, since the approval is already there when
    // polling starts.
    base::Result<account::Device> device = c.BeginLogin(base::Context::Background());
    if (!device.ok()) return device.error();
    EXPECT_TRUE(account->device().Approve(device->user_code, token, kUserJson));
    return c.FinishLogin(base::Context::Background(), *device, save_err);
  }
};

// Records a failed load and gives back a default Config, so the caller's checks go on; a function
// that returns a value cannot use ASSERT_TRUE.
Config LoadFile(const std::string& path) {
  auto cfg = LoadConfig(path);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : Config{};
}

// The context given to Close limits only how long the caller waits. A close that ran out of time
// is still under way: operations refuse from then on, and a later Close can see it through.
TEST(Controller, CloseIsOnceAndBoundedByTheCallersContext) {
  World w;
  {
    auto c = w.New(w.BaseConfig());
    EXPECT_FALSE(c->Close(base::Context::Background()));
    // Closing again reports no error, just like the first time.
    EXPECT_FALSE(c->Close(base::Context::Background()));
  }

  // A watcher stuck in the game check keeps the close going.
  Config cfg = w.BaseConfig();
  // Requiring an account is what starts the watchers; without them nothing would delay the close.
  cfg.require_account = true;
  w.game->Hold(true);
  auto c = w.New(cfg);
  // One call means the watcher is inside the held hook. Closing earlier could succeed at once and
  // miss the deadline this test is about.
  ASSERT_TRUE(WaitUntil([&] { return w.game->calls() == 1; }));
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_TRUE(base::Is(c->Close(short_ctx), base::ErrDeadlineExceeded));
  cancel();

  // Every operation refuses once the close has begun.
  const account::Device device{"dc", "UC", "http://127.0.0.1/v", "", 600, 1};
  lobby::Result result;
  // Each operation is reduced to the error it returns, so that one loop can check them all for the
  // same refusal.
  const std::vector<std::pair<std::string, std::function<base::Error()>>> ops = {
      {"Start", [&] { return c->Start(); }},
      {"BeginLogin", [&] { return c->BeginLogin({}).error(); }},
      {"FinishLogin", [&] { return c->FinishLogin({}, device).error(); }},
      {"SearchLobby", [&] { return c->SearchLobby({}, lobby::Query{}, &result); }},
      {"UpdateSettings", [&] { return c->UpdateSettings("a:1", "", "", ""); }},
  };
  for (const auto& [name, op] : ops) {
    EXPECT_TRUE(base::Is(op(), ErrClientClosed)) << name;
  }
  // The refusals must not turn up as a failure in the published state.
  EXPECT_EQ(c->Snapshot().phase, Phase::kIdle);

  // The hook has to be released before the next Close, whose context has no deadline and would
  // otherwise wait for the stuck watcher without end.
  w.game->Hold(false);
  EXPECT_FALSE(c->Close(base::Context::Background()));
  EXPECT_FALSE(c->Close(base::Context::Background()));
}

// The context passed to New is a second way to begin the close. Start() follows cancel() without a
// pause, so the refusal must not depend on some thread noticing the cancellation later.
TEST(Controller, TheCallersContextEndingBeginsTheClose) {
  World w;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = w.New(w.BaseConfig(), ctx);
  cancel();
  EXPECT_TRUE(base::Is(c->Start(), ErrClientClosed));
  // Close is still called afterwards and reports no error, although the close was begun by the
  // context.
  EXPECT_FALSE(c->Close(base::Context::Background()));
}

// The device code is not approved here, so FinishLogin keeps polling and the close is what has to
// end it.
TEST(Controller, WaitingFinishLoginEndsWithTheClose) {
  World w;
  auto c = w.New(w.BaseConfig());
  auto device = c->BeginLogin(base::Context::Background());
  ASSERT_TRUE(device.ok()) << device.error().Message();
  // Atomic because the test thread polls it while the waiter may set it. The plain err is read
  // only after join(), which orders it after the write.
  std::atomic<bool> done{false};
  base::Error err;
  std::thread waiter([&] {
    err = c->FinishLogin(base::Context::Background(), *device).error();
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return w.account->device().Polls() >= 1; }));
  EXPECT_FALSE(c->Close(base::Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  waiter.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_FALSE(c->Snapshot().account.logged_in);
  // An abandoned login must leave no config file behind.
  EXPECT_FALSE(std::filesystem::exists(w.home.DefaultConfig()));
}

// A login counts as done even when it cannot be written to disk: the result is good, the account
// is published as logged in, and the failed write comes back separately in save_err.
TEST(Controller, LoginIsStoredAndPublished) {
  struct Case {
    std::string name;
    bool run_exists;
    bool unwritable;
  };
  const std::vector<Case> cases = {
      {"saved, no run", false, false},
      {"saved during a run", true, false},
      {"not saved", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    Config cfg = w.BaseConfig();
    if (k.unwritable) {
      WriteText(w.home / "file", "x");
      cfg.path = w.home / "file/client.json";  // its folder is a file
    }
    auto c = w.New(cfg);
    // Puts the state into kError first, which makes the difference visible: without a run the
    // login replaces this message and returns the phase to idle, while during a run it must leave
    // both as they are.
    ControllerPeer::App(*c).Fail(base::NewError("earlier failure"));
    if (k.run_exists) ControllerPeer::SetRunExists(*c, true);

    base::Error save_err;
    auto info = w.Login(*c, "app-token-1", &save_err);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_TRUE(info->logged_in);
    EXPECT_TRUE(info->verified);
    EXPECT_EQ(info->public_id, "p-7");
    EXPECT_EQ(info->display_name, "小明");
    State s = c->Snapshot();
    EXPECT_TRUE(s.account.logged_in);
    // While a run exists, phase and message belong to the run, so only the account part may
    // change.
    if (k.run_exists) {
      EXPECT_EQ(s.phase, Phase::kError);
      EXPECT_EQ(s.message, "earlier failure");
    } else {
      EXPECT_EQ(s.phase, Phase::kIdle);
      EXPECT_EQ(s.message, "已登录。先登录 Steam，然后点击启动转发。");
    }
    if (k.unwritable) {
      EXPECT_TRUE(save_err);
      // The failed save is logged, and that line must not contain the token.
      EXPECT_NE(s.logs.back().find("login could not be saved"), std::string::npos);
      EXPECT_EQ(s.logs.back().find("app-token-1"), std::string::npos);
    } else {
      EXPECT_FALSE(save_err);
      EXPECT_EQ(LoadFile(cfg.path).account.token, "app-token-1");
      // The file holds the token, so only its owner may read or write it.
      EXPECT_EQ(Mode(cfg.path), 0600u);
    }
    ControllerPeer::SetRunExists(*c, false);
  }
}

TEST(Controller, Logout) {
  World w;
  Config cfg = w.BaseConfig();
  // Set so the test can see that logout removes the login but keeps the last relay node.
  cfg.account.last_node = "n1";
  auto c = w.New(cfg);
  ASSERT_TRUE(w.Login(*c, "app-token-2").ok());

  ControllerPeer::SetRunExists(*c, true);
  // A run blocks the logout, and the account stays as it was.
  EXPECT_EQ(c->Logout({}).Message(), "请先停止转发，再退出登录");
  EXPECT_TRUE(c->Snapshot().account.logged_in);
  ControllerPeer::SetRunExists(*c, false);

  // A file that cannot be rewritten keeps the login.
  const std::string dir = w.home / "config/Pellmora";
  // Putting a plain file where the folder was makes the write fail even for root, which permission
  // bits would not stop.
  std::filesystem::rename(dir, dir + ".moved");
  WriteText(dir, "not a folder");
  EXPECT_EQ(c->Logout({}).Message(), "无法更新本机配置，请检查目录写入权限");
  EXPECT_TRUE(c->Snapshot().account.logged_in);
  // The file has to go before the folder can be moved back to its name; the logout that follows
  // must be able to write.
  std::filesystem::remove(dir);
  std::filesystem::rename(dir + ".moved", dir);

  EXPECT_FALSE(c->Logout({}));
  AccountInfo a = c->Snapshot().account;
  EXPECT_FALSE(a.logged_in);
  // A logout also clears the public id, unlike an expired token, which leaves it in place.
  EXPECT_TRUE(a.public_id.empty());
  EXPECT_FALSE(a.verified);
  Config saved = LoadFile(cfg.path);
  EXPECT_TRUE(saved.account.token.empty());
  EXPECT_EQ(saved.account.last_node, "n1");
  // Revocation is tried before the file is written, so the refused logout revoked too.
  EXPECT_EQ(w.account->device().Revoked(),
            (std::vector<std::string>{"app-token-2", "app-token-2"}));
}

// Follows the account watcher through its first confirmation and, where the login survives, up to
// the second.
TEST(Controller, AccountWatcherConfirmsTheStoredToken) {
  struct Case {
    std::string name;
    FakeAccount::Mode mode;
    std::string user;
    bool logged_in, expired, verified;
    std::string display_name;  // as stored afterwards
  };
  const std::vector<Case> cases = {
      {"refused token", FakeAccount::Mode::kUnauthorized, "", false, true, false, "旧名"},
      {"service failing", FakeAccount::Mode::kServerError, "", true, false, false, "旧名"},
      {"new display name", FakeAccount::Mode::kUser, R"({"public_id":"p-1","display_name":"新名"})",
       true, false, true, "新名"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    Config cfg = w.BaseConfig();
    cfg.require_account = true;
    cfg.account.token = "stored-token";
    cfg.account.public_id = "p-1";
    cfg.account.display_name = "旧名";
    // Written beforehand so that LoadFile below finds a file even where the confirmation gives no
    // reason to write one.
    ASSERT_FALSE(SaveConfig(cfg));
    // The answer must be in place before the controller exists, because the first confirmation
    // starts at once.
    w.account->Set("stored-token", k.mode, k.user);
    auto c = w.New(cfg);

    // At once, then after every period.
    ASSERT_TRUE(WaitUntil([&] { return w.account->Calls() == 1 && w.clock->Waiting() == 2; }));
    // The confirmation has been requested and both watchers are asleep, so its outcome is settled
    // and can be read.
    AccountInfo a = c->Snapshot().account;
    EXPECT_EQ(a.logged_in, k.logged_in);
    // Only a refusal expires the login. A failing service leaves it logged in but unverified, as
    // nothing has been learned about the token.
    EXPECT_EQ(a.expired, k.expired);
    EXPECT_EQ(a.verified, k.verified);
    // The id survives a refusal too, so it is still known whose login ended.
    EXPECT_EQ(a.public_id, "p-1");
    EXPECT_EQ(a.display_name, k.display_name);
    Config saved = LoadFile(cfg.path);
    EXPECT_EQ(saved.account.token.empty(), !k.logged_in);
    EXPECT_EQ(saved.account.display_name, k.display_name);
    // With the token gone a run cannot start, and there is nothing left to confirm in a later
    // period.
    if (k.expired) {
      EXPECT_TRUE(base::Is(c->Start(), ErrAccountRequired));
      continue;
    }
    // The period is 30 minutes: at 29:59 the count must still be 1, and the second after it
    // completes the period and brings call 2.
    w.clock->Advance(30min - 1s);
    // The game watcher has a much shorter period and may wake in this jump, so both must be asleep
    // again before the count is read.
    ASSERT_TRUE(AwaitSleepers(*w.clock, 2));
    EXPECT_EQ(w.account->Calls(), 1);
    w.clock->Advance(1s);
    EXPECT_TRUE(WaitUntil([&] { return w.account->Calls() == 2; }));
  }
}

TEST(Controller, NewerLoginWinsOverAConfirmationUnderWay) {
  World w;
  Config cfg = w.BaseConfig();
  cfg.require_account = true;
  cfg.account.token = "old-token";
  // A stalled request is held until Release(), which leaves the confirmation of the old token open
  // while the new login completes.
  w.account->Set("old-token", FakeAccount::Mode::kStall);
  auto c = w.New(cfg);
  // Shows that the confirmation is under way, so the login really overlaps with it.
  ASSERT_TRUE(WaitUntil([&] { return c->Snapshot().account.checking; }));

  ASSERT_TRUE(w.Login(*c, "new-token").ok());
  // The stalled confirmation now hears that the old token is refused.
  w.account->Set("old-token", FakeAccount::Mode::kUnauthorized);
  // The mode is changed before the release, so the held request is answered with the refusal.
  w.account->Release();
  // Once checking is false the late refusal has been handled, and the state shows whether it
  // harmed the new login.
  ASSERT_TRUE(WaitUntil([&] { return !c->Snapshot().account.checking; }));
  AccountInfo a = c->Snapshot().account;
  EXPECT_TRUE(a.logged_in);
  EXPECT_FALSE(a.expired);
  EXPECT_EQ(LoadFile(cfg.path).account.token, "new-token");

  // Expiring a token that is no longer stored changes nothing either.
  ControllerPeer::App(*c).ExpireAccount("old-token");
  EXPECT_TRUE(c->Snapshot().account.logged_in);
  // The same call with the stored token does take effect, which proves that the token comparison
  // made the difference above.
  ControllerPeer::App(*c).ExpireAccount("new-token");
  a = c->Snapshot().account;
  EXPECT_FALSE(a.logged_in);
  EXPECT_TRUE(a.expired);
  // Expiry drops the token but keeps the identity that came with it.
  EXPECT_EQ(a.public_id, "p-7");
  EXPECT_TRUE(LoadFile(cfg.path).account.token.empty());
}

TEST(Controller, GameWatcher) {
  World w;
  Config cfg = w.BaseConfig();
  auto console = w.New(cfg);  // no account required: no watchers
  cfg.require_account = true;
  // Scripted before the controller is made, because its watcher checks straight away.
  w.game->Answer(true);
  auto window = w.New(cfg);
  ASSERT_TRUE(WaitUntil([&] { return window->Snapshot().game_checked; }));
  EXPECT_TRUE(window->Snapshot().game_detected);
  EXPECT_FALSE(console->Close(base::Context::Background()));
  // The hook was answering, yet this controller has no result: it did no check of its own and
  // shares no state with the other.
  EXPECT_FALSE(console->Snapshot().game_checked);

  struct Step {
    std::string name;
    bool running;
    base::Error err;
    bool run_exists;
    bool detected, checked;
  };
  // Given together with running false in the last step, it would change both flags if the watcher
  // asked during a run.
  const base::Error ps_failed = base::NewError("ps failed");
  const std::vector<Step> steps = {
      {"listing fails", true, ps_failed, false, false, false},
      {"no game", false, {}, false, false, true},
      {"game seen", true, {}, false, true, true},
      {"during a run nothing changes", false, ps_failed, true, true, true},
  };
  // The steps build on each other in one controller. A failed listing clears both flags; the last
  // step expects exactly what "game seen" left behind.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ControllerPeer::SetRunExists(*window, s.run_exists);
    w.game->Answer(s.running, s.err);
    // With both watchers asleep no check is in progress, so the count taken next is stable and the
    // advance reaches them.
    ASSERT_TRUE(AwaitSleepers(*w.clock, 2));
    const int calls = w.game->calls();
    // Two seconds complete one period of the game watcher.
    w.clock->Advance(2s);
    if (s.run_exists) {
      ASSERT_TRUE(AwaitSleepers(*w.clock, 2));
      // The watcher may wake during a run, but it must not call the hook.
      EXPECT_EQ(w.game->calls(), calls);
    } else {
      // A higher count alone only shows that the check began; both sleeping again shows that its
      // result has been published.
      ASSERT_TRUE(WaitUntil([&] { return w.game->calls() > calls && w.clock->Waiting() == 2; }));
    }
    State st = window->Snapshot();
    EXPECT_EQ(st.game_detected, s.detected);
    EXPECT_EQ(st.game_checked, s.checked);
  }
  ControllerPeer::SetRunExists(*window, false);
}

TEST(Controller, LogKeepsTheLast100LinesWithSecretsRedacted) {
  World w;
  Config cfg = w.BaseConfig();
  // Spaces, quotes and an equals sign are characters a log attribute may have to quote or escape,
  // so the token need not appear in the line exactly as written here.
  cfg.network.token = "relay token \"with\" quotes=and spaces";
  cfg.account.token = "acct-tok";
  auto c = w.New(cfg);
  // One line more than the limit of 100: n=1 falls out and n=2 becomes the oldest.
  for (int i = 1; i <= 101; ++i) c->logger().Info("line", {{"n", i}});
  std::vector<std::string> logs = c->Snapshot().logs;
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_NE(logs.front().find("n=2"), std::string::npos) << logs.front();
  EXPECT_NE(logs.back().find("n=101"), std::string::npos);

  c->logger().Warn("sent " + cfg.network.token + " and acct-tok",
                   {{"relay", cfg.network.token}, {"account", "Bearer acct-tok"}});
  const std::string line = c->Snapshot().logs.back();
  EXPECT_EQ(line.find("acct-tok"), std::string::npos) << line;
  // Looks for single words of the token, since an escaped or partly redacted token would slip past
  // a search for the whole.
  EXPECT_EQ(line.find("with"), std::string::npos) << line;
  EXPECT_EQ(line.find("quotes"), std::string::npos) << line;
  size_t redactions = 0;
  for (size_t at = line.find("[redacted]"); at != std::string::npos;
       at = line.find("[redacted]", at + 1)) {
    ++redactions;
  }
  // Two secrets in the message and one in each of the two attributes make four.
  EXPECT_EQ(redactions, 4u) << line;
  // Lines are kept without their newline.
  EXPECT_NE(line.back(), '\n');
}

// Reading the settings can itself change them: when the configured folder is not a usable
// installation and no run exists, the discovered one takes its place, and it is written to the
// file only when logged in.
TEST(Controller, SettingsChoosesADiscoveredInstallation) {
  struct Case {
    std::string name;
    bool logged_in;
    bool run_exists;
    bool valid_game_dir;
    bool want_pick;
    bool want_saved;
  };
  const std::vector<Case> cases = {
      {"logged in, missing folder", true, false, false, true, true},
      {"no account token", false, false, false, true, false},
      {"during a run", true, true, false, false, false},
      {"configured folder is fine", true, false, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    // A Steam library path below the private home, where the search for installations finds it.
    const std::string found = w.home / "home/.steam/steam/steamapps/common/Don't Starve Together";
    ASSERT_FALSE(gamefixture::Generate(gamefixture::InstallPlan{}, found));
    const std::string own = w.home / "own-game";
    if (k.valid_game_dir) {
      ASSERT_FALSE(gamefixture::Generate(gamefixture::InstallPlan{}, own));
    }
    Config cfg = w.BaseConfig();
    cfg.game.game_dir = k.valid_game_dir ? own : w.home / "missing";
    // Names an executable of the old folder, so it must be dropped when another folder is chosen.
    cfg.game.executable = k.valid_game_dir ? "" : "old/exe";
    if (k.logged_in) cfg.account.token = "t";
    auto c = w.New(cfg);
    if (k.run_exists) ControllerPeer::SetRunExists(*c, true);

    app::Settings s = c->Settings();
    EXPECT_EQ(s.detected_dirs, std::vector<std::string>{found});
    EXPECT_EQ(s.config_path, cfg.path);
    const std::string want_dir = k.want_pick ? found : cfg.game.game_dir;
    EXPECT_EQ(s.game_dir, want_dir);
    EXPECT_EQ(c->Snapshot().game_dir, want_dir);
    // Empty for two different reasons: cleared by the choice, or not set at all in the valid case.
    // During a run "old/exe" has to remain.
    EXPECT_EQ(ControllerPeer::Cfg(*c).game.executable.empty(), k.want_pick || k.valid_game_dir);
    // BaseConfig leaves no file on disk, so its existence tells whether the choice was saved.
    EXPECT_EQ(std::filesystem::exists(cfg.path), k.want_saved);
    if (k.want_saved) {
      EXPECT_EQ(LoadFile(cfg.path).game.game_dir, found);
    }
    if (k.logged_in && !k.run_exists) {
      // No relay is set up here, so being configured depends on the account service alone; the
      // expected value is asked from a default account config instead of being fixed.
      EXPECT_EQ(s.configured, account::Config{}.ServiceReady());
    }
    ControllerPeer::SetRunExists(*c, false);
  }
}

TEST(Controller, UpdateSettings) {
  World w;
  const std::string game = w.home / "game";
  ASSERT_FALSE(gamefixture::Generate(gamefixture::InstallPlan{}, game));
  const std::string token(40, 'k');
  const std::string fp(64, 'a');
  Config cfg = w.BaseConfig();
  // Present only so the test can see that saving new settings clears them.
  cfg.network.preferred_ports = {12000, 12001};
  auto c = w.New(cfg);

  ControllerPeer::SetRunExists(*c, true);
  EXPECT_EQ(c->UpdateSettings("relay.test:7443", fp, token, game).Message(),
            "请先结束当前转发会话，再修改设置");
  ControllerPeer::SetRunExists(*c, false);
  // The address has no port, so it is refused.
  EXPECT_EQ(c->UpdateSettings("relay.test", fp, token, game).Message(),
            "中转地址格式应为主机名或 IP:端口");
  // Neither refusal may have written anything.
  EXPECT_FALSE(std::filesystem::exists(cfg.path));

  // The blanks around address and folder must be trimmed before they are checked and stored.
  ASSERT_FALSE(c->UpdateSettings(" relay.test:7443 ", fp, token, " " + game + " "));
  Config saved = LoadFile(cfg.path);
  EXPECT_EQ(saved.network.address, "relay.test:7443");
  EXPECT_EQ(saved.network.token, token);
  EXPECT_EQ(saved.game.game_dir, game);
  EXPECT_TRUE(saved.network.preferred_ports.empty());
  State s = c->Snapshot();
  EXPECT_EQ(s.game_dir, game);
  EXPECT_EQ(s.message, "设置已保存。请先登录 Steam，然后启动转发。");
  EXPECT_TRUE(c->Settings().configured);

  // An empty token keeps the stored one; a write failure keeps the settings as they were.
  ASSERT_FALSE(c->UpdateSettings("relay.test:7444", fp, "", game));
  EXPECT_EQ(LoadFile(cfg.path).network.token, token);
  const std::string dir = w.home / "config/Pellmora";
  // With a file in place of the folder the next save cannot succeed.
  std::filesystem::remove_all(dir);
  WriteText(dir, "not a folder");
  EXPECT_EQ(c->UpdateSettings("relay.test:7445", fp, "", game).Message(),
            "无法保存本机配置，请检查目录写入权限");
  // The failed save asked for port 7445; the configuration in memory must still say 7444, in step
  // with the last one that was saved.
  EXPECT_EQ(ControllerPeer::Cfg(*c).network.address, "relay.test:7444");
}

TEST(Controller, SearchLobbyLooksForThePublishedRoom) {
  World w;
  auto fake = ::pellmora::testing::FakeLobby::Start(
      {"/regioncapabilities-v2.json", "/eu-west-1-Steam.json.gz"});
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  (*fake)->Set("/regioncapabilities-v2.json",
               {200, R"({"LobbyRegions":[{"Region":"eu-west-1"}]})", {}});
  // Both rooms use port 40004, so only the address can tell them apart.
  auto room = [](const std::string& name, const std::string& ip, int port) {
    return R"({"name":")" + name + R"(","__addr":")" + ip + R"(","port":)" + std::to_string(port) +
           "}";
  };
  (*fake)->Set("/eu-west-1-Steam.json.gz",
               {200,
                ::pellmora::testing::Gzip(R"({"GET":[)" + room("Mine", "203.0.113.7", 40004) + "," +
                                          room("Theirs", "198.51.100.9", 40004) + "]}"),
                {}});
  Options opts = w.Opts();
  https::ClientOptions client;
  client.ca_pem = (*fake)->CertPem();
  opts.lobby->client = client;
  opts.lobby->origin = lobby::Origin{"127.0.0.1", (*fake)->Port()};
  auto c = Controller::New({}, w.BaseConfig(), opts);

  // The caller's own address is replaced by the published one, also when none is published.
  lobby::Query q;
  q.only_current = true;
  // This is the address of "Theirs". Had the caller's values been used, that room would be in the
  // first result, which must be empty.
  q.current_ip = "198.51.100.9";
  q.current_ports = {40004};
  lobby::Result r;
  ASSERT_FALSE(c->SearchLobby({}, q, &r));
  EXPECT_TRUE(r.rooms.empty());
  ControllerPeer::SetRoom(*c, "203.0.113.7", {40004, 40005});
  ASSERT_FALSE(c->SearchLobby({}, q, &r));
  // The published room has ports 40004 and 40005; a match on one of them is enough.
  ASSERT_EQ(r.rooms.size(), 1u);
  EXPECT_EQ(r.rooms[0].name, "Mine");
}

TEST(DeviceName, HostAndPlatform) {
  struct Case {
    std::string host, platform, want;
  };
  // The limit is 64 code points. " · macOS" takes 8, so a host of 58 gives 66 and loses the last
  // two, which leaves " · mac". A host of 70 fills the limit alone and the platform is cut off
  // entirely.
  const std::vector<Case> cases = {
      {"studio-mac", "macOS", "studio-mac · macOS"},
      {"  \t", "macOS", "未命名电脑 · macOS"},
      {"", "Linux", "未命名电脑 · Linux"},
      {" 书房 ", "Windows", "书房 · Windows"},
      {std::string(70, 'h'), "macOS", std::string(64, 'h')},
      {std::string(58, 'h'), "macOS", std::string(58, 'h') + " · mac"},
      {std::string(30, 'h') + std::string(40, '\xE4'), "Linux", ""},  // checked by length below
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    std::string got = DeviceName(k.host, k.platform);
    // The case with malformed bytes has no exact expected text, and an empty want skips the
    // comparison.
    if (!k.want.empty()) {
      EXPECT_EQ(got, k.want);
    }
    size_t points = 0;
    // Steps by decoded character, because the limit counts code points and a Chinese character
    // takes three bytes.
    for (size_t i = 0; i < got.size(); i += base::DecodeRune(got, i).len) ++points;
    EXPECT_LE(points, 64u);
  }
  const std::string mine = DeviceName();
  // The name of the machine running the test is unknown, so only the platform part is compared;
  // this expects a Linux host.
  EXPECT_TRUE(mine.ends_with(" · Linux")) << mine;
}

TEST(StateJson, KeysInOrder) {
  // A Boost.JSON object iterates in insertion order, so comparing the key lists also checks their
  // order.
  auto keys = [](const State& s) {
    std::vector<std::string> out;
    const boost::json::value v = StateJson(s);
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
  };
  State s;
  // A default state leaves out node, region, plan, rate_kbps and reconnect; the second list below
  // shows where they go once set.
  EXPECT_EQ(keys(s), (std::vector<std::string>{
                         "phase", "message", "public_ip", "ports", "active_ports", "game_dir",
                         "logs", "running", "hosting", "monitor_degraded", "started_at", "stats",
                         "lobby_status", "lobby_checked_at", "lobby_partial", "version", "account",
                         "game_detected", "game_checked"}));
  s.node = "n";
  s.region = "r";
  s.plan = "p";
  s.rate_kbps = 8000;
  s.reconnect = Reconnect::kRetrying;
  s.started_at = Time(std::chrono::seconds(1'800'000'000));
  boost::json::value v = StateJson(s);
  EXPECT_EQ(keys(s), (std::vector<std::string>{
                         "phase",        "message",          "public_ip",     "ports",
                         "active_ports", "game_dir",         "logs",          "running",
                         "hosting",      "monitor_degraded", "started_at",    "stats",
                         "lobby_status", "lobby_checked_at", "lobby_partial", "version",
                         "node",         "region",           "plan",          "rate_kbps",
                         "account",      "reconnect",        "game_detected", "game_checked"}));
  // Unset times stay in the JSON as null instead of being left out, so readers can rely on the
  // key.
  EXPECT_TRUE(v.at("lobby_checked_at").is_null());
  EXPECT_TRUE(v.at("started_at").is_string());
  // Compared as text, which fixes key order and default values as well as the names.
  EXPECT_EQ(base::JsonText(v.at("stats")),
            R"({"bytes_in":0,"bytes_out":0,"packets_in":0,"packets_out":0,"peers":0,)"
            R"("proxy_connections":0,"rtt_ms":0,"rtt_source":"handshake","last_activity":null})");
  // The optional account fields are absent while empty; the two flags remain.
  EXPECT_EQ(base::JsonText(v.at("account")), R"({"logged_in":false,"service_ready":false})");
}

// The JSON carries each phase by its name; readers of the JSON (the host driver, the window
// demo) map the name back.
TEST(StateJson, PhaseNames) {
  const struct {
    Phase phase;
    const char* name;
  } cases[] = {
      {Phase::kIdle, "idle"},
      {Phase::kConnecting, "connecting"},
      {Phase::kSteam, "steam"},
      {Phase::kPreparing, "preparing"},
      {Phase::kReady, "ready"},
      {Phase::kForwarding, "forwarding"},
      {Phase::kDisconnected, "disconnected"},
      {Phase::kStopping, "stopping"},
      {Phase::kStopped, "stopped"},
      {Phase::kError, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.phase = c.phase;
    // Checked in both directions, so a name changed on one side only is noticed.
    EXPECT_EQ(StateJson(s).at("phase").as_string(), c.name);
    EXPECT_EQ(PhaseFromName(c.name), c.phase);
  }
  // The lookup is exact: wrong case, a trailing blank, an empty name and an unknown word give no
  // phase instead of a default one.
  for (const char* other : {"", "Idle", "forwarding ", "starting"}) {
    EXPECT_EQ(PhaseFromName(other), std::nullopt) << "'" << other << "'";
  }
}

// The reconnection tag goes by its name too, and is left out when there is none.
TEST(StateJson, ReconnectNames) {
  const struct {
    Reconnect tag;
    const char* name;
  } cases[] = {
      {Reconnect::kNone, ""},
      {Reconnect::kRetrying, "retrying"},
      {Reconnect::kAwaitWorld, "await_world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.reconnect = c.tag;
    const boost::json::object o = StateJson(s).as_object();
    // The key must be missing, not empty, although the empty name still maps back to kNone below.
    if (c.tag == Reconnect::kNone) {
      EXPECT_FALSE(o.contains("reconnect"));
    } else {
      EXPECT_EQ(o.at("reconnect").as_string(), c.name);
    }
    EXPECT_EQ(ReconnectFromName(c.name), c.tag);
  }
  EXPECT_EQ(ReconnectFromName("Retrying"), std::nullopt);
}

}  // namespace
}  // namespace pellmora::app
