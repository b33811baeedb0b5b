/*
 * Describes the main page and its dialogs with the same functions for input and for painting.
 * Without a painter, DescribeWindow walks just the live layer, and a clicked control calls
 * straight into Ui; with one, it draws the page and then the dialogs above it. Page::Draw is the
 * painting entry: it lays down a cached backdrop of gradient, logo and cards, then has the
 * changing parts drawn over it. Both passes compute the main layout from the Ui's current size, so
 * drawn and clickable places agree. Constructing a Page also gives the Ui its text measuring hook,
 * which the footer needs when there is no painter.
 */
#include "internal/client/desktop/page.h"

#include <algorithm>

#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/shapes.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::desktop {

using toolkit::Avatar;
using toolkit::Box;
using toolkit::Button;
using toolkit::ButtonColors;
using toolkit::ButtonColours;
using toolkit::ButtonKind;
using toolkit::Campfire;
using toolkit::Card;
using toolkit::Check;
using toolkit::Color;
using toolkit::ControlLook;
using toolkit::Dot;
using toolkit::FocusRing;
using toolkit::Frame;
using toolkit::Gradient;
using toolkit::kAccent;
using toolkit::kAccentDark;
using toolkit::kAccentSoft;
using toolkit::kBackgroundBottom;
using toolkit::kBackgroundTop;
using toolkit::kCardInset;
using toolkit::kCardRadius;
using toolkit::kCompactHeight;
using toolkit::kControlGap;
using toolkit::kControlRadius;
using toolkit::kDanger;
using toolkit::kDangerSoft;
using toolkit::kHeroInset;
using toolkit::kInk;
using toolkit::kInkCentreEm;
using toolkit::kLeadNudge;
using toolkit::kLine;
using toolkit::kLineBoxEm;
using toolkit::kMuted;
using toolkit::kNeutralSoft;
using toolkit::kPanelRadius;
using toolkit::kSuccess;
using toolkit::kSuccessSoft;
using toolkit::kSurface;
using toolkit::kTextBody;
using toolkit::kTextButton;
using toolkit::kTextCaption;
using toolkit::kTextDisplay;
using toolkit::kTextEmphasis;
using toolkit::kTextHeading;
using toolkit::kTextLabel;
using toolkit::kTextSmall;
using toolkit::kTextSubtitle;
using toolkit::kTileSize;
using toolkit::LayoutFor;
using toolkit::MainLayout;
using toolkit::Painter;
using toolkit::Pill;
using toolkit::PillHeight;
using toolkit::PillWidth;
using toolkit::Rect;
using toolkit::SoftShadowBehind;
using toolkit::Stroke;

namespace {

struct ChipColours {
  Color fill, text;
};

// The default covers both kMuted and kInk, so an ordinary status gets the neutral chip.
ChipColours ChipFor(Tone t) {
  switch (t) {
    case Tone::kAccent:
      return {kAccentSoft, kAccentDark};
    case Tone::kSuccess:
      return {kSuccessSoft, kSuccess};
    case Tone::kDanger:
      return {kDangerSoft, kDanger};
    default:
      return {kNeutralSoft, kMuted};
  }
}

Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return Color{r, g, b, a}; }

// The logo's square at the header's left; the brand's words start right of it.
constexpr double kLogoSize = 42;
constexpr double kBrandX = 54;

void DrawHeader(Painter& p, const MainLayout& m) {
  const Rect& h = m.header;
  p.faces.Label(p.canvas, "Pellmora", kInk, h.x + kBrandX, h.y, kTextHeading);
  p.faces.Label(p.canvas, "饥荒联机 · 一键公网开房", kMuted, h.x + (kBrandX + kLeadNudge), h.y + 29,
                kTextSmall);
}

// The account button's disc: the avatar, or the silhouette before a login.
constexpr double kAvatarRadius = 13;

