// The layers above the main page: the account menu and the dialogs.
#include "internal/client/desktop/page.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/shapes.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::desktop {

using toolkit::Avatar;
using toolkit::Box;
using toolkit::Button;
using toolkit::ButtonKind;
using toolkit::Check;
using toolkit::CloseLayout;
using toolkit::CloseLayoutFor;
using toolkit::Color;
using toolkit::ControlLook;
using toolkit::FocusRing;
using toolkit::Frame;
using toolkit::kAccent;
using toolkit::kAccentDark;
using toolkit::kAccentSoft;
using toolkit::kAmberSoft;
using toolkit::kControlGap;
using toolkit::kControlRadius;
using toolkit::kDanger;
using toolkit::kDialogInset;
using toolkit::kInk;
using toolkit::kLeadNudge;
using toolkit::kLine;
using toolkit::kLineBoxEm;
using toolkit::kMuted;
using toolkit::kNeutralSoft;
using toolkit::kPanelRadius;
using toolkit::kPopupRadius;
using toolkit::kScrim;
using toolkit::kSuccess;
using toolkit::kSurface;
using toolkit::kTextBody;
using toolkit::kTextButton;
using toolkit::kTextCaption;
using toolkit::kTextCode;
using toolkit::kTextEmphasis;
using toolkit::kTextHeading;
using toolkit::kTextLabel;
using toolkit::kTextSmall;
using toolkit::kTextSubtitle;
using toolkit::kTextTitle;
using toolkit::kTileSize;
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
    // The lead byte gives the length of a UTF-8 sequence, so a multi-byte character stays in one
    // piece: 0xE4 takes the second branch and three bytes. A byte below 0xC0 moves alone, and
    // substr stops at the end of the string if the last sequence is cut short.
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

// A choice of the close prompt: a card with a glyph, a title and a subtitle. True when clicked.
bool Option(Frame& f, const std::string& id, const std::string& title, const std::string& subtitle,
            bool primary, const Rect& r) {
  // The control is registered in each pass, with or without a painter. Without one the click is
  // reported at once; with one the card is drawn and the result is false, so a choice takes effect
  // only in a pass that does not draw.
  const ControlLook look = f.Control(id, r, true);
  Painter* pp = f.painter();
  if (!pp) return look.clicked;
  Painter& p = *pp;
  Color fill = primary ? Rgba(253, 245, 234, 255) : kSurface;
  Color border = primary ? Rgba(227, 180, 143, 255) : kLine;
  const Color tile = primary ? kAccentSoft : kNeutralSoft;
  const Color glyph = primary ? kAccent : kMuted;
  // Pressed is tested before hovered, since a card under the pointer can be both. A pressed card
  // keeps its resting border and changes only its fill.
  if (look.pressed) {
    fill = Rgba(243, 226, 204, 255);
  } else if (look.hovered) {
    fill = kAccentSoft;
    border = kAccent;
  }
  // Dropping the shadow while pressed makes the card look pushed in.
  if (!look.pressed) SoftShadowBehind(p.canvas, r, kPopupRadius, r, kPopupRadius);
  FocusRing(p, look.focused, r, kPopupRadius);
  Box(p.canvas, fill, border, r, kPopupRadius);
  const Rect t{r.x + 16, r.y + (r.h - kTileSize) / 2, kTileSize, kTileSize};
  // The texts' column starts a control gap after the tile and keeps as much to the right.
  const double tx = t.x + kTileSize + kControlGap, tw = r.x + r.w - kControlGap - tx;
  Box(p.canvas, tile, std::nullopt, t, kControlRadius);
  const double gx = t.x + kTileSize / 2, gy = t.y + kTileSize / 2;
  if (primary) {
    // An arrow pointing down at a line: the shaft and both strokes of the head meet at (gx, gy +
    // 3), and the line lies 6 below that.
    Stroke(p.canvas, glyph, {gx, gy - 9}, {gx, gy + 3}, 2.2);
    Stroke(p.canvas, glyph, {gx - 5, gy - 2}, {gx, gy + 3}, 2.2);
    Stroke(p.canvas, glyph, {gx + 5, gy - 2}, {gx, gy + 3}, 2.2);
    Stroke(p.canvas, glyph, {gx - 9, gy + 9}, {gx + 9, gy + 9}, 2.2);
  } else {
    p.canvas.Circle(gx, gy + 1, 8);
    p.canvas.Stroke(glyph, 2.2);
    // Covers the top of the ring with the tile's own colour to open a gap, through which the
    // thinner stem is then drawn. In the other order this stroke would wipe out the stem.
    Stroke(p.canvas, tile, {gx, gy - 11}, {gx, gy + 1}, 6);
    Stroke(p.canvas, glyph, {gx, gy - 10}, {gx, gy}, 2.2);
  }
  p.faces.Label(p.canvas, p.faces.Ellipsis(title, tw, kTextEmphasis), kInk, tx, r.y + r.h / 2 - 23,
                kTextEmphasis);
  p.faces.Label(p.canvas, p.faces.Ellipsis(subtitle, tw, kTextSmall), kMuted, tx, r.y + r.h / 2 + 3,
                kTextSmall);
  return false;
}

}  // namespace

