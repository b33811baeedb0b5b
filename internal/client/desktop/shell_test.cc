/*
 * Checks how hiding the window, notices and remembered close choices reach the platform shell,
 * using a recording shell that turns each call into a string so that order and wording can be
 * compared. The first tests drive NotifyTransition, Dock and HiddenTracker directly. The fixture
 * tests run a ShellFlow over preferences kept in a temporary ui.json, and close the writer before
 * reading the file back. The last one sends frames and states through a Ui holding such a flow, so
 * the close button, prompt and notices are exercised together.
 */
#include "internal/client/desktop/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/shell_flow.h"
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {
namespace {

using app::Phase;
using app::Reconnect;

// Overrides append one entry per call, so a test can compare the complete sequence. Describe joins
// its parts with spaces, which leaves a trailing space when the action's name is empty, as in
// "describe 转发中 ".
class RecordingShell : public Shell {
 public:
  void Background() override { calls.push_back("background"); }
  void Close() override { calls.push_back("close"); }
  void Describe(const std::string& s, CloseAction a) override {
    calls.push_back("describe " + s + " " + std::string(CloseActionName(a)));
  }
  void Foreground() override { calls.push_back("foreground"); }
  void Notify(const std::string& t, const std::string& b) override { calls.push_back(t + "|" + b); }
  std::vector<std::string> calls;
};

TEST(NotifyTransition, OneNoticePerChangeWhileHidden) {
  // Ends in the bar that RecordingShell::Notify puts between title and body, so adding a body
  // gives a full expected entry.
  const std::string lost = "公网连接已断开|";
  struct Case {
    std::string name;
    Transition t;
    // By default the window is hidden and not closing, the setting in which notices are allowed,
    // so a row that leaves these out and wants nothing proves the transition itself is silent.
    bool hidden = true, closing = false;
    std::vector<std::string> want;
  };
  // A change gives one notice; a repeated phase, a visible window or a closing one gives none.
  // Reaching kStopped from kForwarding announces the end of the game, but kStopped with no earlier
  // phase is silent.
  const std::vector<Case> cases = {
      {"room online",
       {.online = true, .old_phase = Phase::kConnecting, .phase = Phase::kForwarding},
       true,
       false,
       {"房间已上线|朋友现在可以从大厅加入了。"}},
      {"already online",
       {.was_online = true,
        .online = true,
        .old_phase = Phase::kForwarding,
        .phase = Phase::kForwarding}},
      {"lost with reconnection",
       {.was_online = true,
        .old_phase = Phase::kForwarding,
        .phase = Phase::kDisconnected,
        .reconnect = Reconnect::kRetrying},
       true,
       false,
       {lost + "朋友暂时无法加入。游戏仍在运行，正在自动恢复连接。"}},
      {"lost without reconnection",
       {.was_online = true, .old_phase = Phase::kForwarding, .phase = Phase::kDisconnected},
       true,
       false,
       {lost + "朋友暂时无法加入。请在游戏内保存并退出，再重新开始转发。"}},
      {"still disconnected",
       {.old_phase = Phase::kDisconnected,
        .phase = Phase::kDisconnected,
        .reconnect = Reconnect::kRetrying}},
      {"lost while visible",
       {.was_online = true,
        .old_phase = Phase::kForwarding,
        .phase = Phase::kDisconnected,
        .reconnect = Reconnect::kRetrying},
       false},
      {"lost while closing",
       {.was_online = true, .old_phase = Phase::kForwarding, .phase = Phase::kDisconnected},
       true,
       true},
      {"failure",
       {.old_phase = Phase::kForwarding, .phase = Phase::kError, .failure = "端口被占用"},
       true,
       false,
       {"转发已停止|端口被占用"}},
      {"game ended",
       {.old_phase = Phase::kForwarding, .phase = Phase::kStopped},
       true,
       false,
       {"转发已停止|游戏已退出，公网端口已释放。"}},
      {"first state stopped", {.old_phase = std::nullopt, .phase = Phase::kStopped}},
      // The room coming online wins over the phase rules.
      {"online again after reconnecting",
       {.online = true, .old_phase = Phase::kDisconnected, .phase = Phase::kForwarding},
       true,
       false,
       {"房间已上线|朋友现在可以从大厅加入了。"}},
  };
  // A fresh shell per case keeps notices from leaking into the next row, and an empty want demands
  // that nothing at all was called.
  for (const Case& c : cases) {
    RecordingShell shell;
    NotifyTransition(&shell, c.hidden, c.closing, c.t);
    EXPECT_EQ(shell.calls, c.want) << c.name;
  }
  NotifyTransition(nullptr, true, false, cases[0].t);  // no shell: nothing to call
}

TEST(Dock, MinimisesAndRestoresOnly) {
  std::vector<std::string> calls;
  Dock dock([&] { calls.push_back("minimize"); }, [&] { calls.push_back("restore"); });
  dock.Background();
  dock.Notify(kBackgroundTitle, kBackgroundBody);
  dock.Describe("转发中", CloseAction::kTray);
  dock.Foreground();
  dock.Close();
  // Five calls leave two entries: Notify, Describe and Close reach neither callback.
  EXPECT_EQ(calls, (std::vector<std::string>{"minimize", "restore"}));
}

// After Hide, focus counts as a return only once a frame has reported the window unfocused or not
// visible. In the first case two focused frames are ignored, the third reports the window away,
// and the fourth shows it.
TEST(HiddenTracker, LateFocusDoesNotShowTheWindow) {
  struct Frame {
    bool focused, visible, want_hidden;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
  };
  // Either reading alone counts as away: the second case is focused but not visible, the third
  // visible but not focused, and in both the next frame ends the hiding.
  const std::vector<Case> cases = {
      {"stale focus right after the hide",
       {{true, true, true}, {true, true, true}, {false, false, true}, {true, true, false}}},
      {"minimised but still focused, then focus", {{true, false, true}, {true, true, false}}},
      {"focus lost, window left visible, then focus", {{false, true, true}, {true, true, false}}},
  };
  for (const Case& c : cases) {
    HiddenTracker h;
    h.Hide();
    for (size_t i = 0; i < c.frames.size(); i++) {
      h.Frame(c.frames[i].focused, c.frames[i].visible);
      EXPECT_EQ(h.hidden(), c.frames[i].want_hidden) << c.name << " frame " << i;
    }
  }
  HiddenTracker h;
  h.Hide();
  h.Show();
  EXPECT_FALSE(h.hidden());
  // A second hide needs its own away reading.
  h.Hide();
  // This away reading belongs to the hide before it. The next Hide discards it, so the focused
  // frame that follows is taken as stale; if it were kept, the window would count as shown.
  h.Frame(false, false);
  h.Hide();
  h.Frame(true, true);
  EXPECT_TRUE(h.hidden());
}

// Gives each test its own directory, so preferences saved by one cannot reach another.
class ShellFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/shellflow-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the outer directory exists so far, so a test's first load finds no ui.json.
    path_ = dir_ + "/Pellmora/ui.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A flow with a recording shell, its preferences read from ui.json.
  std::unique_ptr<ShellFlow> Open(PreferencesWriter* writer) {
    // The file is read anew on each call, so a second Open sees what an earlier writer saved, as a
    // later run would.
    auto flow = std::make_unique<ShellFlow>(LoadPreferences(path_), writer);
    auto shell = std::make_unique<RecordingShell>();
    // Taken before the move, which gives the shell to the flow. shell_ only borrows it: the next
    // Open replaces the pointer, and it must not be used once the flow has dropped its shell.
    shell_ = shell.get();
    flow->Install(std::move(shell));
    return flow;
  }

  std::string dir_, path_;
  RecordingShell* shell_ = nullptr;
};

// The notice depends on background_hint in the stored preferences, so neither a second hide in the
// same run nor a new flow over the same file repeats it.
TEST_F(ShellFlowTest, BackgroundNoticeOnlyTheFirstTimeEver) {
  const std::vector<std::string> first = {"background",
                                          std::string(kBackgroundTitle) + "|" + kBackgroundBody};
  {
    // Declared before the flow, so it is destroyed after the flow that was given its address.
    PreferencesWriter writer;
    auto flow = Open(&writer);
    ASSERT_TRUE(flow->Background());
    EXPECT_TRUE(flow->hidden());
    EXPECT_EQ(shell_->calls, first);
    flow->ApplyShell("show", false, "");
    ASSERT_TRUE(flow->Background());
    EXPECT_EQ(shell_->calls.size(), 4u);  // background, notice, foreground, background
    // The check below reads the file, so it relies on Close having finished the pending save.
    writer.Close();
  }
  EXPECT_TRUE(LoadPreferences(path_).background_hint);
  PreferencesWriter writer;
  auto flow = Open(&writer);  // a later run
  flow->Background();
  EXPECT_EQ(shell_->calls, (std::vector<std::string>{"background"}));

  // Without an installed shell, Background must refuse and leave the flow not hidden.
  ShellFlow bare(Preferences{.path = path_}, &writer);
  EXPECT_FALSE(bare.Background());
  EXPECT_FALSE(bare.hidden());
}

TEST_F(ShellFlowTest, CommandsAndCloseActions) {
  PreferencesWriter writer;
  auto flow = Open(&writer);
  // Rows run in order against one flow, so want_action is the choice left by the rows so far:
  // close-hide stores "tray", the close-exit sent while closing leaves it, and the next close-exit
  // changes it to "exit".
  struct Step {
    std::string command;
    bool closing;
    ShellFlow::Reply want_reply;
    std::string want_action;
    std::vector<std::string> want_calls;
  };
  // The exit row replies kExit and also brings the window forward. The quit row is not a known
  // command and must change nothing.
  const std::vector<Step> steps = {
      {"close-hide", false, ShellFlow::Reply::kNone, "tray", {"describe 转发中 tray"}},
      {"close-hide", false, ShellFlow::Reply::kNone, "tray", {}},  // unchanged: nothing told
      {"close-exit", true, ShellFlow::Reply::kNone, "tray", {}},   // closing: ignored
      {"close-exit", false, ShellFlow::Reply::kNone, "exit", {"describe 转发中 exit"}},
      {"close-ask", false, ShellFlow::Reply::kNone, "", {"describe 转发中 "}},
      {"show", false, ShellFlow::Reply::kNone, "", {"foreground"}},
      {"exit", false, ShellFlow::Reply::kExit, "", {"foreground"}},
      {"quit", false, ShellFlow::Reply::kNone, "", {}},
  };
  for (const Step& s : steps) {
    shell_->calls.clear();
    EXPECT_EQ(flow->ApplyShell(s.command, s.closing, "转发中"), s.want_reply) << s.command;
    EXPECT_EQ(CloseActionName(flow->prefs().close_action), s.want_action) << s.command;
    EXPECT_EQ(shell_->calls, s.want_calls) << s.command;
  }
  // The status alone changing is told too; the same again is not.
  shell_->calls.clear();
  flow->DescribeShell("已停止");
  flow->DescribeShell("已停止");
  EXPECT_EQ(shell_->calls, (std::vector<std::string>{"describe 已停止 "}));

  // Remember "tray" and hide for the first time in one frame: the file ends with both.
  flow->SetCloseAction(CloseAction::kTray, "已停止");
  flow->Background();
  writer.Close();
  Preferences saved = LoadPreferences(path_);
  EXPECT_EQ(CloseActionName(saved.close_action), "tray");
  EXPECT_TRUE(saved.background_hint);

  // Dropping the shell makes shell_ unusable from here on; the second Close runs with no shell and
  // must tolerate that.
  flow->Close();
  EXPECT_EQ(flow->shell(), nullptr);
  flow->Close();
}

TEST_F(ShellFlowTest, NoticesOnlyWhileHidden) {
  auto flow = Open(nullptr);
  const Transition lost{.was_online = true,
                        .old_phase = Phase::kForwarding,
                        .phase = Phase::kDisconnected,
                        .reconnect = Reconnect::kRetrying};
  // The same transition is sent twice: silent now, announced after Background, so being hidden is
  // the only difference.
  flow->NotifyTransition(lost, false);
  EXPECT_TRUE(shell_->calls.empty());
  flow->Background();
  // Removes the background call and first-time notice, leaving only what the transition adds.
  shell_->calls.clear();
  flow->NotifyTransition(lost, false);
  EXPECT_EQ(shell_->calls,
            (std::vector<std::string>{
                "公网连接已断开|朋友暂时无法加入。游戏仍在运行，正在自动恢复连接。"}));
  // Stale focus right after hiding keeps it hidden; focus after being away shows it.
  flow->Frame(true, true);
  EXPECT_TRUE(flow->hidden());
  flow->Frame(false, false);
  flow->Frame(true, true);
  EXPECT_FALSE(flow->hidden());
}

// The window's close button, prompt and state changes with a recording shell installed.
TEST_F(ShellFlowTest, TheWindowsCloseFlowThroughTheShell) {
  PreferencesWriter writer;
  Ui g(base::Context::Background(), std::make_shared<FakeController>());
  // StatusText answers 读取配置中 while this is false; once set, the logged-out default state gives the
  // 未登录 expected in the description below.
  g.configuration_loaded = true;
  g.shell_flow = ShellFlow(LoadPreferences(path_), &writer);
  auto owned = std::make_unique<RecordingShell>();
  RecordingShell* shell = owned.get();
  g.shell_flow.Install(std::move(owned));
  auto frame = [&](gfx::Input in) { EXPECT_FALSE(g.Update(in)); };

  // The close button asks; remember + hide stores "tray" and hides with the notice.
  frame({.close_requested = true});
  ASSERT_TRUE(g.close_prompt);
  EXPECT_EQ(g.key_focus, "prompt-hide");
  g.close_remember = true;
  shell->calls.clear();
  g.PromptHide();
  EXPECT_FALSE(g.close_prompt);
  EXPECT_TRUE(g.shell_flow.hidden());
  EXPECT_EQ(CloseActionName(g.shell_flow.prefs().close_action), "tray");
  // The order matters here: the new close action is described first, then the window hides, and
  // the notice comes last.
  EXPECT_EQ(shell->calls,
            (std::vector<std::string>{"describe 未登录 tray", "background",
                                      std::string(kBackgroundTitle) + "|" + kBackgroundBody}));

  // While hidden a lost connection is announced; a frame still reporting focus keeps it hidden.
  app::State online;
  online.running = true;
  online.phase = app::Phase::kForwarding;
  online.active_ports = {10999};
  online.ports = {10999};
  // Gives the next state something to differ from, since a loss is announced for a change from
  // online, not for a disconnected state alone.
  g.ApplyState(Time{} + std::chrono::seconds(10), online);
  app::State lost = online;
  lost.phase = app::Phase::kDisconnected;
  lost.active_ports.clear();
  lost.reconnect = app::Reconnect::kRetrying;
  // The window is hidden, so coming online may have been announced too; clearing leaves the loss
  // as the first entry.
  shell->calls.clear();
  frame({.focused = true});
  g.ApplyState(Time{} + std::chrono::seconds(11), lost);
  EXPECT_TRUE(g.shell_flow.hidden());
  // Stops the test before front() is called on an empty vector, which would be undefined.
  ASSERT_FALSE(shell->calls.empty());
  EXPECT_EQ(shell->calls.front(),
            "公网连接已断开|朋友暂时无法加入。游戏仍在运行，正在自动恢复连接。");
  frame({.focused = false, .visible = false});
  frame({.focused = true});
  EXPECT_FALSE(g.shell_flow.hidden());

  // Remembered "tray": the next close hides at once; Shift+close forgets it and asks again.
  shell->calls.clear();
  g.state = {};
  frame({.close_requested = true});
  EXPECT_FALSE(g.close_prompt);
  // No notice this time, because the first hide already used up the hint.
  EXPECT_EQ(shell->calls, (std::vector<std::string>{"background"}));
  frame({.shift = true, .close_requested = true});
  EXPECT_TRUE(g.close_prompt);
  EXPECT_EQ(CloseActionName(g.shell_flow.prefs().close_action), "");
  writer.Close();
  // Forgetting the close action must not reset the rest of the file: the hint stays recorded.
  EXPECT_EQ(CloseActionName(LoadPreferences(path_).close_action), "");
  EXPECT_TRUE(LoadPreferences(path_).background_hint);
}

}  // namespace
}  // namespace pellmora::desktop