// Draws the button from the look its control returned. Hover is dropped while the login or a close
// dialog is open, so that the button does not light up beneath it; focus is left as reported.
void PaintAccount(Painter& p, const Ui& ui, const Rect& r, const ControlLook& look, bool enabled) {
  const app::AccountInfo& a = ui.state.account;
  const double rad = r.h / 2, cy = r.y + rad;
  const bool hovered = look.hovered && !ui.login && !ui.confirm_close && !ui.close_prompt;
  if (a.logged_in) {
    FocusRing(p, look.focused, r, rad);
    Box(p.canvas, (hovered || ui.account_menu) ? kAccentSoft : kSurface, kLine, r, rad);
    Avatar(p, ShownName(a), r.x + rad, cy, kAvatarRadius);
    // The name starts r.h + 4 from the left and the arrow 22 before the right edge. With a button
    // 40 high, a name cut to r.w - 66 ends at r.w - 22 at most, just where the arrow begins.
    p.faces.Label(p.canvas, p.faces.Ellipsis(ShownName(a), r.w - 66, kTextLabel), kInk,
                  r.x + r.h + 4, r.y + (r.h - kLineBoxEm * kTextLabel) / 2, kTextLabel);
    Stroke(p.canvas, kMuted, {r.x + r.w - 22, cy - 2}, {r.x + r.w - 18, cy + 2}, 1.6);
    Stroke(p.canvas, kMuted, {r.x + r.w - 18, cy + 2}, {r.x + r.w - 14, cy - 2}, 1.6);
    return;
  }
  const ButtonColours c = ButtonColors(false, enabled, hovered, false);
  FocusRing(p, enabled && look.focused, r, rad);
  Box(p.canvas, c.fill, c.border, r, rad);
  Dot(p.canvas, kNeutralSoft, {r.x + rad, cy}, kAvatarRadius);
  Dot(p.canvas, kMuted, {r.x + rad, cy - 3.5}, 4);
  // The lower dot reaches 7 + 5.5 = 12.5 below the centre, so it stays inside the disc of radius
  // 13.
  Dot(p.canvas, kMuted, {r.x + rad, cy + 7}, 5.5);
  p.faces.Label(p.canvas, "登录 corvyn 账号", c.text, r.x + r.h + 4,
                r.y + (r.h - kLineBoxEm * kTextLabel) / 2, kTextLabel);
}

// The account button: opens and closes the menu, or starts the login. Over the menu it only
// closes the menu.
void DescribeAccount(Ui& ui, Frame& f, const MainLayout& m, Layer live) {
  const bool logged_in = ui.state.account.logged_in;
  // Until the configuration is loaded a logged-out account may just not be known yet, so no login
  // is offered; a known login is shown at once.
  if (!ui.configuration_loaded && !logged_in) return;
  const bool menu = live == Layer::kMenu;
  // An open menu can be closed whatever else goes on. Otherwise a logout under way blocks the
  // menu, and a running session blocks a new login.
  const bool enabled = menu || (logged_in ? ui.busy != Busy::kLogout : !ui.state.running);
  const ControlLook look = f.Control("account", m.account, enabled);
  if (Painter* p = f.painter()) PaintAccount(*p, ui, m.account, look, enabled);
  if (!look.clicked) return;
  if (menu) {
    ui.account_menu = false;
  } else if (logged_in) {
    ui.account_menu = !ui.account_menu;
  } else {
    ui.StartLogin();
  }
}

// The steps' discs, and how far right of a disc's centre its name starts.
constexpr double kStepRadius = 11;
constexpr double kStepGap = 18;

// Spaces the five discs so that the last step's name ends at the right edge of r. With r.w = 600
// and a last name 42 wide, s = (600 - 71) / 4 = 132.25: the fifth disc is centred at 540 and its
// name runs from 558 to 600.
void DrawProgress(Painter& p, const Ui& ui, const Rect& r) {
  static const char* const kSteps[] = {"登录", "连接", "启动游戏", "创建房间", "转发中"};
  const StepPosition pos = ui.StepIndex();
  const double last = p.faces.Measure(kSteps[4], kTextSmall);
  const double s = (r.w - (kStepRadius + kStepGap + last)) / 4;
  for (int i = 0; i < 5; ++i) {
    const double cx = r.x + kStepRadius + i * s, cy = r.y + kStepRadius;
    Color label = kMuted;
    // At index 5 all discs are ticked and none is current.
    if (i < pos.index) {
      Dot(p.canvas, kAccent, {cx, cy}, kStepRadius);
      Check(p.canvas, kSurface, cx, cy, kStepRadius);
      label = kInk;
    } else if (i == pos.index && pos.current) {
      Dot(p.canvas, kAccent, {cx, cy}, kStepRadius);
      Dot(p.canvas, kSurface, {cx, cy}, 9);
      Dot(p.canvas, kAccent, {cx, cy}, 4);
      label = kAccentDark;
    } else {
      Dot(p.canvas, kNeutralSoft, {cx, cy}, kStepRadius);
      const std::string n = std::to_string(i + 1);
      p.faces.Label(p.canvas, n, kMuted, cx - p.faces.Measure(n, kTextCaption) / 2,
                    cy - kInkCentreEm * kTextCaption, kTextCaption);
    }
    // The name starts 18 right of the centre and the next disc begins at s - 11, so a width of s -
    // 38 leaves at least 9 pixels between them.
    const std::string text = p.faces.Ellipsis(kSteps[i], s - 38, kTextSmall);
    p.faces.Label(p.canvas, text, label, cx + kStepGap, cy - kInkCentreEm * kTextSmall, kTextSmall);
    if (i < 4) {
      const double from = cx + kStepGap + p.faces.Measure(text, kTextSmall) + 8;
      // The next disc's left edge is at r.x + (i + 1) * s, so the line stops 6 short of it. Where
      // a long name leaves less than 6 pixels, the line is left out; this also covers a negative
      // length.
      const double to = r.x + (i + 1) * s - 6;
      if (to - from >= 6)
        Stroke(p.canvas, i < pos.index ? kAccent : kLine, {from, cy}, {to, cy}, 2);
    }
  }
}