// The panel and the account's texts need a painter, but the buttons are described in each pass,
// because clicks must also be noticed when nothing is drawn. The other layers here follow the same
// pattern.
void DescribeMenu(Ui& ui, Frame& f, const MainLayout& m) {
  const Rect& r = m.menu;
  if (Painter* pp = f.painter()) {
    Painter& p = *pp;
    SoftShadowBehind(p.canvas, r.Grow(1), kPopupRadius, r, kPopupRadius);
    Box(p.canvas, kSurface, kLine, r, kPopupRadius);
    const app::AccountInfo& a = ui.state.account;
    Avatar(p, ShownName(a), r.x + 30, r.y + 30, 16);
    p.faces.Label(p.canvas, p.faces.Ellipsis(ShownName(a), 166, kTextEmphasis), kInk, r.x + 54,
                  r.y + 12, kTextEmphasis);
    std::string second = a.public_id;
    Color colour = kMuted;
    // A running check takes precedence: an account that is both verified and being checked shows
    // the checking text in the muted colour, not the success colour.
    if (a.checking) {
      second += " · 验证中…";
    } else if (a.verified) {
      second += " · 已验证";
      colour = kSuccess;
    }
    p.faces.Label(p.canvas, p.faces.Ellipsis(second, 166, kTextCaption), colour, r.x + 54, r.y + 33,
                  kTextCaption);
  }
  const std::array<Rect, 2> items = MenuItems(r);
  if (Button(f, "menu-site", items[0], "打开用户中心", {.text_size = kTextBody})) ui.OpenSite();
  // Logging out is enabled only while the client is not running and no other operation is busy.
  if (Button(f, "menu-logout", items[1], "退出登录",
             {.text_size = kTextBody, .enabled = !ui.state.running && ui.busy == Busy::kNone})) {
    ui.Logout();
  }
}

// The order is back to front: the scrim dims the whole window, the shadow falls on the scrim, and
// the panel covers the middle of both. Callers must draw their contents after this.
void DrawDialog(Painter& p, const Ui& ui, const Rect& r) {
  Box(p.canvas, Straight(kScrim), std::nullopt, Rect{0, 0, double(ui.width), double(ui.height)}, 0);
  SoftShadowBehind(p.canvas, r.Grow(2), kPanelRadius + 2, r, kPanelRadius);
  Box(p.canvas, kSurface, kLine, r, kPanelRadius);
}

