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
using toolkit::Campfire;
using toolkit::Card;
using toolkit::Check;
using toolkit::Color;
using toolkit::ControlState;
using toolkit::Dot;
using toolkit::FocusRing;
using toolkit::Gradient;
using toolkit::kAccent;
using toolkit::kAccentDark;
using toolkit::kAccentSoft;
using toolkit::kBackgroundBottom;
using toolkit::kBackgroundTop;
using toolkit::kDanger;
using toolkit::kDangerSoft;
using toolkit::kInk;
using toolkit::kLine;
using toolkit::kMuted;
using toolkit::kNeutralSoft;
using toolkit::kSuccess;
using toolkit::kSuccessSoft;
using toolkit::kSurface;
using toolkit::LayoutFor;
using toolkit::MainLayout;
using toolkit::PaintButton;
using toolkit::Painter;
using toolkit::Pill;
using toolkit::Rect;
using toolkit::SoftShadowBehind;
using toolkit::StopColors;
using toolkit::Stroke;

namespace {

struct ChipColours {
  Color fill, text;
};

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

}  // namespace

Page::Page(Ui& game, gfx::Font& font, const gfx::Image& logo)
    : g_(game), faces_(font), logo_(logo) {
  g_.measure = [this](const std::string& text, double size) { return faces_.Measure(text, size); };
}

Painter Page::MakePainter(gfx::Canvas& canvas) {
  return Painter{
      canvas, faces_,
      ControlState{g_.pointer_x, g_.pointer_y, g_.pointer_down, g_.pointer_press, g_.key_focus}};
}

void Page::DrawBackdrop(gfx::Canvas& canvas, const MainLayout& m) {
  if (!backdrop_ || backdrop_width_ != g_.width || backdrop_height_ != g_.height ||
      backdrop_scale_ != canvas.scale()) {
    backdrop_ = std::make_unique<gfx::Surface>(g_.width, g_.height, canvas.scale(), true);
    backdrop_width_ = g_.width;
    backdrop_height_ = g_.height;
    backdrop_scale_ = canvas.scale();
    gfx::Canvas& b = backdrop_->canvas();
    // Nothing drawn before a card on a frame overlaps it, so painting the cards first is the
    // same picture.
    Gradient(b, kBackgroundTop, kBackgroundBottom, Rect{0, 0, double(g_.width), double(g_.height)});
    b.DrawImage(logo_, m.header.x, m.header.y + 2, 42, 42);
    Card(b, m.hero, 18);
    Card(b, m.room, 16);
    Card(b, m.chart, 16);
  }
  canvas.DrawPicture(*backdrop_, 0, 0);
}

void Page::Draw(gfx::Canvas& canvas) {
  const MainLayout m = LayoutFor(g_.width, g_.height);
  DrawBackdrop(canvas, m);
  Painter p = MakePainter(canvas);
  DrawHeader(p, m);
  DrawHero(p, m);
  DrawRoom(p, m);
  DrawChart(p, m.chart);
  DrawFooter(p, m);
  if (!g_.toast.empty()) DrawToast(p, m.chart);
  const bool close_layer = g_.confirm_close || g_.closing || g_.close_prompt;
  if (g_.account_menu && g_.LoggedIn() && !g_.login && !close_layer && !g_.UpdateModal()) {
    DrawMenu(p, m);
  }
  if (g_.login && !close_layer) DrawLogin(p);
  if (g_.UpdateModal() &&
      (g_.update->phase == UpdatePhase::kRestarting || (!g_.login && !close_layer))) {
    const UpdateLayout l = UpdateLayoutFor(g_.width, g_.height);
    DrawDialog(p, l.panel);
    DrawUpdate(p, *g_.update, l, g_.SelfUpdateSupported());
    return;
  }
  if (g_.confirm_close || g_.closing) {
    DrawClose(p);
  } else if (g_.close_prompt) {
    DrawPrompt(p);
  }
}

