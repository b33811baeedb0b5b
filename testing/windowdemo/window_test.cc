// The desktop window in a real X server: windowdemo under Xvfb and openbox, driven by xdotool and
// wmctrl, its screenshots checked by pixel probes and by text patches drawn here with the same
// toolkit. Skipped (loudly) where Xvfb is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/desktop/toolkit/theme.h"
#include "testing/gtestmain/skips.h"
#include "testing/windowdemo/demo_events.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;
using namespace toolkit;
using namespace windowprobe;
using windowdemo::WaitFrames;

// An X server with a window manager, for the whole test program.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!MissingTools().empty() || !server_.Start()) return;
    display = server_.display();
  }
  void TearDown() override { server_.Stop(); }

  static inline std::string display;

 private:
  XServer server_;
};

// One windowdemo process with its script pipe and its event lines.
class Demo {
 public:
  explicit Demo(std::vector<std::string> extra = {}) {
    home_ = fs::temp_directory_path() /
            ("windowdemo-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    std::vector<std::string> argv = {std::string(std::getenv("PELLMORA_BINARY_DIR")) +
                                     "/testing/windowdemo/windowdemo"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    script_ = in[1];
    events_ = std::make_unique<LineReader>(out[0]);
    // The window of this process, not one of an earlier demo still going away.
    window_ = windowprobe::Window::Find("Pellmora", pid_);
    EXPECT_FALSE(window_.empty());
    Sh("xdotool windowactivate --sync " + window_.id() + " >/dev/null 2>&1");
    EXPECT_TRUE(WaitEvent("settings"));
    EXPECT_TRUE(WaitPainted());
  }

  bool WaitPainted() { return window_.WaitPainted(); }
  ~Demo() {
    KillGroup(pid_);
    if (script_ >= 0) close(script_);
    events_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void Send(const std::string& lines) {
    const std::string text = lines + "\n";
    ASSERT_EQ(write(script_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    script_lines_ += windowdemo::ScriptLines(lines);
  }
  // Send, then waits until the window has drawn a state read after every line sent so far.
  void Apply(const std::string& lines) {
    Send(lines);
    EXPECT_TRUE(WaitObserved()) << lines;
  }
  // Waits until the window has read the state after every line sent so far and drawn it.
  bool WaitObserved() { return windowdemo::WaitObserved(*events_, script_lines_); }
  // Waits until the window has drawn the frames that see an input sent just before.
  bool WaitInput() { return WaitFrames(*events_); }
  // An xdotool command (pointer or keys), then the frames that see it.
  void X(const std::string& args) {
    Sh("xdotool " + args);
    EXPECT_TRUE(WaitInput()) << args;
  }
  int Count(const std::string& event) { return events_->Count(event); }
  bool WaitEvent(const std::string& event, int count = 1) {
    return Poll([&] { return Count(event) >= count; });
  }
  // Waits for the process to end; its exit status, or -1 when it did not end in time.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = Poll([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

  std::pair<int, int> Origin() { return window_.Origin(); }
  void Focus() {
    window_.Focus();
    EXPECT_TRUE(WaitInput());
  }
  void Click(double x, double y) {
    window_.Click(x, y);
    EXPECT_TRUE(WaitInput());
  }
  // A click after which the program may end: no frame to wait for.
  void ClickToEnd(double x, double y) { window_.Click(x, y); }
  void Key(const std::string& keys) {
    window_.Key(keys);
    EXPECT_TRUE(WaitInput()) << keys;
  }
  const std::string& window() const { return window_.id(); }

 private:
  static inline int counter_ = 0;
  fs::path home_;
  pid_t pid_ = -1;
  int script_ = -1;
  std::unique_ptr<LineReader> events_;
  windowprobe::Window window_;
  int script_lines_ = 0;
};

// A colour probe that names both colours when it fails.
::testing::AssertionResult Near(gfx::Color got, gfx::Color want, int tol = 8) {
  if (windowprobe::Near(got, want, tol)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Describe(got) << " want " << Describe(want);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XEnvironment::display.empty()) GTEST_SKIP() << "SKIPPED: no Xvfb/openbox/xdotool here";
  }
  Patches patches_;
};

TEST_F(WindowTest, PagesForStatesAndPhases) {
  Demo demo;
  const struct {
    std::string name, script, chip, tone, title;
  } cases[] = {
      {"logged out", "login 0", "未登录", "muted", "登录后开始"},
      {"login expired", "expired 1", "需要处理", "danger", "登录后开始"},
      {"idle", "expired 0\nlogin 1", "就绪", "ink", "一键公网开房"},
      {"game detected", "detected 1", "需要处理", "danger", "请先关闭饥荒"},
      {"phase stopped", "detected 0\nphase stopped", "就绪", "muted", "一键公网开房"},
      {"phase error", "phase error\nmessage dial relay: refused", "需要处理", "danger",
       "无法连接中继"},
      {"connecting", "running 1\nphase connecting", "启动中", "accent", "正在连接中转…"},
      {"steam", "phase steam", "启动中", "accent", "正在启动 Steam…"},
      {"preparing", "phase preparing", "启动中", "accent", "正在准备游戏…"},
      {"ready", "phase ready", "等待开房", "accent", "已接管 · 请创建房间"},
      {"stopping", "phase stopping", "正在停止", "muted", "正在停止…"},
      {"idle phase while running", "phase idle", "启动中", "ink", "已接管 · 请创建房间"},
      {"disconnected retrying", "phase disconnected\nreconnect retrying", "已断线", "danger",
       "正在自动重连…"},
      {"disconnected awaiting the world", "reconnect await_world", "已断线", "danger",
       "房间关闭过久，端口已释放"},
      {"disconnected", "reconnect", "已断线", "danger", "公网连接已断开"},
      {"forwarding", "lease 203.0.113.7 10999 10998\nhosting 1\nactive 10999\nphase forwarding",
       "房间在线", "success", "流量转发中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    demo.Send(c.script);
    double chip = 1e9, title = 1e9;
    const bool shown = Poll([&] {
      Shot shot(demo.Origin());
      chip = patches_.Diff(shot, c.chip, 12, ChipText(c.tone), ChipFill(c.tone), kChipX + 23,
                           kChipY + 4);
      title = patches_.Diff(shot, c.title, 26, c.tone == "danger" ? kDanger : kInk, kSurface,
                            kTitleX, kTitleY);
      return chip < kTextBound && title < kTextBound;
    });
    EXPECT_TRUE(shown) << "chip " << chip << " title " << title;
  }
}

TEST_F(WindowTest, NotConfiguredAndButtonColours) {
  {
    Demo demo({"--configured", "0"});
    demo.Send("login 1");
    EXPECT_TRUE(Poll([&] {
      Shot s(demo.Origin());
      return patches_.Diff(s, "未找到游戏，请检查安装", 26, kDanger, kSurface, kTitleX, kTitleY) <
             kTextBound;
    }));
  }
  Demo demo;
  demo.Send("login 1");
  // Idle, configured: primary main button, accent fill below the gloss.
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return bool(Near(s.At(kMainX + 30, kMainY + 48), kAccent, 6));
  }));
  // Running: the stop button, surface fill; the steps show progress.
  demo.Send("running 1\nphase preparing");
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return bool(Near(s.At(kMainX + 30, kMainY + 48), kSurface));
  }));
  const double last = patches_.Measure("转发中", 12);
  const double step = (676 - (29 + last)) / 4;
  Shot s(demo.Origin());
  auto cx = [&](int i) { return 52 + 11 + i * step; };
  const double cy = 214 + 11;
  EXPECT_TRUE(Near(s.At(cx(0), cy + 6), kAccent)) << "done";
  EXPECT_TRUE(Near(s.At(cx(2), cy + 6), kSurface)) << "current middle";
  EXPECT_TRUE(Near(s.At(cx(2), cy + 10), kAccent)) << "current ring";
  EXPECT_TRUE(Near(s.At(cx(3), cy + 6), kNeutralSoft)) << "pending";
  // Chip fill by tone: accent while preparing.
  EXPECT_TRUE(Near(s.At(kChipX + 5, kChipY + 12), kAccentSoft));
}

