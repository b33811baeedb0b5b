/*
 * Tests the update flow at three levels: the plain functions through tables of cases, the drawing
 * by reading pixels back from a surface, and whole windows run through Ui with replaced update
 * hooks. Release versions are chosen around a client at 0.8.1, so 0.9.0 counts as newer and, given
 * as a minimum, as required. In the window tests Open waits until the release is announced, Pump
 * runs frames until a condition holds, and proceed_ decides when the pretended download may
 * finish.
 */
#include "internal/client/desktop/update_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/client/brand/brand.h"
#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/page.h"
#include "internal/client/desktop/ui.h"
#include "internal/client/update/update.h"
#include "internal/gfx/canvas.h"
#include "internal/shared/services/services.h"
#include "testing/fakeupdate/fakeupdate.h"

namespace pellmora::desktop {

using toolkit::Color;
using toolkit::FaceCache;
using toolkit::kAccent;
using toolkit::kNeutralSoft;
using toolkit::kSurface;
using toolkit::Painter;
using toolkit::Rect;
namespace {

// Every character is 10 pixels wide.
double Width(const std::string& s, double) {
  // Counts the bytes that are not UTF-8 continuation bytes, which gives the number of characters:
  // "修复" has six bytes but two starts, so it is 20 wide. The size is ignored, which lets expected
  // lines be worked out by hand.
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * 10;
}

// Cuts to width, ending in "…" when cut, like the toolkit.
std::string Ellipsis(std::string_view s, double width, double size) {
  // Takes the longest run of whole characters that still leaves room for the mark. "6666…" at
  // width 40 is 50 wide; "666" plus the mark is exactly 40, and a fourth digit would make 50, so
  // the result is "666…".
  std::string t(s);
  if (Width(t, size) <= width) return t;
  std::vector<std::string> chars;
  for (size_t i = 0; i < t.size();) {
    size_t n = 1;
    while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) n++;
    chars.push_back(t.substr(i, n));
    i += n;
  }
  std::string out;
  for (const std::string& c : chars) {
    if (Width(out + c + "…", size) > width) break;
    out += c;
  }
  return out + "…";
}

TEST(UpdateFailure, FirstMatchingRuleDecides) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // The wrapped cases show that matching looks through added context. The Chinese case ends in an
  // English cause, which must survive, while purely English text must not reach the player.
  const std::vector<Case> cases = {
      {"digest, wrapped", base::Errorf("apply: %w", update::ErrDownloadDigest),
       "下载的更新包不完整或已损坏，请重试"},
      {"size", update::ErrDownloadSize, "下载的更新包不完整或已损坏，请重试"},
      {"cancellation, wrapped", base::Errorf("download: %w", base::ErrCanceled), "更新已取消"},
      {"long Chinese text unchanged",
       base::Errorf("新版本已安装，但无法自动重启，请手动打开 Pellmora：%w",
                    base::NewError("start /x: permission denied")),
       "新版本已安装，但无法自动重启，请手动打开 Pellmora：start /x: permission denied"},
      {"English", base::NewError("unexpected EOF"), "更新失败，请稍后重试或从下载页安装"},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateFailure(c.err), c.want) << c.name;
}

TEST(UpdateFlow, PageAndLayout) {
  EXPECT_EQ(UpdatePage("https://x.example/r/1"), "https://x.example/r/1");
  EXPECT_EQ(UpdatePage(""), std::string(services::kUpdateWebsite) + "/download");
  // The 520 x 330 panel is centred: (780 - 520) / 2 = 130 and (640 - 330) / 2 = 155. The third
  // button starts at 650 - 28 - 104 = 518 and sits at 155 + 260 = 415; the bar is 520 less two
  // insets of 28, or 464 wide.
  UpdateLayout l = UpdateLayoutFor(780, 640);
  EXPECT_EQ(l.panel, (Rect{130, 155, 520, 330}));
  EXPECT_EQ(l.third, (Rect{518, 415, 104, 44}));
  EXPECT_EQ(l.progress, (Rect{158, 295, 464, 14}));
}

