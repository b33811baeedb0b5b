// The window's flows in a real X server: the device login against the account-service stand-in
// with the real client controller, copying, and logout. Each test has an X display of its own.
// Skipped (loudly) where Xvfb is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/app/config.h"
#include "internal/client/desktop/toolkit/theme.h"
#include "internal/client/desktop/update_flow.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeupdate/fakeupdate.h"
#include "testing/windowdemo/demo_events.h"
#include "testing/windowprobe/windowprobe.h"

namespace pellmora::desktop {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;
using namespace toolkit;
using namespace windowprobe;
using pellmora::testing::DeviceFlow;
using pellmora::testing::FakeAccount;
using pellmora::testing::FakeUpdate;

constexpr int kW = 780, kH = 640;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// "ABCD-EFGH" as the dialog shows it: one blank between each two characters.
std::string Spaced(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (!out.empty()) out += ' ';
    out += c;
  }
  return out;
}

// c under the dialogs' scrim.
Color Dimmed(Color c) {
  auto ch = [](int under, int veil) { return uint8_t(veil + under * (255 - kScrim.a) / 255); };
  return Color{ch(c.r, kScrim.r), ch(c.g, kScrim.g), ch(c.b, kScrim.b), 255};
}

// One windowdemo in a home of its own: its environment, its window and its event lines.
class Client {
 public:
  // home holds the client's configuration and the recording browser's list; script is what the
  // scripted controller reports from its start.
  Client(const fs::path& home, std::vector<std::string> args, const std::string& script = {})
      : home_(home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    // xdg-open without a desktop hands the address to $BROWSER: a script that records it.
    const fs::path browser = home / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << (home / "opened.txt").string()
                           << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    setenv("BROWSER", browser.c_str(), 1);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    // Through a shell that keeps the program's standard error for failure messages.
    args.insert(
        args.begin(),
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + (home / "stderr.txt").string() + "'",
         std::string(std::getenv("PELLMORA_BINARY_DIR")) + "/testing/windowdemo/windowdemo"});
    pid_ = Spawn(args, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    script_ = in[1];
    if (!script.empty()) Send(script);
    events_ = std::make_unique<LineReader>(out[0]);
    // A loaded machine can take a while to bring a new window up.
    window_ = Window::Find("Pellmora", pid_, milliseconds(30000));
    EXPECT_FALSE(window_.empty());
    Sh("xdotool windowactivate --sync " + window_.id() + " >/dev/null 2>&1");
    EXPECT_TRUE(WaitEvent("settings"));
    EXPECT_TRUE(WaitPainted());
  }
  ~Client() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "windowdemo's standard error:\n%s\n",
                   Slurp(home_ / "stderr.txt").c_str());
    }
    KillGroup(pid_);
    close(script_);
    events_.reset();
  }

  // Waits until the page is on the screen, maybe under a dialog's scrim already; pointer moves
  // bring frames the server may have missed.
  bool WaitPainted() const {
    int step = 0;
    return Poll([&] {
      const Color c = Take().At(4, 4);
      if (Near(c, kBackgroundTop, 4) || Near(c, Dimmed(kBackgroundTop), 6)) return true;
      auto [ox, oy] = window_.Origin();
      Sh("xdotool mousemove " + std::to_string(ox + 5 + (step++ % 2)) + " " +
         std::to_string(oy + 5));
      return false;
    });
  }

  void Send(const std::string& lines) {
    const std::string text = lines + "\n";
    ASSERT_EQ(write(script_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int Count(const std::string& event) { return events_->Count(event); }
  bool WaitEvent(const std::string& event, int count = 1) {
    return Poll([&] { return Count(event) >= count; });
  }
  // Waits until the window has drawn the frames that see an input sent just before.
  bool WaitInput() const { return windowdemo::WaitFrames(*events_); }
  // An xdotool command (pointer or keys), then the frames that see it.
  void X(const std::string& args) const {
    Sh("xdotool " + args);
    EXPECT_TRUE(WaitInput()) << args;
  }
  // Real key strokes to the focused window, then the frames that see them.
  void Key(const std::string& keys) const {
    window_.Key(keys);
    EXPECT_TRUE(WaitInput()) << keys;
  }
  // The addresses the browser was started with, one per line.
  std::string Opened() const { return Slurp(home_ / "opened.txt"); }

  const Window& window() const { return window_; }
  // Whether the window is mapped on the screen (not minimised).
  bool Visible() const {
    return !Output("xdotool search --onlyvisible --pid " + std::to_string(pid_) +
                   " --name '^Pellmora$' 2>/dev/null")
                .empty();
  }
  Shot Take() const { return Shot(window_.Origin()); }
  void Click(const Rect& r) const { window_.Click(r.x + r.w / 2, r.y + r.h / 2); }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int script_ = -1;
  std::unique_ptr<LineReader> events_;
  Window window_;
};

class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingTools();
    if (!missing.empty() || !x_.Start()) GTEST_SKIP() << "SKIPPED: missing " << missing;
    home_ = fs::temp_directory_path() /
            ("windowflows-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // A client configuration naming the account service at base_url; no other service is reachable.
  std::string WriteConfig(const std::string& base_url) {
    app::Config cfg;
    cfg.path = (home_ / "config/Pellmora/client.json").string();
    cfg.network.shards = {"Master", "Caves"};
    cfg.account.base_url = base_url;
    cfg.account.coordinator = "127.0.0.1:9";
    EXPECT_FALSE(app::SaveConfig(cfg));
    return cfg.path;
  }

  // Polls the screen until text is drawn at (x, y) in fg on bg.
  bool Shows(const Client& c, const std::string& text, double size, Color fg, Color bg, double x,
             double y, milliseconds limit = milliseconds(15000)) {
    double diff = 0;
    const bool ok = Poll(
        [&] {
          diff = patches_.Diff(c.Take(), text, size, fg, bg, x, y);
          return diff < kTextBound;
        },
        limit);
    if (!ok) ADD_FAILURE() << "\"" << text << "\" not shown; difference " << diff;
    return ok;
  }
  // The toast over the chart.
  bool ShowsToast(const Client& c, const std::string& text) {
    const Rect k = LayoutFor(kW, kH).chart;
    const double bw = patches_.Measure(text, 13) + 40;
    const double x = k.x + (k.w - bw) / 2, y = k.y + k.h - 50;
    return Shows(c, text, 13, kSurface, Color{59, 43, 32, 255}, x + 20, y + (34 - 1.45 * 13) / 2);
  }
  // The code box of the waiting dialog.
  bool ShowsCode(const Client& c, const std::string& user_code) {
    const Rect b = LoginLayoutFor(kW, kH).code;
    const std::string text = Spaced(user_code);
    return Shows(c, text, 30, kAccentDark, kAmberSoft, b.x + (b.w - patches_.Measure(text, 30)) / 2,
                 b.y + (b.h - 1.45 * 30) / 2);
  }
  // The dialog's line under its title ("requesting" and "error").
  bool ShowsLine(const Client& c, const std::string& text, Color fg) {
    const Rect d = LoginLayoutFor(kW, kH).dialog;
    return Shows(c, text, 14, fg, kSurface, d.x + 29, d.y + 74);
  }
  // The account button with a name.
  bool ShowsAccount(const Client& c, const std::string& name) {
    const Rect r = LayoutFor(kW, kH).account;
    return Shows(c, name, 14, kInk, kSurface, r.x + r.h + 4, r.y + (r.h - 20.3) / 2);
  }
  // The account menu with a name.
  bool ShowsMenu(const Client& c, const std::string& name) {
    const Rect r = LayoutFor(kW, kH).menu;
    return Shows(c, name, 15, kInk, kSurface, r.x + 54, r.y + 12);
  }
  bool DialogGone(const Client& c) {
    const Rect d = LoginLayoutFor(kW, kH).dialog;
    return Poll([&] {
      return patches_.Diff(c.Take(), "登录 corvyn", 22, kInk, kSurface, d.x + 28, d.y + 26) >
             3 * kTextBound;
    });
  }

  XServer x_;
  Patches patches_;
  fs::path home_;
};

TEST_F(FlowsTest, LoginRequestWaitsForAnAnsweringService) {
  // A service that accepts and never answers keeps the dialog in "requesting"; Escape cancels.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string config = WriteConfig("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  Client c(home_, {"--client-config", config});
  c.Click(LayoutFor(kW, kH).main_button);
  ASSERT_TRUE(c.WaitEvent("begin-login"));
  ASSERT_TRUE(ShowsLine(c, "正在申请登录…", kMuted));
  c.window().Focus();
  c.window().Key("Escape");
  EXPECT_TRUE(DialogGone(c));
  close(fd);
}

TEST_F(FlowsTest, DeviceLoginWithTheRealController) {
  auto fake = FakeAccount::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  DeviceFlow& flow = (*fake)->device();
  flow.SetTiming(600, 1);
  Client c(home_, {"--client-config", WriteConfig((*fake)->BaseURL())});
  const MainLayout m = LayoutFor(kW, kH);
  const LoginLayout l = LoginLayoutFor(kW, kH);

  // "登录" asks for a code, shows it spaced and opens the browser on its address.
  c.Click(m.main_button);
  ASSERT_TRUE(Poll([&] { return !flow.LastUserCode().empty(); }));
  std::string code = flow.LastUserCode();
  ASSERT_TRUE(ShowsCode(c, code));
  ASSERT_TRUE(Poll([&] { return !c.Opened().empty(); }));
  const std::string address = Trimmed(c.Opened());
  EXPECT_EQ(address.rfind((*fake)->BaseURL(), 0), 0u) << address;
  EXPECT_NE(address.find(code), std::string::npos) << address;

  // "复制链接" puts the same address on the clipboard.
  // (Its toast lies under the dialog's scrim.)
  c.Click(l.copy);
  EXPECT_TRUE(Poll(
      [&] { return Trimmed(Output("xclip -o -selection clipboard 2>/dev/null")) == address; }));

  // Denial, then a retry whose code expires.
  ASSERT_TRUE(flow.Deny(code));
  ASSERT_TRUE(ShowsLine(c, "你在网页上拒绝了授权。", kDanger));
  c.Click(l.primary);
  ASSERT_TRUE(Poll([&] { return flow.LastUserCode() != code; }));
  code = flow.LastUserCode();
  ASSERT_TRUE(ShowsCode(c, code));
  ASSERT_TRUE(flow.Expire(code));
  ASSERT_TRUE(ShowsLine(c, "授权码已过期，请重新登录。", kDanger));

  // A retry whose old dialog is left: the old code's approval changes nothing.
  c.Click(l.primary);
  ASSERT_TRUE(Poll([&] { return flow.LastUserCode() != code; }));
  const std::string old_code = flow.LastUserCode();
  ASSERT_TRUE(ShowsCode(c, old_code));
  c.Click(l.cancel);
  ASSERT_TRUE(DialogGone(c));
  c.Click(m.main_button);
  ASSERT_TRUE(Poll([&] { return flow.LastUserCode() != old_code; }));
  code = flow.LastUserCode();
  ASSERT_TRUE(ShowsCode(c, code));
  ASSERT_TRUE(
      flow.Approve(old_code, "tok-old", R"({"public_id":"p-old","display_name":"旧账号"})"));
  ASSERT_TRUE(flow.Approve(code, "tok-new", R"({"public_id":"p-new","display_name":"阿明"})"));
  EXPECT_TRUE(ShowsToast(c, "已登录：阿明"));
  EXPECT_TRUE(DialogGone(c));
  EXPECT_TRUE(ShowsAccount(c, "阿明"));
  EXPECT_NE(Slurp(home_ / "config/Pellmora/client.json").find("tok-new"), std::string::npos);

  // Logout from the account menu.
  c.Click(m.account);
  ASSERT_TRUE(ShowsMenu(c, "阿明"));
  c.Click(MenuItems(m.menu)[1]);
  ASSERT_TRUE(c.WaitEvent("logout"));
  EXPECT_TRUE(ShowsToast(c, "已退出登录"));
  EXPECT_EQ(flow.Revoked(), std::vector<std::string>{"tok-new"});
}

TEST_F(FlowsTest, CopyConnectAndLogoutWhileRunning) {
  Client c(home_, {});
  c.Send(
      "login 1\nname 阿明\nrunning 1\nlease 203.0.113.7 10999 10998\nhosting 1\n"
      "active 10999 10998\nphase forwarding\nroom 我的世界 2 6");
  const MainLayout m = LayoutFor(kW, kH);
  ASSERT_TRUE(c.WaitEvent("search"));
  ASSERT_TRUE(Shows(c, "我的世界", 16, kInk, kSurface, kRoomTX, kRoomY + 13));
  c.Click(m.copy);
  EXPECT_TRUE(ShowsToast(c, "已复制直连命令，发给朋友即可"));
  EXPECT_EQ(Output("xclip -o -selection clipboard 2>/dev/null"),
            "c_connect(\"203.0.113.7\", 10999)");

  // While running the menu's logout is disabled: a click calls nothing.
  c.Click(m.account);
  ASSERT_TRUE(ShowsMenu(c, "阿明"));
  c.Click(MenuItems(m.menu)[1]);
  ASSERT_TRUE(c.WaitInput());
  EXPECT_EQ(c.Count("logout"), 0);
}

TEST_F(FlowsTest, ClosePromptHidesAndRemembers) {
  Client c(home_, {}, "login 1");
  const fs::path ui = home_ / "config/Pellmora/ui.json";
  const PromptLayout p = PromptLayoutFor(kW, kH);
  auto prompt_shown = [&] {
    return Shows(c, "关闭窗口", 22, kInk, kSurface, p.dialog.x + 28, p.dialog.y + 24);
  };
  auto activate = [&] {
    Sh("xdotool windowactivate --sync " + c.window().id() + " >/dev/null 2>&1");
    ASSERT_TRUE(Poll([&] { return c.Visible(); }));
    ASSERT_TRUE(c.WaitPainted());
  };
  const std::string hint_only = "{\n  \"background_hint_shown\": true\n}\n";

  // The first hide, without remembering: only the hint is stored, the window goes.
  Sh("wmctrl -c Pellmora");
  ASSERT_TRUE(prompt_shown());
  c.Click(p.hide);
  ASSERT_TRUE(Poll([&] { return !c.Visible(); }));
  ASSERT_TRUE(Poll([&] { return Slurp(ui) == hint_only; })) << Slurp(ui);

  // Back, and asked again: remember + "最小化到程序坞" stores "tray".
  activate();
  Sh("wmctrl -c Pellmora");
  ASSERT_TRUE(prompt_shown());
  c.Click(p.remember);
  c.Click(p.hide);
  ASSERT_TRUE(Poll([&] { return !c.Visible(); }));
  EXPECT_TRUE(Poll([&] {
    return Slurp(ui) == "{\n  \"close_action\": \"tray\",\n  \"background_hint_shown\": true\n}\n";
  })) << Slurp(ui);

  // The next close hides at once.
  activate();
  Sh("wmctrl -c Pellmora");
  ASSERT_TRUE(Poll([&] { return !c.Visible(); }));

  // Shift held with the close button asks again and forgets the choice.
  activate();
  c.window().Focus();
  c.X("keydown shift");  // the window sees Shift held
  Sh("wmctrl -c Pellmora");
  ASSERT_TRUE(c.WaitInput());
  c.X("keyup shift");
  EXPECT_TRUE(prompt_shown());
  EXPECT_TRUE(c.Visible());
  EXPECT_TRUE(Poll([&] { return Slurp(ui) == hint_only; })) << Slurp(ui);
  EXPECT_EQ(c.Count("close"), 0);
}

// The update check against the update-service stand-in; each start asks it once.
class UpdateFlowsTest : public FlowsTest {
 protected:
  void SetUp() override {
    FlowsTest::SetUp();
    if (IsSkipped()) return;
    auto f = FakeUpdate::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    service_ = std::move(*f);
  }
  // A client after the service answered body.
  std::unique_ptr<Client> Start(const std::string& body, const std::string& script = "login 1") {
    service_->SetAnswer(200, body);
    const size_t asked = service_->Queries().size();
    auto c = std::make_unique<Client>(
        home_, std::vector<std::string>{"--update-url", service_->BaseURL()}, script);
    EXPECT_TRUE(Poll([&] { return service_->Queries().size() > asked; }));
    return c;
  }
  bool ShowsTitle(const Client& c, const std::string& title) {
    const UpdateLayout l = UpdateLayoutFor(kW, kH);
    return Shows(c, title, 22, kInk, kSurface, l.panel.x + 28, l.panel.y + 24);
  }
  // No dialog: the page's corner is not dimmed by a scrim.
  bool NoDialog(const Client& c) {
    return Poll([&] { return Near(c.Take().At(4, 4), kBackgroundTop, 4); });
  }
  bool ShowsNotice(const Client& c, const std::string& notice) {
    const MainLayout m = LayoutFor(kW, kH);
    const Rect r = UpdateNoticeRect(patches_.Measure(notice, 11), m.site, m.footer);
    double diff = 0;
    const bool ok = Poll([&] {
      const Shot s = c.Take();
      diff = patches_.Diff(s, notice, 11, kAccentDark, s.At(r.x, r.y + 1), r.x + 4, r.y + 4);
      return diff < kTextBound;
    });
    if (!ok) ADD_FAILURE() << "notice not shown; difference " << diff;
    return ok;
  }

  std::unique_ptr<FakeUpdate> service_;
};

TEST_F(UpdateFlowsTest, EqualVersionShowsNothing) {
  auto c = Start(R"({"version":"0.8.1","download":{"url":""}})");
  // The answer travels to the window, which would show a release in its next frames.
  ASSERT_TRUE(c->WaitEvent("update-checked"));
  ASSERT_TRUE(c->WaitInput());
  EXPECT_TRUE(NoDialog(*c));
  EXPECT_EQ(service_->Queries().size(), 1u);
}

TEST_F(UpdateFlowsTest, OptionalReleaseLaterNoticeAndDownloadPage) {
  auto c = Start(R"({"version":"0.9.0","notes":"修复","page":"https://example.invalid/r/0.9.0",)"
                 R"("download":{"url":""}})");
  const UpdateLayout l = UpdateLayoutFor(kW, kH);
  ASSERT_TRUE(ShowsTitle(*c, "发现新版本 0.9.0"));
  c->Click(l.third);  // "稍后"
  ASSERT_TRUE(NoDialog(*c));
  ASSERT_TRUE(ShowsNotice(*c, "新版本 0.9.0 可更新 ›"));
  const MainLayout m = LayoutFor(kW, kH);
  c->Click(UpdateNoticeRect(patches_.Measure("新版本 0.9.0 可更新 ›", 11), m.site, m.footer));
  ASSERT_TRUE(ShowsTitle(*c, "发现新版本 0.9.0"));
  c->Click(l.first);  // "前往下载": the release's page; the optional dialog goes away
  ASSERT_TRUE(Poll([&] { return !c->Opened().empty(); }));
  EXPECT_EQ(Trimmed(c->Opened()), "https://example.invalid/r/0.9.0");
  EXPECT_TRUE(NoDialog(*c));
}

TEST_F(UpdateFlowsTest, RequiredReleaseCannotBePutAway) {
  auto c = Start(R"({"version":"0.9.0","min_version":"0.9.0","download":{"url":""}})");
  const UpdateLayout l = UpdateLayoutFor(kW, kH);
  ASSERT_TRUE(ShowsTitle(*c, "需要更新到 0.9.0"));
  c->window().Focus();
  c->Key("Escape");
  c->Click(LayoutFor(kW, kH).main_button);
  ASSERT_TRUE(c->WaitInput());
  EXPECT_TRUE(ShowsTitle(*c, "需要更新到 0.9.0"));
  EXPECT_EQ(c->Count("start"), 0);
  // Without a page of its own the release opens the website's download page; it stays.
  c->Click(l.first);
  ASSERT_TRUE(Poll([&] { return !c->Opened().empty(); }));
  EXPECT_EQ(Trimmed(c->Opened()), UpdatePage(""));
  EXPECT_TRUE(ShowsTitle(*c, "需要更新到 0.9.0"));
}

TEST_F(UpdateFlowsTest, FoundWhileRunningShowsOnlyTheNotice) {
  auto c = Start(R"({"version":"0.9.0","download":{"url":""}})", "login 1\nrunning 1\nphase ready");
  EXPECT_TRUE(ShowsNotice(*c, "发现新版本 0.9.0，停止转发后可更新"));
  EXPECT_TRUE(NoDialog(*c));
}

}  // namespace
}  // namespace pellmora::desktop