// Texts are drawn only with a painter, but the main button is described in both passes, since its
// click has to be seen in the input pass too.
void DescribeHero(Ui& ui, Frame& f, const MainLayout& m) {
  const Rect& h = m.hero;
  const Rect& b = m.main_button;
  if (Painter* p = f.painter()) {
    const StatusLine st = ui.StatusText();
    const ChipColours chip = ChipFor(st.tone);
    Pill(*p, ui.ChipText(st.tone), chip.fill, chip.text, true, m.chip.x, m.chip.y, kTextSmall);
    auto [title, subtitle] = ui.HeroText();
    // The title and subtitle may run from one inset inside the card to one inset before the main
    // button.
    const double tw = b.x - h.x - 2 * kHeroInset;
    p->faces.Label(p->canvas, p->faces.Ellipsis(title, tw, kTextDisplay),
                   st.tone == Tone::kDanger ? kDanger : kInk, m.title.x, m.title.y, kTextDisplay);
    if (!subtitle.empty()) {
      p->faces.Label(p->canvas, p->faces.Ellipsis(subtitle, tw, kTextBody), kMuted,
                     h.x + (kHeroInset + kLeadNudge), h.y + 95, kTextBody);
    }
  }
  // While an operation is under way or the session is stopping, the label comes from MainLabel
  // instead, although the session still counts as running.
  const bool stop =
      ui.state.running && ui.busy == Busy::kNone && ui.state.phase != app::Phase::kStopping;
  // A press on start that is released once a session runs does not stop it.
  if (Button(f, "main", b, stop ? "停止" : ui.MainLabel(),
             {.kind = stop ? ButtonKind::kStop : ButtonKind::kPrimary,
              .text_size = kTextButton,
              .enabled = ui.MainEnabled(),
              .intent = ui.state.running ? "stop" : "main"})) {
    ui.MainAction();
  }
  if (Painter* p = f.painter()) DrawProgress(*p, ui, m.progress);
}

// Shows the listed room with its copy button, or else why there is none yet. The button is
// described before the return for a missing painter; moved behind it, the button would be absent
// from the input pass.
void DescribeRoom(Ui& ui, Frame& f, const MainLayout& m) {
  const Rect& r = m.room;
  const std::optional<lobby::Room> room = ui.CurrentRoom();
  Painter* p = f.painter();
  if (p) {
    const Rect tile{r.x + 18, r.y + (r.h - kTileSize) / 2, kTileSize, kTileSize};
    Box(p->canvas, room ? kSuccessSoft : kAccentSoft, std::nullopt, tile, kControlRadius);
    Campfire(p->canvas, tile.x + 8, tile.y + 7, 24);
  }
  const double tx = m.room_text_x;
  if (room) {
    if (Button(f, "copy", m.copy, "复制直连", {.text_size = kTextBody})) ui.CopyConnect();
    if (!p) return;
    const std::string players = base::Sprintf("%d/%d 人", room->players, room->max_players);
    // Laid out from the right: the pill is measured first and ends one gap before the copy button,
    // and the name and address get what is left, less 14 pixels.
    const double pw = PillWidth(p->faces, players, true, kTextSmall);
    const double px = m.copy.x - kControlGap - pw;
    Pill(*p, players, kSuccessSoft, kSuccess, true, px, r.y + (r.h - PillHeight(kTextSmall)) / 2,
         kTextSmall);
    p->faces.Label(p->canvas, p->faces.Ellipsis(room->name, px - tx - 14, kTextSubtitle), kInk, tx,
                   r.y + 13, kTextSubtitle);
    std::string line = AddressText(room->ip, room->port);
    for (uint16_t port : VisibleCavePorts(ui.state, *room)) {
      line += " · 洞穴 " + std::to_string(port);
    }
    p->faces.Label(p->canvas, p->faces.Ellipsis(line, px - tx - 14, kTextSmall), kMuted, tx,
                   r.y + 40, kTextSmall);
    return;
  }
  if (!p) return;
  std::string title = "房间未开启", line = "开始转发后自动显示";
  if (ui.RoomSessionActive()) {
    title = "等待大厅收录";
    line = "通常 1 分钟内";
  } else if (ui.state.running && ui.state.phase == app::Phase::kDisconnected) {
    title = "转发已中断";
    line = "保存并退出游戏后重新开始";
  } else if (ui.state.running) {
    title = "等待创建房间";
    line = "在游戏中创建世界";
  }
  p->faces.Label(p->canvas, title, kInk, tx, r.y + 15, kTextEmphasis);
  p->faces.Label(p->canvas, line, kMuted, tx, r.y + 40, kTextSmall);
}