TEST(ProgressGate, PassesEachNewWholePercentage) {
  struct Step {
    int64_t done, total;
    bool want;
  };
  // The steps form one sequence, so their order matters. 5 of 1000 is still 0 % and is held back,
  // 10 makes 1 %, 19 is still 1 %, and the repeated 1000 stays at 100 %.
  const std::vector<Step> steps = {
      {0, 0, false},     {0, -1, false},  // no size yet
      {0, 1000, true},   {5, 1000, false},   {10, 1000, true},
      {19, 1000, false}, {1000, 1000, true}, {1000, 1000, false},
  };
  // One gate serves all steps, which also shows that the two ignored calls leave nothing behind:
  // the first 0 % afterwards passes.
  ProgressGate gate;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(gate.Pass(steps[i].done, steps[i].total), steps[i].want) << "step " << i;
  }
}

TEST(WrapLines, BreaksPiecesAndLines) {
  struct Case {
    std::string name, text;
    double width;
    std::vector<std::string> want;
  };
  // Widths divide by 10 into characters, so 40 splits the ten Chinese characters into 4, 4 and 2.
  // The 25 letters take the search past a power of two and back to 10; for the last 5 the doubling
  // stops at the end of the text instead of at the width. A width of 5 fits nothing, yet each line
  // must still take one character.
  const std::vector<Case> cases = {
      {"fits", "abc", 30, {"abc"}},
      {"CRLF and LF", "ab\r\ncd\nef", 100, {"ab", "cd", "ef"}},
      {"lone CR is dropped as a control", "ab\rcd", 100, {"abcd"}},
      {"empty pieces", "a\n\n\nb\n", 100, {"a", "", "", "b", ""}},
      {"empty text", "", 100, {""}},
      {"Chinese breaks by width", "修复问题并改进稳定性", 40, {"修复问题", "并改进稳", "定性"}},
      {"lines longer than a power of two",
       "abcdefghijklmnopqrstuvwxy",
       100,
       {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"one character even when too wide", "abc", 5, {"a", "b", "c"}},
      {"tabs are not drawn", "a\tb", 100, {"ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapLines(c.text, c.width, 13, Width), c.want) << c.name;
}

TEST(WrappedLines, KeepsFiveAndEndsTheSixthWithEllipsis) {
  const std::string notes = "1111\n2222\n3333\n4444\n5555\n66667777\n8888";
  // "66667777" takes two lines at width 40, so the text already has more than six lines before
  // "8888" is reached. The sixth, "6666", is full and has to give up a digit for the mark.
  std::vector<std::string> got = WrappedLines(notes, 6, 40, 13, Width, Ellipsis);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], "5555");
  EXPECT_EQ(got[5], "666…");

  // Exactly six lines are kept whole.
  got = WrappedLines("a\nb\nc\nd\ne\nf", 6, 40, 13, Width, Ellipsis);
  // Guards against marking text that was not cut: six lines out of six must stay as they are.
  EXPECT_EQ(got.back(), "f");
  // A short last line gets the ellipsis appended.
  got = WrappedLines("a\nb\nc\nd\ne\nf\ng", 6, 40, 13, Width, Ellipsis);
  EXPECT_EQ(got.back(), "f…");
}

// An empty url makes a release that cannot be installed from within the client, and an empty min
// one that is optional. The size is fixed at 1000 so that tests can compare totals and
// percentages.
update::Info Release(std::string version, std::string min = "", std::string url = "") {
  update::Info info;
  info.version = std::move(version);
  info.min_version = std::move(min);
  info.download.url = std::move(url);
  info.download.size = 1000;
  return info;
}

TEST(CheckUpdate, AnnouncesOnlyNewerReleasesAndPassesThisBuild) {
  std::vector<std::string> logged;
  auto log = [&](const std::string& s) { logged.push_back(s); };
  UpdateHooks hooks;
  hooks.check_for_update = [](const base::Context&) { return Release("0.8.1"); };
  // A release equal to the running version is not announced.
  EXPECT_FALSE(CheckUpdate(base::Context::Background(), hooks, log));
  hooks.check_for_update = [](const base::Context&) { return Release("0.9.0"); };
  ASSERT_TRUE(CheckUpdate(base::Context::Background(), hooks, log));
  EXPECT_EQ(CheckUpdate(base::Context::Background(), hooks, log)->version, "0.9.0");

  hooks.check_for_update = [](const base::Context&) -> base::Result<update::Info> {
    return base::NewError("connection refused");
  };
  EXPECT_FALSE(CheckUpdate(base::Context::Background(), hooks, log));
  // Exactly one entry also proves that the earlier successful checks wrote nothing.
  EXPECT_EQ(logged, (std::vector<std::string>{"desktop update check failed: connection refused"}));
  // A window that is closing stays quiet.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the check, so the same failing hook now returns its error
  // under an ended context and must add no second line.
  cancel();
  EXPECT_FALSE(CheckUpdate(ctx, hooks, log));
  EXPECT_EQ(logged.size(), 1u);
}

TEST(CheckUpdate, AgainstTheService) {
  auto fake = testing::FakeUpdate::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  const UpdateHooks hooks = UpdateHooksFor((*fake)->BaseURL());
  // The hook here is the real CanApply, not a replacement, and this test program is expected not
  // to be able to replace itself.
  EXPECT_FALSE(hooks.self_update_supported());
  auto log = [](const std::string&) {};
  const base::Context ctx = base::Context::Background();

  (*fake)->SetAnswer(200, R"({"version":"0.8.1"})");
  EXPECT_FALSE(CheckUpdate(ctx, hooks, log));
  // back() on an empty list would be undefined, so the test stops here if no request arrived.
  ASSERT_FALSE((*fake)->Queries().empty());
  const std::string query = (*fake)->Queries().back();
  // This build's own system and architecture, not another platform's.
  EXPECT_NE(query.find(std::string("os=") + update::kBuildOS), std::string::npos) << query;
  EXPECT_NE(query.find(std::string("arch=") + update::kBuildArch), std::string::npos) << query;
  EXPECT_NE(query.find("0.8.1"), std::string::npos) << query;

  (*fake)->SetAnswer(200, R"({"version":"0.9.0","min_version":"0.9.0"})");
  std::optional<update::Info> info = CheckUpdate(ctx, hooks, log);
  ASSERT_TRUE(info);
  std::optional<UpdateFlow> u;
  EXPECT_TRUE(ApplyUpdateFound(&u, *info, {}));
  // The minimum 0.9.0 is above this client, which makes the release required. The checks below
  // follow from that: the dialog shows and cannot be put away.
  EXPECT_TRUE(u->required);
  EXPECT_TRUE(UpdateModal(u, {}));
  EXPECT_FALSE(DismissUpdate(&u));
  (*fake)->Close();
}

TEST(RunUpdate, ProgressRuleAndRestartFailure) {
  UpdateHooks hooks;
  std::vector<int64_t> delivered;
  hooks.apply_update = [](const base::Context&, const ProgressFunc& progress, const update::Info&) {
    // Of 1000 bytes these are 0 %, 0 % and 1 %, so RunUpdate should hand on the first and the last
    // call only.
    for (int64_t done : {0, 5, 10}) progress(done, 1000);
    return base::Error();
  };
  int relaunched = 0;
  hooks.relaunch = [&] {
    relaunched++;
    return base::Error();
  };
  auto record = [&](int64_t done, int64_t) { delivered.push_back(done); };
  EXPECT_FALSE(RunUpdate(base::Context::Background(), hooks, Release("0.9.0"), record));
  EXPECT_EQ(delivered, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(relaunched, 1);

  hooks.relaunch = [] { return base::NewError("exec format error"); };
  base::Error err = RunUpdate(base::Context::Background(), hooks, Release("0.9.0"), record);
  // Follows the failure through both steps: RunUpdate puts the Chinese sentence in front, and
  // UpdateFailure has to leave the result unchanged.
  EXPECT_EQ(UpdateFailure(err),
            "新版本已安装，但无法自动重启，请手动打开 Pellmora：exec format error");

  hooks.apply_update = [](const base::Context&, const ProgressFunc&, const update::Info&) {
    return update::ErrDownloadDigest;
  };
  // The counting hook is put back for this case. The failing one in between did not count, so
  // relaunched still stands at 1 and would become 2 if a restart were tried.
  hooks.relaunch = [&] {
    relaunched++;
    return base::Error();
  };
  err = RunUpdate(base::Context::Background(), hooks, Release("0.9.0"), record);
  EXPECT_TRUE(base::Is(err, update::ErrDownloadDigest));
  EXPECT_EQ(relaunched, 1);  // no restart after a failed install
}

TEST(UpdateFlowState, ModalAndNotice) {
  std::optional<UpdateFlow> none;
  EXPECT_FALSE(UpdateModal(none, {}));
  EXPECT_EQ(UpdateNotice(none, {}), "");

  struct Case {
    std::string name;
    UpdatePhase phase;
    bool required, dismissed;
    UpdateView view;
    bool want_modal;
    std::string want_notice;
  };
  const std::string later = "新版本 0.9.0 可更新 ›";
  const std::string running = "发现新版本 0.9.0，停止转发后可更新";
  // The rows cover where the phases differ: running hides an available update but not a download,
  // and closing hides a failure but not a restart. "required comes back" sets dismissed as well,
  // to show that required wins. A hidden dialog leaves the notice in its place, even when closing
  // is what hid it.
  const std::vector<Case> cases = {
      {"optional shown", UpdatePhase::kAvailable, false, false, {}, true, ""},
      {"optional put away", UpdatePhase::kAvailable, false, true, {}, false, later},
      {"required comes back", UpdatePhase::kAvailable, true, true, {}, true, ""},
      {"while running", UpdatePhase::kAvailable, true, false, {.running = true}, false, running},
      {"while busy", UpdatePhase::kAvailable, false, false, {.busy = true}, false, later},
      {"downloading while running",
       UpdatePhase::kDownloading,
       false,
       false,
       {.running = true},
       true,
       ""},
      {"closing hides it", UpdatePhase::kError, false, false, {.closing = true}, false, later},
      {"restart shows while closing",
       UpdatePhase::kRestarting,
       false,
       false,
       {.closing = true},
       true,
       ""},
  };
  for (const Case& c : cases) {
    std::optional<UpdateFlow> u = UpdateFlow{.info = Release("0.9.0"),
                                             .required = c.required,
                                             .phase = c.phase,
                                             .dismissed = c.dismissed};
    EXPECT_EQ(UpdateModal(u, c.view), c.want_modal) << c.name;
    EXPECT_EQ(UpdateNotice(u, c.view), c.want_notice) << c.name;
  }
}

TEST(UpdateFlowState, FoundStartAndDismiss) {
  std::optional<UpdateFlow> u;
  // Found while a session runs: no focus, the notice only.
  EXPECT_FALSE(ApplyUpdateFound(&u, Release("0.9.0", "0.9.0"), {.running = true}));
  // The false above is about focus only; the flow must exist all the same, or the notice would
  // have nothing to show.
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->required);
  EXPECT_EQ(u->phase, UpdatePhase::kAvailable);
  EXPECT_FALSE(ApplyUpdateFound(&u, Release("1.0.0"), {}));  // the first one stays
  EXPECT_EQ(u->info.version, "0.9.0");

  // Required, this build cannot install: the page opens and the dialog stays.
  EXPECT_FALSE(DismissUpdate(&u));
  // An optional dialog would be put away by this call; the next check shows that a required one is
  // not.
  EXPECT_EQ(PrepareUpdate(&u, {}, false), UpdateStart::kOpenPage);
  EXPECT_FALSE(u->dismissed);
  // 17 and 15 are the text sizes of the primary and the secondary button. The label offers the
  // page, not an install, because self-update is off and the release has no url.
  EXPECT_EQ(UpdateButtons(*u, false),
            (std::vector<UpdateButton>{{"update-now", 0, "前往下载", true, 17},
                                       {"update-exit", 2, "退出", false, 15}}));

  std::optional<UpdateFlow> o;
  EXPECT_TRUE(ApplyUpdateFound(&o, Release("0.9.0", "0.8.1", "https://d.example/p.zip"), {}));
  EXPECT_FALSE(o->required);  // a minimum equal to this version is not newer
  // A start, stop or logout under way blocks the button even when the build could install the
  // update.
  EXPECT_EQ(PrepareUpdate(&o, {.busy = true}, true), UpdateStart::kNothing);
  EXPECT_EQ(PrepareUpdate(&o, {}, false), UpdateStart::kOpenPage);
  EXPECT_TRUE(o->dismissed);
  // While a session runs the notice does nothing, so dismissed has to survive this call for the
  // next one to clear.
  EXPECT_FALSE(ReopenUpdate(&o, true));
  EXPECT_TRUE(ReopenUpdate(&o, false));
  EXPECT_FALSE(o->dismissed);

  // Self-update: download, progress, failure, retry, restart.
  EXPECT_FALSE(ApplyUpdateProgress(&*o, 1, 1000));  // not downloading yet
  EXPECT_EQ(UpdateButtons(*o, true)[0].label, "立即更新");
  EXPECT_EQ(PrepareUpdate(&o, {}, true), UpdateStart::kDownload);
  // Comes from the release's size, since no progress has been reported yet.
  EXPECT_EQ(o->total, 1000);
  // A second press during the download must not start another one.
  EXPECT_EQ(PrepareUpdate(&o, {}, true), UpdateStart::kNothing);
  EXPECT_TRUE(UpdateButtons(*o, true).empty());
  EXPECT_TRUE(ApplyUpdateProgress(&*o, 10, 1000));
  EXPECT_EQ(o->done, 10);
  EXPECT_EQ(ApplyUpdateDone(&*o, update::ErrDownloadSize), UpdatePhase::kError);
  EXPECT_EQ(o->message, "下载的更新包不完整或已损坏，请重试");
  EXPECT_EQ(UpdateButtons(*o, true),
            (std::vector<UpdateButton>{{"update-retry", 0, "重试", true, 17},
                                       {"update-page", 1, "打开下载页", false, 15},
                                       {"update-later", 2, "稍后", false, 15}}));
  EXPECT_EQ(ApplyUpdateDone(&*o, {}), std::nullopt);  // not downloading: ignored
  EXPECT_TRUE(DismissUpdate(&o));                     // "稍后" after a failure
  // Putting away a failure also leaves the error phase; otherwise the dialog would stay on screen.
  EXPECT_EQ(o->phase, UpdatePhase::kAvailable);
  EXPECT_EQ(PrepareUpdate(&o, {}, true), UpdateStart::kDownload);
  // Starting again clears the text of the previous failure.
  EXPECT_EQ(o->message, "");
  EXPECT_EQ(ApplyUpdateDone(&*o, {}), UpdatePhase::kRestarting);
}

TEST(DrawUpdate, ProgressFillFollowsTheDownload) {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok());
  FaceCache faces(**font);
  const UpdateLayout l = UpdateLayoutFor(780, 640);
  const Rect& bar = l.progress;
  struct Case {
    std::string name;
    int64_t done, total;
    Color at_quarter, at_end;
  };
  // The bar runs from 158 to 622, and the samples lie at 274 and 612. Half fills up to 390, so
  // only the first sample is covered; 3 times the size is held at full and covers both. The first
  // byte's cap ends at 172, short of either sample.
  const std::vector<Case> cases = {
      {"half", 500, 1000, kAccent, kNeutralSoft},
      {"past the end is full", 3000, 1000, kAccent, kAccent},
      {"unknown size", 500, 0, kNeutralSoft, kNeutralSoft},
      // A tiny share still shows a 14-pixel cap at the start.
      {"first bytes", 1, 1000, kNeutralSoft, kNeutralSoft},
  };
  for (const Case& c : cases) {
    gfx::Surface surface(780, 640, 1);
    surface.canvas().Clear(kSurface);
    Painter p{surface.canvas(), faces};
    toolkit::Frame f(p, {}, {}, {});
    UpdateFlow u{.info = Release("0.9.0"),
                 .phase = UpdatePhase::kDownloading,
                 .done = c.done,
                 .total = c.total};
    DrawUpdate(f, u, l, true);
    // Samples the bar's middle row, away from the curve of its rounded ends; 10 pixels in from the
    // right also clears the 7-pixel radius.
    const int y = static_cast<int>(bar.y + bar.h / 2);
    EXPECT_EQ(surface.Pixel(static_cast<int>(bar.x + bar.w / 4), y), c.at_quarter) << c.name;
    EXPECT_EQ(surface.Pixel(static_cast<int>(bar.x + bar.w - 10), y), c.at_end) << c.name;
  }
  // The other phases draw their texts and buttons; long notes stay inside the notes box.
  const std::pair<std::string, UpdatePhase> phases[] = {{"available", UpdatePhase::kAvailable},
                                                        {"error", UpdatePhase::kError},
                                                        {"restarting", UpdatePhase::kRestarting}};
  for (const auto& [phase, value] : phases) {
    // Drawn at scale 2, so the pixel positions checked below are twice the layout's coordinates.
    gfx::Surface surface(780, 640, 2);
    surface.canvas().Clear(kSurface);
    Painter p{surface.canvas(), faces};
    toolkit::Frame f(p, {}, {}, {});
    UpdateFlow u{.info = Release("0.9.0", "0.9.0"), .phase = value, .message = "更新失败"};
    // 200 lines are far more than the six the box takes, so any failure to cut them would paint
    // below it.
    for (int i = 0; i < 200; i++) u.info.notes += "修复了联机时偶尔断开的问题。\n";
    DrawUpdate(f, u, l, false);
    // Below the notes box, above the buttons: nothing drawn.
    for (double x = l.notes.x + 14; x < l.notes.x + 200; x += 2) {
      // The row lies at 251 + 150 = 401, between the end of the notes box at 391 and the top of
      // the buttons at 415. It must still have the colour the surface was cleared to.
      ASSERT_EQ(surface.Pixel(static_cast<int>(2 * x), static_cast<int>(2 * (l.notes.y + 150))),
                kSurface)
          << phase << " at " << x;
    }
  }
}

TEST(DrawUpdate, FooterNoticeIsDrawnInsideTheRectThatTakesItsClick) {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  ASSERT_TRUE(font.ok());
  auto logo = brand::Icon(128);
  ASSERT_TRUE(logo.ok());
  struct Case {
    int width, height;
    std::string version;
  };
  // Different window sizes move the footer, and the longer version widens the notice, so a fixed
  // position or width could not pass all three.
  const std::vector<Case> cases = {
      {780, 640, "0.9.0"}, {640, 580, "10.12.3-beta.4"}, {1400, 900, "0.9.0"}};
  for (const Case& c : cases) {
    const std::string name =
        std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.version;
    Ui g(base::Context::Background(), std::make_shared<FakeController>());
    g.width = c.width;
    g.height = c.height;
    g.configuration_loaded = true;
    g.state.account.logged_in = true;
    // dismissed hides the optional dialog, which is the condition for the footer notice to appear.
    g.update = UpdateFlow{.info = Release(c.version), .dismissed = true};
    Page page(g, **font, *logo);  // the page's faces measure the notice from here on
    gfx::Surface surface(c.width, c.height, 1);
    page.Draw(surface.canvas());
    std::optional<Rect> hit;
    for (const toolkit::ControlEntry& e : g.Controls()) {
      if (e.id == "update-open") hit = e.r;
    }
    // Without this stop the checks below would read an empty optional.
    ASSERT_TRUE(hit) << name;
    // The notice's ink is the only reddish colour of the footer's row.
    const toolkit::MainLayout m = toolkit::LayoutFor(c.width, c.height);
    // Start values outside the row let the first matching pixel set both ends; right staying at -1
    // means that none was found.
    int left = c.width, right = -1;
    for (int y = int(m.footer.y); y < int(m.footer.y + m.footer.h); y++) {
      for (int x = 0; x < c.width; x++) {
        const Color px = surface.Pixel(x, y);
        if (px.r - px.b > 60) left = std::min(left, x), right = std::max(right, x);
      }
    }
    ASSERT_GE(right, 0) << name << ": no notice drawn";
    // Inside, with no more than the padding and a glyph's side bearing to spare on either end.
    EXPECT_GE(left, hit->x) << name;
    // right is the last inked pixel, not the one after it, so it must be strictly below the
    // rectangle's end.
    EXPECT_LT(right, hit->x + hit->w) << name;
    // 4 of the 8 pixels are the padding the notice is drawn with; the rest allows for the glyph's
    // own margin. A rectangle much wider than the text would fail here.
    EXPECT_LE(left - hit->x, 8) << name;
    EXPECT_LE(hit->x + hit->w - right, 8) << name;
  }
}

// A window whose update calls are the test's: the check finds release, a download reports
// 0, 5 and 10 of 1000 bytes and then waits for the test, and the restart gives relaunch_err.
class UpdateWindowTest : public ::testing::Test {
 protected:
  // Builds the window and returns once the release has been announced and the configuration is
  // loaded, so tests begin with update set. proceed_ and relaunch_err_ can be set beforehand to
  // decide how a later download ends.
  void Open(update::Info release, bool running = false) {
    Options o;
    // The release is copied into the hook, which runs after the parameter's scope may have ended.
    o.update.check_for_update = [release](const base::Context&) {
      return base::Result<update::Info>(release);
    };
    o.update.self_update_supported = [] { return true; };
    o.update.apply_update = [this](const base::Context& ctx, const ProgressFunc& progress,
                                   const update::Info&) {
      for (int64_t done : {0, 5, 10}) progress(done, 1000);
      // Set after the last progress call and before the wait, so a test that sees it knows that no
      // further progress will come.
      reported_ = true;
      while (!proceed_ && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Empty when proceed_ ended the wait, which counts as a successful install; the cancellation
      // when the context ended first. Watching the context also keeps a window that closes early
      // from leaving this loop spinning.
      return ctx.Err();
    };
    o.update.relaunch = [this] { return relaunch_err_; };
    fake_ = std::make_shared<FakeController>();
    app::State s;
    s.phase = running ? app::Phase::kForwarding : app::Phase::kIdle;
    s.running = running;
    s.account.logged_in = true;
    fake_->SetState(s);
    g_ = std::make_unique<Ui>(base::Context::Background(), fake_, o);
    g_->state = s;  // as if observed before the check answers
    // Records addresses instead of opening a browser, so tests can compare what would have been
    // opened.
    g_->open_browser = [this](const std::string& url) {
      opened_.push_back(url);
      return base::Error();
    };
    g_->StartTasks();
    ASSERT_TRUE(Pump([&] { return g_->update && g_->configuration_loaded; }));
  }
  // Runs a frame before each look at cond, since results from the tasks reach the window through
  // its frames. It gives up after 5000 rounds of 2 ms, about 10 seconds, so a condition that never
  // holds fails the test instead of hanging it.
  bool Pump(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; ++i) {
      // An error does not stop the loop; it is kept so that a test can wait for the window's end
      // through ended_.
      if (base::Error err = g_->Update(gfx::Input{})) ended_ = err;
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const toolkit::ControlEntry& h : g_->Controls()) ids.push_back(h.id);
    return ids;
  }
  void Press(const std::string& id) {
    if (!g_->Activate(id)) ADD_FAILURE() << "no control " << id;
  }

  // Atomic because the test sets it while the update hook reads it on another thread.
  std::atomic<bool> proceed_{false};
  std::atomic<bool> reported_{false};  // every progress call of the download was made
  // Not atomic, so it must be set before the download starts; the relaunch hook reads it later.
  base::Error relaunch_err_;
  base::Error ended_;
  std::vector<std::string> opened_;
  std::shared_ptr<FakeController> fake_;
  // Declared last and so destroyed first, while the flags that the hooks reach through this still
  // exist.
  std::unique_ptr<Ui> g_;
};

TEST_F(UpdateWindowTest, DownloadProgressAndRestartCloseTheWindow) {
  // The url is what makes "update-now" install; without one it would open the page.
  Open(Release("0.9.0", "", "https://dl.invalid/p.zip"));
  EXPECT_TRUE(g_->UpdateModal());
  EXPECT_EQ(g_->key_focus, "update-now");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"update-now", "update-later"}));
  Press("update-now");
  EXPECT_EQ(g_->update->phase, UpdatePhase::kDownloading);
  EXPECT_TRUE(Ids().empty());
  // 0, 5 and 10 of 1000 bytes: two results, for 0 % and 1 %. Taken here, not by frames.
  std::vector<UpdateProgress> got;
  // Empties the window's result queue by hand, keeping the progress and dropping other kinds. No
  // frame may run meanwhile, or it would consume the results before they are counted.
  auto take = [&] {
    for (TaskResult& r : g_->shared()->results.Take(32)) {
      if (auto* p = std::get_if<UpdateProgress>(&r)) got.push_back(*p);
    }
  };
  // Waits for two results but does not stop a third: the take after reported_ would pick that up,
  // and the size check would then fail.
  for (int i = 0; i < 5000 && got.size() < 2; ++i) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each progress call delivers before it returns: once all were made, nothing more comes.
  for (int i = 0; i < 5000 && !reported_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].done, 0);
  EXPECT_EQ(got[1].done, 10);
  // The results were taken from the queue, so no frame will deliver them; they are applied here to
  // bring the flow up to date.
  for (const UpdateProgress& r : got) g_->Apply(r);
  EXPECT_EQ(g_->update->done, 10);
  EXPECT_EQ(g_->update->total, 1000);
  // Lets the waiting install return success, after which the restart hook runs and returns no
  // error.
  proceed_ = true;
  ASSERT_TRUE(Pump([&] { return g_->update->phase == UpdatePhase::kRestarting; }));
  // The restart phase begins the close by itself; no button was pressed for it.
  EXPECT_TRUE(g_->closing);
  EXPECT_TRUE(g_->UpdateModal());  // the dialog shows the restart over the closing window
  // Closing takes further frames, so the test keeps running them until one returns the end of the
  // window.
  ASSERT_TRUE(Pump([&] { return bool(ended_); }));
  EXPECT_EQ(ended_, gfx::ErrTermination);
}