void Page::DrawHeader(Painter& p, const MainLayout& m) {
  const Rect& h = m.header;
  faces_.Label(p.canvas, "Pellmora", kInk, h.x + 54, h.y, 22);
  faces_.Label(p.canvas, "饥荒联机 · 一键公网开房", kMuted, h.x + 55, h.y + 29, 12);
  const app::AccountInfo& a = g_.state.account;
  if (!g_.configuration_loaded && !a.logged_in) return;
  const Rect& r = m.account;
  const double rad = r.h / 2, cy = r.y + rad;
  const bool hovered =
      r.Contains(g_.pointer_x, g_.pointer_y) && !g_.login && !g_.confirm_close && !g_.close_prompt;
  if (a.logged_in) {
    FocusRing(p, "account", true, r, rad);
    Box(p.canvas, (hovered || g_.account_menu) ? kAccentSoft : kSurface, kLine, r, rad);
    Avatar(p, ShownName(a), r.x + rad, cy, 13);
    faces_.Label(p.canvas, faces_.Ellipsis(ShownName(a), r.w - 66, 14), kInk, r.x + r.h + 4,
                 r.y + (r.h - 20.3) / 2, 14);
    Stroke(p.canvas, kMuted, {r.x + r.w - 22, cy - 2}, {r.x + r.w - 18, cy + 2}, 1.6);
    Stroke(p.canvas, kMuted, {r.x + r.w - 18, cy + 2}, {r.x + r.w - 14, cy - 2}, 1.6);
    return;
  }
  const bool enabled = !g_.state.running;
  const ButtonColours c = ButtonColors(false, enabled, hovered, false);
  FocusRing(p, "account", enabled, r, rad);
  Box(p.canvas, c.fill, c.border, r, rad);
  Dot(p.canvas, kNeutralSoft, {r.x + rad, cy}, 13);
  Dot(p.canvas, kMuted, {r.x + rad, cy - 3.5}, 4);
  Dot(p.canvas, kMuted, {r.x + rad, cy + 7}, 5.5);
  faces_.Label(p.canvas, "登录 corvyn 账号", c.text, r.x + r.h + 4, r.y + (r.h - 20.3) / 2, 14);
}

void Page::DrawHero(Painter& p, const MainLayout& m) {
  const Rect& h = m.hero;
  const Rect& b = m.main_button;
  const StatusLine st = g_.StatusText();
  const ChipColours chip = ChipFor(st.tone);
  Pill(p, g_.ChipText(st.tone), chip.fill, chip.text, true, m.chip.x, m.chip.y, 12);
  auto [title, subtitle] = g_.HeroText();
  const double tw = b.x - h.x - 56;
  faces_.Label(p.canvas, faces_.Ellipsis(title, tw, 26), st.tone == Tone::kDanger ? kDanger : kInk,
               m.title.x, m.title.y, 26);
  if (!subtitle.empty()) {
    faces_.Label(p.canvas, faces_.Ellipsis(subtitle, tw, 13), kMuted, h.x + 29, h.y + 95, 13);
  }
  const bool enabled = g_.MainEnabled();
  if (g_.state.running && g_.busy == Busy::kNone && g_.state.phase != app::Phase::kStopping) {
    const bool hovered = b.Contains(g_.pointer_x, g_.pointer_y);
    const bool pressed = enabled && hovered && g_.pointer_down && g_.pointer_press == "main";
    PaintButton(p, "main", "停止", enabled, pressed, false, b, 17,
                StopColors(enabled, hovered, pressed));
  } else {
    Button(p, "main", g_.MainLabel(), true, enabled, b, 17);
  }
  DrawProgress(p, m.progress);
}

void Page::DrawProgress(Painter& p, const Rect& r) {
  static const char* const kSteps[] = {"登录", "连接", "启动游戏", "创建房间", "转发中"};
  const StepPosition pos = g_.StepIndex();
  const double last = faces_.Measure(kSteps[4], 12);
  const double s = (r.w - (29 + last)) / 4;
  for (int i = 0; i < 5; ++i) {
    const double cx = r.x + 11 + i * s, cy = r.y + 11;
    Color label = kMuted;
    if (i < pos.index) {
      Dot(p.canvas, kAccent, {cx, cy}, 11);
      Check(p.canvas, kSurface, cx, cy, 11);
      label = kInk;
    } else if (i == pos.index && pos.current) {
      Dot(p.canvas, kAccent, {cx, cy}, 11);
      Dot(p.canvas, kSurface, {cx, cy}, 9);
      Dot(p.canvas, kAccent, {cx, cy}, 4);
      label = kAccentDark;
    } else {
      Dot(p.canvas, kNeutralSoft, {cx, cy}, 11);
      const std::string n = std::to_string(i + 1);
      faces_.Label(p.canvas, n, kMuted, cx - faces_.Measure(n, 11) / 2, cy - 8.14, 11);
    }
    const std::string text = faces_.Ellipsis(kSteps[i], s - 38, 12);
    faces_.Label(p.canvas, text, label, cx + 18, cy - 8.88, 12);
    if (i < 4) {
      const double from = cx + 18 + faces_.Measure(text, 12) + 8;
      const double to = r.x + (i + 1) * s - 6;
      if (to - from >= 6)
        Stroke(p.canvas, i < pos.index ? kAccent : kLine, {from, cy}, {to, cy}, 2);
    }
  }
}