// The footer: the status line, the site link and, when a release is known, its notice (which
// reopens the update dialog while no session runs).
void DescribeFooter(Ui& ui, Frame& f, const MainLayout& m) {
  const Rect& fr = m.footer;
  const std::string notice = ui.UpdateNotice();
  Painter* p = f.painter();
  if (p) {
    // 120 pixels are kept for the site link, and the notice takes its own width plus 20. A notice
    // 100 wide in a footer of 800 leaves 560 for the status text.
    double w = fr.w - 120;
    if (!notice.empty()) w -= p->faces.Measure(notice, kTextCaption) + 20;
    p->faces.Label(p->canvas, p->faces.Ellipsis(ui.FooterText(), w, kTextCaption), kMuted, fr.x + 2,
                   fr.y + 4, kTextCaption);
  }
  const Rect& s = m.site;
  const ControlLook site = f.Control("site", s, true);
  if (p) {
    const std::string link = "打开官网 ›";
    p->faces.Label(p->canvas, link, site.hovered || site.focused ? kAccent : kMuted,
                   s.x + s.w - p->faces.Measure(link, kTextSmall) - 2, s.y + 3, kTextSmall);
  }
  if (site.clicked) ui.OpenSite();
  // The notice's place depends on its text width, so without a painter or a measuring hook it
  // cannot be hit. The control has to be registered in the input pass with the same width as the
  // drawn text, or the clickable area would drift from it.
  if (notice.empty() || (!p && !ui.measure)) return;
  const double width =
      p ? p->faces.Measure(notice, kTextCaption) : ui.measure(notice, kTextCaption);
  ControlLook look;
  // During a session no control is made and look keeps its defaults: the notice is still drawn,
  // but cannot be clicked or focused.
  if (!ui.state.running) look = f.Control("update-open", UpdateNoticeRect(width, s, fr), true);
  if (p) DrawUpdateNotice(*p, notice, s, fr, look.hovered || look.focused);
  if (look.clicked) ui.ReopenUpdate();
}

// Sizes the toast to its text and centres it low in the chart's area. The text is cut at k.w - 80
// and the padding adds 40, so at least 20 pixels stay free on either side.
void DrawToast(Painter& p, const Ui& ui, const Rect& k) {
  const std::string text = p.faces.Ellipsis(ui.toast, k.w - 80, kTextBody);
  const double bw = p.faces.Measure(text, kTextBody) + 40;
  const Rect box{k.x + (k.w - bw) / 2, k.y + k.h - 50, bw, kCompactHeight};
  const double radius = box.h / 2;
  SoftShadowBehind(p.canvas, box, radius, box, radius);
  Box(p.canvas, Rgba(59, 43, 32, 255), std::nullopt, box, radius);
  p.faces.Centered(p.canvas, text, kSurface, box, kTextBody);
}

// The main page. Its focus order is the main button, copy, the site link, the update notice and
// the account button; nothing drawn here overlaps, so the account button is described last.
void DescribeMain(Ui& ui, Frame& f, const MainLayout& m, Layer live) {
  if (Painter* p = f.painter()) DrawHeader(*p, m);
  // With the menu open the page's controls are not live, but the account button below is, so that
  // a second press on it can close the menu.
  f.SetLive(live == Layer::kMain);
  DescribeHero(ui, f, m);
  DescribeRoom(ui, f, m);
  if (Painter* p = f.painter()) DrawChart(*p, ui, m.chart);
  DescribeFooter(ui, f, m);
  f.SetLive(live == Layer::kMain || live == Layer::kMenu);
  DescribeAccount(ui, f, m, live);
  // Drawn last so that the chart and the account button cannot cover it.
  if (Painter* p = f.painter(); p && !ui.toast.empty()) DrawToast(*p, ui, m.chart);
}

}  // namespace