TEST_F(WindowTest, RoomCardChartAndResize) {
  Demo demo;
  demo.Send("login 1\nrunning 1\nlease 2001:db8::7 10999 10998\nphase ready");
  // Not forwarding yet: the placeholder and no series.
  const double ph = 234 - 80;
  const double placeholder_y = 362 + 46 + ph / 2;
  const std::string wait_text = "进入房间后显示";
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return patches_.Diff(s, wait_text, 12, kMuted, kNeutralSoft,
                         390 - patches_.Measure(wait_text, 12) / 2,
                         placeholder_y - 13 + 4.3) < kTextBound;
  }));
  demo.Send("hosting 1\nactive 10999 10998\nphase forwarding");
  // A room session without a lobby match.
  double waiting = 0;
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    waiting = patches_.Diff(s, "等待大厅收录", 15, kInk, kSurface, kRoomTX, kRoomY + 15);
    return waiting < kTextBound;
  })) << waiting;
  // Traffic: two samples or more replace the placeholder with the series.
  for (int i = 1; i <= 4; ++i) {
    // One observation per step of the counters.
    demo.Apply("bytes " + std::to_string(i * 400000) + " " + std::to_string(i * 100000));
  }
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return patches_.Diff(s, wait_text, 12, kMuted, kNeutralSoft,
                         390 - patches_.Measure(wait_text, 12) / 2,
                         placeholder_y - 13 + 4.3) > 3 * kTextBound;
  }));

  // The lobby lists the room: name, players, bracketed IPv6 address and the cave.
  demo.Send("room 我的世界 3 6");
  ASSERT_TRUE(demo.WaitEvent("search"));
  const std::string line = "[2001:db8::7]:10999 · 洞穴 10998";
  EXPECT_TRUE(Poll(
      [&] {
        Shot s(demo.Origin());
        return patches_.Diff(s, "我的世界", 16, kInk, kSurface, kRoomTX, kRoomY + 13) <
                   kTextBound &&
               patches_.Diff(s, line, 12, kMuted, kSurface, kRoomTX, kRoomY + 40) < kTextBound;
      },
      milliseconds(20000)));
  {
    Shot s(demo.Origin());
    const double pill_w = 34 + patches_.Measure("3/6 人", 12);
    const double pill_x = 632 - 12 - pill_w;
    EXPECT_LT(patches_.Diff(s, "3/6 人", 12, kSuccess, kSuccessSoft, pill_x + 23,
                            kRoomY + (72 - 25.4) / 2 + 4),
              kTextBound);
  }

  // A resize lays the page out again: at 1000 x 700 the main button moves right.
  Sh("xdotool windowsize " + demo.window() + " 1000 700");
  const double right = (1000 - 880) / 2.0 + 880;
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return bool(Near(s.At(right - 220 - 28 + 10, kMainY + 45), kSurface)) &&
           bool(Near(s.At(right - 220 - 28 - 30, kMainY + 45), kSurface));
  }));
}