TEST_F(UpdateWindowTest, AFailedRestartShowsItsText) {
  relaunch_err_ = base::NewError("exec format error");
  // Set before the window opens, so the download does not wait and the failure comes from the
  // restart alone.
  proceed_ = true;
  Open(Release("0.9.0", "", "https://dl.invalid/p.zip"));
  Press("update-now");
  ASSERT_TRUE(Pump([&] { return g_->update->phase == UpdatePhase::kError; }));
  EXPECT_EQ(g_->update->message,
            "新版本已安装，但无法自动重启，请手动打开 Pellmora：exec format error");
  EXPECT_EQ(g_->key_focus, "update-retry");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"update-retry", "update-page", "update-later"}));
  Press("update-page");
  // The release names no page of its own, so the general download page is expected.
  EXPECT_EQ(opened_, std::vector<std::string>{UpdatePage("")});
  // Escape puts an optional dialog away; the footer notice brings it back.
  g_->Update(gfx::Input{.escape = true});
  // The dialog was in its error phase, so this holds only because putting it away also resets the
  // phase.
  EXPECT_FALSE(g_->UpdateModal());
  EXPECT_EQ(g_->key_focus, "main");
  // The notice's rectangle depends on its text width, and no Page with a font is built in this
  // test, so a plain measure of 6 per byte is supplied.
  g_->measure = [](const std::string& s, double) { return 6.0 * s.size(); };
  const std::vector<std::string> ids = Ids();
  ASSERT_EQ(ids[0], "main");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "update-open"), ids.end());
  Press("update-open");
  EXPECT_TRUE(g_->UpdateModal());
  // Focus goes to "update-now" and not "update-retry", because the dialog returns in the available
  // phase.
  EXPECT_EQ(g_->key_focus, "update-now");
}

