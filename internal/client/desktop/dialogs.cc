// The layers above the main page: the account menu and the dialogs.
#include "internal/client/desktop/page.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/shapes.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::desktop {

using toolkit::Avatar;
using toolkit::Box;
using toolkit::Button;
using toolkit::Check;
using toolkit::CloseLayout;
using toolkit::CloseLayoutFor;
using toolkit::Color;
using toolkit::FocusRing;
using toolkit::kAccent;
using toolkit::kAccentDark;
using toolkit::kAccentSoft;
using toolkit::kAmberSoft;
using toolkit::kDanger;
using toolkit::kInk;
using toolkit::kLine;
using toolkit::kMuted;
using toolkit::kNeutralSoft;
using toolkit::kScrim;
using toolkit::kSuccess;
using toolkit::kSurface;
using toolkit::LoginLayout;
using toolkit::LoginLayoutFor;
using toolkit::MainLayout;
using toolkit::MenuItems;
using toolkit::Painter;
using toolkit::PromptLayout;
using toolkit::PromptLayoutFor;
using toolkit::Rect;
using toolkit::SoftShadowBehind;
using toolkit::Straight;
using toolkit::Stroke;

namespace {

Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return Color{r, g, b, a}; }

// "ABCD-EFGH" as "A B C D - E F G H".
std::string Spaced(const std::string& code) {
  std::string out;
  for (size_t i = 0; i < code.size();) {
    size_t n = 1;
    const unsigned char c = code[i];
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    if (!out.empty()) out += " ";
    out += code.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace

void Page::DrawMenu(Painter& p, const MainLayout& m) {
  const Rect& r = m.menu;
  SoftShadowBehind(p.canvas, r.Grow(1), 14, r, 14);
  Box(p.canvas, kSurface, kLine, r, 14);
  const app::AccountInfo& a = g_.state.account;
  Avatar(p, ShownName(a), r.x + 30, r.y + 30, 16);
  faces_.Label(p.canvas, faces_.Ellipsis(ShownName(a), 166, 15), kInk, r.x + 54, r.y + 12, 15);
  std::string second = a.public_id;
  Color colour = kMuted;
  if (a.checking) {
    second += " · 验证中…";
  } else if (a.verified) {
    second += " · 已验证";
    colour = kSuccess;
  }
  faces_.Label(p.canvas, faces_.Ellipsis(second, 166, 11), colour, r.x + 54, r.y + 33, 11);
  const std::array<Rect, 2> items = MenuItems(r);
  Button(p, "menu-site", "打开用户中心", false, true, items[0], 13);
  Button(p, "menu-logout", "退出登录", false, !g_.state.running && g_.busy == Busy::kNone, items[1],
         13);
}

void Page::DrawDialog(Painter& p, const Rect& r) {
  Box(p.canvas, Straight(kScrim), std::nullopt, Rect{0, 0, double(g_.width), double(g_.height)}, 0);
  SoftShadowBehind(p.canvas, Rect{r.x - 2, r.y - 2, r.w + 4, r.h + 4}, 20, r, 18);
  Box(p.canvas, kSurface, kLine, r, 18);
}

void Page::DrawLogin(Painter& p) {
  const LoginLayout l = LoginLayoutFor(g_.width, g_.height);
  const double x = l.dialog.x, y = l.dialog.y;
  DrawDialog(p, l.dialog);
  faces_.Label(p.canvas, "登录 corvyn", kInk, x + 28, y + 26, 22);
  const LoginFlow& f = *g_.login;
  switch (f.phase) {
    case LoginPhase::kRequesting:
      faces_.Label(p.canvas, "正在申请登录…", kMuted, x + 29, y + 74, 14);
      Box(p.canvas, kNeutralSoft, std::nullopt, l.code, 12);
      faces_.Centered(p.canvas, "· · · ·", kMuted, l.code, 24);
      Button(p, "login-cancel", "取消", false, true, l.cancel, 17);
      break;
    case LoginPhase::kWaiting:
      faces_.Label(p.canvas, "在浏览器核对授权码，点击「授权登录」", kMuted, x + 29, y + 74, 14);
      Box(p.canvas, kAmberSoft, Rgba(233, 207, 159, 255), l.code, 12);
      faces_.Centered(p.canvas, Spaced(f.device.user_code), kAccentDark, l.code, 30);
      faces_.Centered(p.canvas, f.opened ? "等待授权…" : "浏览器未打开，请点「打开授权页」", kMuted,
                      Rect{x, l.code.y + l.code.h + 8, 492, 22}, 12);
      Button(p, "login-open", "打开授权页", true, true, l.primary, 17);
      Button(p, "login-copy", "复制链接", false, true, l.copy, 15);
      Button(p, "login-cancel", "取消", false, true, l.cancel, 15);
      break;
    case LoginPhase::kError:
      faces_.Label(p.canvas, faces_.Ellipsis(f.message, 434, 14), kDanger, x + 29, y + 74, 14);
      Box(p.canvas, kNeutralSoft, std::nullopt, l.code, 12);
      faces_.Centered(p.canvas, "登录未完成", kMuted, l.code, 16);
      Button(p, "login-retry", "重新登录", true, true, l.primary, 17);
      Button(p, "login-cancel", "关闭", false, true, l.cancel, 15);
      break;
  }
}

void Page::DrawClose(Painter& p) {
  const CloseLayout c = CloseLayoutFor(g_.width, g_.height);
  const double x = c.dialog.x, y = c.dialog.y;
  DrawDialog(p, c.dialog);
  if (g_.closing) {
    faces_.Label(p.canvas, "正在退出并清理", kInk, x + 27, y + 31, 23);
    faces_.Label(p.canvas, "正在退出本次启动的饥荒，并释放转发资源。", kMuted, x + 28, y + 91, 14);
    faces_.Label(p.canvas, base::Sprintf("请及时保存；%d 秒宽限后会强制关闭游戏。", kSaveGrace),
                 kMuted, x + 28, y + 117, 14);
    return;
  }
  faces_.Label(p.canvas, "退出客户端？", kInk, x + 27, y + 29, 24);
  faces_.Label(p.canvas, "这也会退出本次启动的饥荒。请先保存进度。", kMuted, x + 28, y + 85, 14);
  faces_.Label(p.canvas,
               base::Sprintf("%d 秒后仍未退出的游戏将强制关闭，未保存进度可能丢失。", kSaveGrace),
               kMuted, x + 28, y + 111, 13);
  Button(p, "close-keep", "取消退出", false, true, c.keep, 17);
  Button(p, "close-confirm", "退出并清理", true, true, c.confirm, 17);
}

void Page::DrawPrompt(Painter& p) {
  const PromptLayout l = PromptLayoutFor(g_.width, g_.height);
  const double x = l.dialog.x, y = l.dialog.y;
  DrawDialog(p, l.dialog);
  faces_.Label(p.canvas, "关闭窗口", kInk, x + 28, y + 24, 22);
  const bool active = g_.SessionActive();
  faces_.Label(p.canvas,
               active ? "转发正在运行，朋友可能还在房间里。" : "要让 Pellmora 继续在后台运行吗？",
               kMuted, x + 29, y + 64, 13);
  DrawOption(p, "prompt-hide", "最小化到程序坞",
             active ? "转发继续，朋友不会掉线" : "在后台待命，随时恢复", true, l.hide);
  DrawOption(p, "prompt-exit", "退出程序", active ? "停止转发并关闭本次饥荒" : "结束 Pellmora",
             false, l.exit);
  const double rx = l.remember.x, ry = l.remember.y;
  FocusRing(p, "prompt-remember", true, Rect{rx - 3, ry + 2, 26, 26}, 8);
  const Rect check{rx, ry + 5, 20, 20};
  if (g_.close_remember) {
    Box(p.canvas, kAccent, kAccentDark, check, 6);
    Check(p.canvas, kSurface, rx + 10, ry + 15, 10);
  } else {
    const bool inside = l.remember.Contains(g_.pointer_x, g_.pointer_y);
    Box(p.canvas, kSurface, inside ? kAccent : Rgba(203, 184, 156, 255), check, 6);
  }
  faces_.Label(p.canvas, "记住我的选择，下次不再询问", kInk, rx + 30, ry + (30 - 18.85) / 2, 13);
  faces_.Label(p.canvas,
               faces_.Ellipsis("之后按住 Shift 点关闭按钮可重新选择", l.cancel.x - x - 44, 11),
               kMuted, x + 29, l.cancel.y + (38 - 15.95) / 2, 11);
  Button(p, "prompt-cancel", "取消", false, true, l.cancel, 14);
}

void Page::DrawOption(Painter& p, const std::string& id, const std::string& title,
                      const std::string& subtitle, bool primary, const Rect& r) {
  const bool hovered = r.Contains(g_.pointer_x, g_.pointer_y);
  const bool pressed = hovered && g_.pointer_down && g_.pointer_press == id;
  Color fill = primary ? Rgba(253, 245, 234, 255) : kSurface;
  Color border = primary ? Rgba(227, 180, 143, 255) : kLine;
  const Color tile = primary ? kAccentSoft : kNeutralSoft;
  const Color glyph = primary ? kAccent : kMuted;
  if (pressed) {
    fill = Rgba(243, 226, 204, 255);
  } else if (hovered) {
    fill = kAccentSoft;
    border = kAccent;
  }
  if (!pressed) SoftShadowBehind(p.canvas, r, 14, r, 14);
  FocusRing(p, id, true, r, 14);
  Box(p.canvas, fill, border, r, 14);
  const Rect t{r.x + 16, r.y + (r.h - 40) / 2, 40, 40};
  Box(p.canvas, tile, std::nullopt, t, 12);
  const double gx = t.x + 20, gy = t.y + 20;
  if (primary) {
    Stroke(p.canvas, glyph, {gx, gy - 9}, {gx, gy + 3}, 2.2);
    Stroke(p.canvas, glyph, {gx - 5, gy - 2}, {gx, gy + 3}, 2.2);
    Stroke(p.canvas, glyph, {gx + 5, gy - 2}, {gx, gy + 3}, 2.2);
    Stroke(p.canvas, glyph, {gx - 9, gy + 9}, {gx + 9, gy + 9}, 2.2);
  } else {
    p.canvas.Circle(gx, gy + 1, 8);
    p.canvas.Stroke(glyph, 2.2);
    Stroke(p.canvas, tile, {gx, gy - 11}, {gx, gy + 1}, 6);
    Stroke(p.canvas, glyph, {gx, gy - 10}, {gx, gy}, 2.2);
  }
  faces_.Label(p.canvas, faces_.Ellipsis(title, r.w - 80, 15), kInk, r.x + 68, r.y + r.h / 2 - 23,
               15);
  faces_.Label(p.canvas, faces_.Ellipsis(subtitle, r.w - 80, 12), kMuted, r.x + 68,
               r.y + r.h / 2 + 3, 12);
}

}  // namespace pellmora::desktop