TEST_F(WindowTest, ToastAfterARecoveredConfiguration) {
  Demo demo({"--recovered", "1"});
  const double y = 362 + 234 - 50 + 3;  // inside the box, above its text
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return bool(Near(s.At(390, y), gfx::Color{59, 43, 32, 255}));
  }));
}

TEST_F(WindowTest, ClicksAndKeys) {
  Demo demo;
  demo.Apply("login 1");
  // A click on start runs the start task once.
  demo.Click(kMainX + 20, kMainY + 20);
  ASSERT_TRUE(demo.WaitEvent("start"));
  ASSERT_TRUE(demo.WaitInput());
  EXPECT_EQ(demo.Count("start"), 1);
  demo.Apply("running 0\nphase stopped");

  // Press, the state becomes running (the button now stops), release: nothing.
  auto [ox, oy] = demo.Origin();
  const std::string at =
      std::to_string(ox + int(kMainX) + 20) + " " + std::to_string(oy + int(kMainY) + 20);
  demo.X("mousemove " + at + " mousedown 1");
  demo.Apply("running 1\nphase ready");
  demo.X("mouseup 1");
  EXPECT_EQ(demo.Count("stop"), 0);

  // Press on the main button, release on the site link: nothing.
  demo.X("mousemove " + at + " mousedown 1");
  demo.X("mousemove " + std::to_string(ox + 700) + " " + std::to_string(oy + 610) + " mouseup 1");
  EXPECT_EQ(demo.Count("stop"), 0);
}