// Shows one of three faces of the login dialog, chosen by the phase of the flow. ui.login must be
// set, as it is dereferenced without a check. The title and the code box keep their places in all
// phases, so the dialog does not jump when the phase changes.
void DescribeLogin(Ui& ui, Frame& f) {
  const LoginLayout l = LoginLayoutFor(ui.width, ui.height);
  const double x = l.dialog.x + kDialogInset, lead = x + kLeadNudge, y = l.dialog.y;
  Painter* p = f.painter();
  if (p) {
    DrawDialog(*p, ui, l.dialog);
    p->faces.Label(p->canvas, "登录 corvyn", kInk, x, y + 26, kTextHeading);
  }
  // The buttons' actions may end the flow: nothing of it is read after them.
  const LoginFlow& flow = *ui.login;
  switch (flow.phase) {
    case LoginPhase::kRequesting:
      if (p) {
        p->faces.Label(p->canvas, "正在申请登录…", kMuted, lead, y + 74, kTextLabel);
        Box(p->canvas, kNeutralSoft, std::nullopt, l.code, kControlRadius);
        p->faces.Centered(p->canvas, "· · · ·", kMuted, l.code, kTextTitle);
      }
      if (Button(f, "login-cancel", l.cancel, "取消", {.text_size = kTextButton})) ui.CancelLogin();
      break;
    case LoginPhase::kWaiting:
      if (p) {
        p->faces.Label(p->canvas, "在浏览器核对授权码，点击「授权登录」", kMuted, lead, y + 74,
                       kTextLabel);
        Box(p->canvas, kAmberSoft, Rgba(233, 207, 159, 255), l.code, kControlRadius);
        p->faces.Centered(p->canvas, Spaced(flow.device.user_code), kAccentDark, l.code, kTextCode);
        // The status line sits 8 below the code box and spans the full width of the dialog, so it
        // is centred on the dialog. It points to the button below if the browser did not open.
        p->faces.Centered(p->canvas, flow.opened ? "等待授权…" : "浏览器未打开，请点「打开授权页」",
                          kMuted, Rect{l.dialog.x, l.code.y + l.code.h + 8, l.dialog.w, 22},
                          kTextSmall);
      }
      if (Button(f, "login-open", l.primary, "打开授权页",
                 {.kind = ButtonKind::kPrimary, .text_size = kTextButton})) {
        ui.ReopenBrowser();
      }
      if (Button(f, "login-copy", l.copy, "复制链接", {.text_size = kTextEmphasis})) {
        ui.CopyLoginLink();
      }
      if (Button(f, "login-cancel", l.cancel, "取消", {.text_size = kTextEmphasis})) {
        ui.CancelLogin();
      }
      break;
    case LoginPhase::kError:
      if (p) {
        // The line ends as far from the dialog's right edge as it starts from its left.
        const double width = l.dialog.w - 2 * (kDialogInset + kLeadNudge);
        p->faces.Label(p->canvas, p->faces.Ellipsis(flow.message, width, kTextLabel), kDanger, lead,
                       y + 74, kTextLabel);
        Box(p->canvas, kNeutralSoft, std::nullopt, l.code, kControlRadius);
        p->faces.Centered(p->canvas, "登录未完成", kMuted, l.code, kTextSubtitle);
      }
      if (Button(f, "login-retry", l.primary, "重新登录",
                 {.kind = ButtonKind::kPrimary, .text_size = kTextButton})) {
        // The failed flow is cancelled before another is started; the other way round, the cancel
        // would come after the new start and could end the new flow.
        ui.CancelLogin();
        ui.StartLogin();
      }
      // Shares its id and action with the cancel button of the other phases; only the label
      // differs, as this login has already failed.
      if (Button(f, "login-cancel", l.cancel, "关闭", {.text_size = kTextEmphasis})) {
        ui.CancelLogin();
      }
      break;
  }
}

// Has two states: the question with its two buttons, and a notice once ui.closing is set. The
// notice describes no buttons, so a close in progress cannot be called off from this dialog.
void DescribeClose(Ui& ui, Frame& f) {
  const CloseLayout c = CloseLayoutFor(ui.width, ui.height);
  // This dialog's titles and buttons start a pixel left of the other dialogs' inset, its lines
  // at it.
  const double x = c.dialog.x + (kDialogInset - kLeadNudge), lead = c.dialog.x + kDialogInset;
  const double y = c.dialog.y;
  Painter* p = f.painter();
  if (p) DrawDialog(*p, ui, c.dialog);
  if (ui.closing) {
    // The notice is text only, so a pass without a painter has nothing to do here.
    if (!p) return;
    // A step under the question's title, which this one replaces.
    constexpr double kClosingTitle = kTextTitle - 1;
    p->faces.Label(p->canvas, "正在退出并清理", kInk, x, y + 31, kClosingTitle);
    p->faces.Label(p->canvas, "正在退出本次启动的饥荒，并释放转发资源。", kMuted, lead, y + 91,
                   kTextLabel);
    // The seconds come from kSaveGrace, as in the question below, so both texts follow the
    // constant when it changes.
    p->faces.Label(p->canvas, base::Sprintf("请及时保存；%d 秒宽限后会强制关闭游戏。", kSaveGrace),
                   kMuted, lead, y + 117, kTextLabel);
    return;
  }
  if (p) {
    p->faces.Label(p->canvas, "退出客户端？", kInk, x, y + 29, kTextTitle);
    p->faces.Label(p->canvas, "这也会退出本次启动的饥荒。请先保存进度。", kMuted, lead, y + 85,
                   kTextLabel);
    p->faces.Label(
        p->canvas,
        base::Sprintf("%d 秒后仍未退出的游戏将强制关闭，未保存进度可能丢失。", kSaveGrace), kMuted,
        lead, y + 111, kTextBody);
  }
  if (Button(f, "close-keep", c.keep, "取消退出", {.text_size = kTextButton})) ui.CancelClose();
  if (Button(f, "close-confirm", c.confirm, "退出并清理",
             {.kind = ButtonKind::kPrimary, .text_size = kTextButton})) {
    ui.BeginClose();
  }
}