TEST_F(UpdateWindowTest, ARequiredReleaseHoldsTheWindow) {
  // Has a minimum above the client but no url: the release is required, yet cannot be installed
  // here even though the hook says self-update is supported.
  Open(Release("0.9.0", "0.9.0"));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"update-now", "update-exit"}));
  g_->Update(gfx::Input{.escape = true});
  // Escape takes the same way as "update-later", which is refused for a required release.
  EXPECT_TRUE(g_->UpdateModal());
  EXPECT_FALSE(g_->MainEnabled());
  // Without a package this build opens the release's page; the dialog stays.
  Press("update-now");
  EXPECT_EQ(opened_, std::vector<std::string>{UpdatePage("")});
  // Opening the page does not release the window; a required update leaves only the page and the
  // exit.
  EXPECT_TRUE(g_->UpdateModal());
  Press("update-exit");
  EXPECT_TRUE(g_->closing);
}

TEST_F(UpdateWindowTest, FoundWhileRunningShowsOnlyTheNotice) {
  // Without the running session this optional release would open its dialog at once, as in the
  // first window test.
  Open(Release("0.9.0"), /*running=*/true);
  // Waits for a frame to confirm the session from the controller, so the checks below do not rest
  // on the state that Open set by hand.
  ASSERT_TRUE(Pump([&] { return g_->state.running; }));
  EXPECT_FALSE(g_->UpdateModal());
  EXPECT_NE(g_->key_focus, "update-now");
  EXPECT_EQ(g_->UpdateNotice(), "发现新版本 0.9.0，停止转发后可更新");
  // The main button has to stay usable here, since the session must be stopped before the update
  // can start.
  EXPECT_TRUE(g_->MainEnabled());
}

}  // namespace
}  // namespace pellmora::desktop