TEST_F(WindowTest, BusyPages) {
  const MainLayout m = LayoutFor(780, 640);
  const Rect logout = MenuItems(m.menu)[1];
  const struct {
    std::string name, script;
    std::vector<std::pair<double, double>> clicks;
    std::string chip, tone, title, caption;
  } cases[] = {
      {"start",
       "login 1\nstart-delay 6000",
       {{kMainX + 20, kMainY + 20}},
       "启动中",
       "accent",
       "一键公网开房",
       "启动中…"},
      {"stop",
       "login 1\nstop-delay 6000\nrunning 1\nphase ready",
       {{kMainX + 20, kMainY + 20}},
       "正在停止",
       "muted",
       "正在停止…",
       "停止中…"},
      {"logout",
       "login 1\nname 小明\nlogout-delay 6000",
       {{m.account.x + 60, m.account.y + 18}, {logout.x + 40, logout.y + 17}},
       "就绪",
       "muted",
       "一键公网开房",
       "开始转发"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demo demo;
    demo.Apply(c.script);
    for (auto [x, y] : c.clicks) demo.Click(x, y);
    // While busy the main button shows its caption in the disabled colours.
    const double cw = patches_.Measure(c.caption, 17);
    double chip = 1e9, title = 1e9, caption = 1e9;
    EXPECT_TRUE(Poll([&] {
      Shot shot(demo.Origin());
      chip = patches_.Diff(shot, c.chip, 12, ChipText(c.tone), ChipFill(c.tone), kChipX + 23,
                           kChipY + 4);
      title = patches_.Diff(shot, c.title, 26, kInk, kSurface, kTitleX, kTitleY);
      caption = patches_.Diff(shot, c.caption, 17, Rgb(120, 97, 77), Rgb(234, 221, 203),
                              m.main_button.x + (m.main_button.w - cw) / 2,
                              m.main_button.y + (m.main_button.h - 1.45 * 17) / 2);
      return chip < kTextBound && title < kTextBound && caption < kTextBound;
    })) << "chip "
        << chip << " title " << title << " caption " << caption;
  }
}

TEST_F(WindowTest, FocusLossDropsAPress) {
  Demo demo;
  demo.Apply("login 1");
  // Another window to give the focus to.
  const pid_t other_pid = Spawn({"zenity", "--info", "--title=elsewhere", "--text=elsewhere"});
  const windowprobe::Window other = windowprobe::Window::Find("elsewhere", other_pid);
  ASSERT_FALSE(other.empty());
  demo.Focus();
  auto [ox, oy] = demo.Origin();
  demo.X("mousemove " + std::to_string(ox + int(kMainX) + 20) + " " +
         std::to_string(oy + int(kMainY) + 20) + " mousedown 1");
  other.Focus();
  ASSERT_TRUE(demo.WaitInput());
  demo.X("mouseup 1");
  demo.Focus();
  EXPECT_EQ(demo.Count("start"), 0) << "the press was dropped with the focus";
  // The same click with the focus kept acts.
  demo.Click(kMainX + 20, kMainY + 20);
  EXPECT_TRUE(demo.WaitEvent("start"));
  KillGroup(other_pid);
}

TEST_F(WindowTest, KeysMoveFocusAndAct) {
  Demo demo;
  demo.Apply("login 1");
  demo.Focus();
  // One key per frame: Key waits for the frames that see it.
  // No focus yet: Tab gives it to the main button, Enter acts.
  demo.Key("Tab");
  demo.Key("Return");
  ASSERT_TRUE(demo.WaitEvent("start"));
  demo.Apply("running 1\nphase ready");
  // Shift+Tab from the main button wraps to the last control (account); Tab wraps back. Shift
  // stays down over a frame: the window reads it as held when the frame runs.
  demo.X("keydown shift");
  demo.Key("Tab");
  demo.X("keyup shift");
  demo.Key("Tab");
  demo.Key("space");
  ASSERT_TRUE(demo.WaitEvent("stop"));
}

TEST_F(WindowTest, CloseButton) {
  // The close button asks first (the window has the Dock's shell); "退出程序" decides.
  const PromptLayout p = PromptLayoutFor(780, 640);
  {
    // Idle: exiting ends the program at once.
    Demo demo;
    Sh("wmctrl -c Pellmora");
    ASSERT_TRUE(demo.WaitInput());
    demo.ClickToEnd(p.exit.x + 20, p.exit.y + 20);
    EXPECT_EQ(demo.WaitExit(milliseconds(10000)), 0);
  }
  Demo demo;
  demo.Apply("login 1\nrunning 1\nphase ready");
  Sh("wmctrl -c Pellmora");
  ASSERT_TRUE(demo.WaitInput());
  demo.Click(p.exit.x + 20, p.exit.y + 20);
  const CloseLayout c = CloseLayoutFor(780, 640);
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return patches_.Diff(s, "退出客户端？", 24, kInk, kSurface, c.dialog.x + 27, c.dialog.y + 29) <
           kTextBound;
  }));
  demo.Focus();
  demo.Key("Escape");
  EXPECT_TRUE(Poll([&] {
    Shot s(demo.Origin());
    return patches_.Diff(s, "已接管 · 请创建房间", 26, kInk, kSurface, kTitleX, kTitleY) <
           kTextBound;
  }));
  EXPECT_EQ(demo.Count("close"), 0);
  Sh("wmctrl -c Pellmora");
  ASSERT_TRUE(demo.WaitInput());
  demo.Click(p.exit.x + 20, p.exit.y + 20);
  demo.ClickToEnd(c.confirm.x + 20, c.confirm.y + 20);
  ASSERT_TRUE(demo.WaitEvent("close"));
  EXPECT_EQ(demo.WaitExit(milliseconds(10000)), 0);
}

TEST_F(WindowTest, CloseThatNeverReturns) {
  Demo demo({"--close-timeout-ms", "1500", "--join-timeout-ms", "500"});
  demo.Apply("close-hang");
  kill(demo.pid(), SIGTERM);
  ASSERT_TRUE(demo.WaitEvent("close"));
  EXPECT_EQ(demo.WaitExit(milliseconds(10000)), 1);
}

}  // namespace
}  // namespace pellmora::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new pellmora::desktop::XEnvironment);
  return pellmora::gtestmain::ExitCode(RUN_ALL_TESTS());
}