// Asks what closing the window should do. An active session changes only the wording, to spell out
// what happens to friends and the game; the ids, places and actions of the choices stay the same.
void DescribePrompt(Ui& ui, Frame& f) {
  const PromptLayout l = PromptLayoutFor(ui.width, ui.height);
  const double x = l.dialog.x + kDialogInset, lead = x + kLeadNudge, y = l.dialog.y;
  Painter* p = f.painter();
  const bool active = ui.SessionActive();
  if (p) {
    DrawDialog(*p, ui, l.dialog);
    p->faces.Label(p->canvas, "关闭窗口", kInk, x, y + 24, kTextHeading);
    p->faces.Label(
        p->canvas,
        active ? "转发正在运行，朋友可能还在房间里。" : "要让 Pellmora 继续在后台运行吗？", kMuted,
        lead, y + 64, kTextBody);
  }
  if (Option(f, "prompt-hide", "最小化到程序坞",
             active ? "转发继续，朋友不会掉线" : "在后台待命，随时恢复", true, l.hide)) {
    ui.PromptHide();
  }
  if (Option(f, "prompt-exit", "退出程序", active ? "停止转发并关闭本次饥荒" : "结束 Pellmora",
             false, l.exit)) {
    ui.PromptExit();
  }
  // The whole row takes clicks and focus, although only the small box at its start shows the focus
  // ring.
  const ControlLook remember = f.Control("prompt-remember", l.remember, true);
  if (p) {
    const Rect& row = l.remember;
    // A square box at the row's start, its ring 3 out, its mark half its side; the label after
    // a gap of 10.
    constexpr double kSide = 20, kRadius = 6;
    // Centred vertically in the row: in a row 30 high, the box of 20 starts 5 below the top.
    const Rect check{row.x, row.y + (row.h - kSide) / 2, kSide, kSide};
    FocusRing(*p, remember.focused, check.Grow(3), kRadius + 2);
    if (ui.close_remember) {
      Box(p->canvas, kAccent, kAccentDark, check, kRadius);
      Check(p->canvas, kSurface, check.x + kSide / 2, check.y + kSide / 2, kSide / 2);
    } else {
      // Only an empty box reacts to hovering, by its border; a ticked one looks the same either
      // way.
      Box(p->canvas, kSurface, remember.hovered ? kAccent : Rgba(203, 184, 156, 255), check,
          kRadius);
    }
    // The label and the hint are centred on their rows: the check box's and the cancel button's.
    p->faces.Label(p->canvas, "记住我的选择，下次不再询问", kInk, check.x + kSide + 10,
                   row.y + (row.h - kLineBoxEm * kTextBody) / 2, kTextBody);
    const Rect& cancel = l.cancel;  // the hint stops 15 short of it
    p->faces.Label(p->canvas,
                   p->faces.Ellipsis("之后按住 Shift 点关闭按钮可重新选择", cancel.x - lead - 15,
                                     kTextCaption),
                   kMuted, lead, cancel.y + (cancel.h - kLineBoxEm * kTextCaption) / 2,
                   kTextCaption);
  }
  // Flips the flag and calls nothing, so ticking the box alone neither hides nor exits the
  // program.
  if (remember.clicked) ui.close_remember = !ui.close_remember;
  if (Button(f, "prompt-cancel", l.cancel, "取消", {.text_size = kTextLabel})) ui.CancelPrompt();
}

// Leaves the contents and controls to DrawUpdate, which returns the id of the clicked control, and
// maps that id to an action here. ui.update must be set. An id not listed below, including an
// empty one, does nothing.
void DescribeUpdate(Ui& ui, Frame& f) {
  const UpdateLayout l = UpdateLayoutFor(ui.width, ui.height);
  if (Painter* p = f.painter()) DrawDialog(*p, ui, l.panel);
  // The id is held as a separate string and DrawUpdate has returned before any action runs, so an
  // action may change or clear ui.update.
  const std::string clicked = DrawUpdate(f, *ui.update, l, ui.SelfUpdateSupported());
  // A retry takes the same path as a first attempt.
  if (clicked == "update-now" || clicked == "update-retry") {
    ui.StartUpdate();
  } else if (clicked == "update-page") {
    ui.OpenUpdatePage();
  } else if (clicked == "update-exit") {
    ui.RequestExit();
  } else if (clicked == "update-later") {
    ui.DismissUpdate();
  }
}

}  // namespace pellmora::desktop