void Page::DrawRoom(Painter& p, const MainLayout& m) {
  const Rect& r = m.room;
  const std::optional<lobby::Room> room = g_.CurrentRoom();
  const Rect tile{r.x + 18, r.y + (r.h - 40) / 2, 40, 40};
  Box(p.canvas, room ? kSuccessSoft : kAccentSoft, std::nullopt, tile, 12);
  Campfire(p.canvas, tile.x + 8, tile.y + 7, 24);
  const double tx = m.room_text_x;
  if (room) {
    Button(p, "copy", "复制直连", false, true, m.copy, 13);
    const std::string players = base::Sprintf("%d/%d 人", room->players, room->max_players);
    const double pw = 34 + faces_.Measure(players, 12);
    const double px = m.copy.x - 12 - pw;
    Pill(p, players, kSuccessSoft, kSuccess, true, px, r.y + (r.h - 25.4) / 2, 12);
    faces_.Label(p.canvas, faces_.Ellipsis(room->name, px - tx - 14, 16), kInk, tx, r.y + 13, 16);
    std::string line = AddressText(room->ip, room->port);
    for (uint16_t port : VisibleCavePorts(g_.state, *room)) {
      line += " · 洞穴 " + std::to_string(port);
    }
    faces_.Label(p.canvas, faces_.Ellipsis(line, px - tx - 14, 12), kMuted, tx, r.y + 40, 12);
    return;
  }
  std::string title = "房间未开启", line = "开始转发后自动显示";
  if (g_.RoomSessionActive()) {
    title = "等待大厅收录";
    line = "通常 1 分钟内";
  } else if (g_.state.running && g_.state.phase == app::Phase::kDisconnected) {
    title = "转发已中断";
    line = "保存并退出游戏后重新开始";
  } else if (g_.state.running) {
    title = "等待创建房间";
    line = "在游戏中创建世界";
  }
  faces_.Label(p.canvas, title, kInk, tx, r.y + 15, 15);
  faces_.Label(p.canvas, line, kMuted, tx, r.y + 40, 12);
}

void Page::DrawFooter(Painter& p, const MainLayout& m) {
  const Rect& f = m.footer;
  const std::string left = g_.FooterText();
  double w = f.w - 120;
  const std::string notice = g_.UpdateNotice();
  if (!notice.empty()) w -= faces_.Measure(notice, 11) + 20;
  faces_.Label(p.canvas, faces_.Ellipsis(left, w, 11), kMuted, f.x + 2, f.y + 4, 11);
  if (!notice.empty()) {
    const Rect r = UpdateNoticeRect(faces_.Measure(notice, 11), m.site, f);
    const bool active = !g_.state.running &&
                        (r.Contains(g_.pointer_x, g_.pointer_y) || g_.key_focus == "update-open");
    DrawUpdateNotice(p, notice, m.site, f, active);
  }
  const Rect& s = m.site;
  const std::string link = "打开官网 ›";
  const bool lit = s.Contains(g_.pointer_x, g_.pointer_y) || g_.key_focus == "site";
  faces_.Label(p.canvas, link, lit ? kAccent : kMuted, s.x + 92 - faces_.Measure(link, 12) - 2,
               s.y + 3, 12);
}

void Page::DrawToast(Painter& p, const Rect& k) {
  const std::string text = faces_.Ellipsis(g_.toast, k.w - 80, 13);
  const double bw = faces_.Measure(text, 13) + 40;
  const Rect box{k.x + (k.w - bw) / 2, k.y + k.h - 50, bw, 34};
  SoftShadowBehind(p.canvas, box, 17, box, 17);
  Box(p.canvas, Rgba(59, 43, 32, 255), std::nullopt, box, 17);
  faces_.Centered(p.canvas, text, kSurface, box, 13);
}

}  // namespace pellmora::desktop