// Without a painter this describes the one layer that takes input, so controls under a dialog are
// never reached. With a painter it draws the page first and then what lies above it, choosing the
// dialogs from the Ui's flags; these conditions have to agree with the layer passed in, or the
// player would see one dialog and operate another.
void DescribeWindow(Ui& ui, Frame& f, Layer live) {
  const MainLayout m = LayoutFor(ui.width, ui.height);
  if (!f.painter()) {
    f.SetLive(true);
    switch (live) {
      case Layer::kNone:
        return;
      case Layer::kClose:
        return DescribeClose(ui, f);
      case Layer::kPrompt:
        return DescribePrompt(ui, f);
      case Layer::kLogin:
        return DescribeLogin(ui, f);
      case Layer::kUpdate:
        return DescribeUpdate(ui, f);
      case Layer::kMenu:
        // The menu is the one layer that needs the page as well, for the account button; described
        // first, it also comes before the menu's entries.
        DescribeMain(ui, f, m, live);
        f.SetLive(true);
        return DescribeMenu(ui, f, m);
      case Layer::kMain:
        return DescribeMain(ui, f, m, live);
    }
    return;
  }
  DescribeMain(ui, f, m, live);
  const bool close_layer = ui.confirm_close || ui.closing || ui.close_prompt;
  f.SetLive(false);
  // The menu gives way to a login, close or update dialog, even while its flag is still set.
  if (ui.account_menu && ui.LoggedIn() && !ui.login && !close_layer && !ui.UpdateModal()) {
    DescribeMenu(ui, f, m);
  }
  if (ui.login && !close_layer) DescribeLogin(ui, f);
  // A restarting update is drawn even over a login or a close question, and the return keeps the
  // close dialogs from covering it. In its other phases the update dialog waits until neither of
  // those is open.
  if (ui.UpdateModal() &&
      (ui.update->phase == UpdatePhase::kRestarting || (!ui.login && !close_layer))) {
    return DescribeUpdate(ui, f);
  }
  // Closing counts as well as asking, so the dialog stays up while the window shuts down; it also
  // wins over close_prompt when both are set.
  if (ui.confirm_close || ui.closing) {
    DescribeClose(ui, f);
  } else if (ui.close_prompt) {
    DescribePrompt(ui, f);
  }
}

Page::Page(Ui& ui, gfx::Font& font, const gfx::Image& logo) : g_(ui), faces_(font), logo_(logo) {
  // The hook captures this, so the Page must stay alive and in place for as long as the Ui may
  // call measure.
  g_.measure = [this](const std::string& text, double size) { return faces_.Measure(text, size); };
}

// Keeps the costly, unchanging part of the picture and paints it again only on the first frame or
// when the window's size or the canvas scale changes. What depends on other state must not be
// drawn here: it would stay as it was until the next resize.
void Page::DrawBackdrop(gfx::Canvas& canvas, const MainLayout& m) {
  if (!backdrop_ || backdrop_width_ != g_.width || backdrop_height_ != g_.height ||
      backdrop_scale_ != canvas.scale()) {
    // Made at the canvas's own scale, so that the copy below needs no resampling; a picture kept
    // from another scale would look blurred.
    backdrop_ = std::make_unique<gfx::Surface>(g_.width, g_.height, canvas.scale(), true);
    backdrop_width_ = g_.width;
    backdrop_height_ = g_.height;
    backdrop_scale_ = canvas.scale();
    gfx::Canvas& b = backdrop_->canvas();
    // Nothing drawn before a card on a frame overlaps it, so painting the cards first is the
    // same picture.
    Gradient(b, kBackgroundTop, kBackgroundBottom, Rect{0, 0, double(g_.width), double(g_.height)});
    b.DrawImage(logo_, m.header.x, m.header.y + 2, kLogoSize, kLogoSize);
    Card(b, m.hero, kPanelRadius);
    Card(b, m.room, kCardRadius);
    Card(b, m.chart, kCardRadius);
  }
  canvas.DrawPicture(*backdrop_, 0, 0);
}

// The backdrop covers the whole window and therefore comes first. Its layout is computed from the
// same size that DescribeWindow uses, which keeps the cards under their contents.
void Page::Draw(gfx::Canvas& canvas) {
  DrawBackdrop(canvas, LayoutFor(g_.width, g_.height));
  Painter p{canvas, faces_};
  Frame f(p, toolkit::Pointer{g_.pointer_x, g_.pointer_y, g_.pointer_down}, g_.key_focus,
          g_.pointer_press);
  DescribeWindow(g_, f, g_.TopLayer());
}

}  // namespace pellmora::desktop
