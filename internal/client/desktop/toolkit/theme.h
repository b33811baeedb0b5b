// The window's colours, its sizes and the rectangles of its page and dialogs.
//
// Every coordinate is a logical pixel of the window's logical screen (at least
// gfx::kDefaultMinSize). The same rectangles are drawn and hit-tested, so what shows and what
// reacts coincide. Everything here is constant or pure and may be used from any thread.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_THEME_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_THEME_H_

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/gfx/canvas.h"
#include "internal/gfx/window.h"

namespace pellmora::toolkit {

using gfx::Color;

// An opaque colour.
constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{r, g, b, 255}; }

// Straight (drawable) form of a premultiplied colour.
Color Straight(Color premultiplied);

inline constexpr Color kBackgroundTop = Rgb(246, 239, 227);
inline constexpr Color kBackgroundBottom = Rgb(239, 228, 210);
inline constexpr Color kSurface = Rgb(255, 253, 248);
inline constexpr Color kInk = Rgb(52, 39, 30);
inline constexpr Color kMuted = Rgb(121, 97, 78);
inline constexpr Color kLine = Rgb(230, 216, 195);
inline constexpr Color kAccent = Rgb(183, 72, 24);
inline constexpr Color kAccentDark = Rgb(150, 56, 15);
inline constexpr Color kAccentSoft = Rgb(249, 234, 216);
inline constexpr Color kDanger = Rgb(163, 54, 41);
inline constexpr Color kDangerSoft = Rgb(248, 228, 222);
inline constexpr Color kSuccess = Rgb(47, 125, 79);
inline constexpr Color kSuccessSoft = Rgb(226, 241, 230);
inline constexpr Color kAmber = Rgb(201, 138, 43);
inline constexpr Color kAmberSoft = Rgb(251, 241, 220);
inline constexpr Color kNeutralSoft = Rgb(238, 226, 207);
// The veil over the window under a dialog. Premultiplied: draw it as Straight(kScrim).
inline constexpr Color kScrim = Color{35, 24, 17, 150};
// The traffic chart's series.
inline constexpr Color kSeriesIn = kAccent;
inline constexpr Color kSeriesOut = kAmber;

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  // Holds for x <= px < x + w and y <= py < y + h.
  bool Contains(double px, double py) const {
    return x <= px && px < x + w && y <= py && py < y + h;
  }
  // The rectangle with d more on every side.
  Rect Grow(double d) const { return Rect{x - d, y - d, w + 2 * d, h + 2 * d}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The window's sizes, in logical pixels unless said otherwise: the page, the dialogs and the
// toolkit's controls read them here so that what repeats stays the same everywhere.

// The type scale. FaceCache draws sizes from kSemiBoldFrom up semi-bold.
inline constexpr double kTextTiny = 10;      // the chart's scale
inline constexpr double kTextCaption = 11;   // footers, hints, the steps' numbers, totals
inline constexpr double kTextSmall = 12;     // second lines, pills, the steps' names
inline constexpr double kTextBody = 13;      // dialog lines, small buttons, the toast
inline constexpr double kTextLabel = 14;     // leads, card headings, the account's name
inline constexpr double kTextEmphasis = 15;  // option and menu titles, dialog buttons
inline constexpr double kTextSubtitle = 16;  // the room's name
inline constexpr double kTextButton = 17;    // the main button and the dialogs' weighty ones
inline constexpr double kTextHeading = 22;   // the brand and the dialogs' titles
inline constexpr double kTextTitle = 24;     // the close confirmation's title
inline constexpr double kTextDisplay = 26;   // the hero's title
inline constexpr double kTextCode = 30;      // the login code
inline constexpr double kSemiBoldFrom = 18;

// The line box the toolkit centres a line of text in, in ems: gfx::Font::kLineHeight (1.448)
// rounded, which every centred text and pill is placed by. The font's own figure would move some
// texts by a device pixel at a fractional window scale.
inline constexpr double kLineBoxEm = 1.45;
// A line whose top is this many ems above y has its glyphs (Han characters, digits, capitals)
// centred on y.
inline constexpr double kInkCentreEm = 0.74;

// Insets of content from its card's or dialog's left edge.
inline constexpr double kHeroInset = 28;    // the hero card
inline constexpr double kDialogInset = 28;  // the dialogs
inline constexpr double kCardInset = 20;    // the room and the chart cards
// Smaller text under a heading starts this much right of it, in line with the heading's glyphs.
inline constexpr double kLeadNudge = 1;

// Corner radii.
inline constexpr double kPanelRadius = 18;    // the hero card and the dialogs
inline constexpr double kCardRadius = 16;     // the room and the chart cards
inline constexpr double kPopupRadius = 14;    // the account menu and the close prompt's options
inline constexpr double kControlRadius = 12;  // buttons (at most), tiles, the login code's box

// The gap between neighbouring controls in a row.
inline constexpr double kControlGap = 12;
// The height of the small buttons (copy, the menu's items) and of the toast.
inline constexpr double kCompactHeight = 34;

// The square tile behind a card's glyph (the room's campfire, the options' arrows).
inline constexpr double kTileSize = 40;

// Pills: the text's padding across and down, and the room a leading dot takes.
inline constexpr double kPillPadX = 11;
inline constexpr double kPillPadY = 4;
inline constexpr double kPillDot = 12;

// The dialogs' sizes.
inline constexpr gfx::Size kLoginSize{492, 306};
inline constexpr gfx::Size kPromptSize{520, 300};
inline constexpr gfx::Size kCloseSize{506, 248};
inline constexpr gfx::Size kUpdateSize{520, 330};

// A dialog of size centred on a logical screen of width x height.
Rect DialogRect(gfx::Size size, double width, double height);

// The main page.
struct MainLayout {
  Rect header, account, menu, hero, main_button, progress, room, copy, chart, footer, site;
  gfx::Point chip;         // the status pill's top-left, in the hero card
  gfx::Point title;        // the hero title's line box, top-left
  double room_text_x = 0;  // the room card's text column
};
// The page for a logical screen of width x height (each at least the window's least size).
constexpr MainLayout LayoutFor(double width, double height) {
  const double cw = std::max(width, double(gfx::kDefaultMinSize.width));
  const double m = std::min(cw - 48, 880.0);
  const double left = (cw - m) / 2;
  const double right = left + m;
  const double side = std::min(220.0, 0.34 * m);
  const double bottom = std::max(height, double(gfx::kDefaultMinSize.height)) - 34;
  MainLayout l{};
  l.header = {left, 18, m, 46};
  l.account = {right - 196, 23, 196, 36};
  l.menu = {right - 236, 67, 236, 150};
  l.hero = {left, 80, m, 182};
  l.main_button = {right - side - kHeroInset, 116, side, 56};
  l.progress = {left + kHeroInset, 214, m - 2 * kHeroInset, 30};
  l.room = {left, 276, m, 72};
  l.copy = {right - kCardInset - 104, 295, 104, kCompactHeight};
  l.chart = {left, 362, m, bottom - 372};
  l.footer = {left, bottom, m, 24};
  l.site = {right - 92, bottom, 92, 24};
  l.chip = {l.hero.x + kHeroInset, l.hero.y + 22};
  l.title = {l.hero.x + kHeroInset, l.hero.y + 54};
  l.room_text_x = l.room.x + 72;
  return l;
}

struct LoginLayout {
  Rect dialog, code, primary, copy, cancel;
};
LoginLayout LoginLayoutFor(double width, double height);

// The close prompt (hide or exit).
struct PromptLayout {
  Rect dialog, hide, exit, remember, cancel;
};
PromptLayout PromptLayoutFor(double width, double height);

// The confirmation before closing a running session.
struct CloseLayout {
  Rect dialog, keep, confirm;
};
CloseLayout CloseLayoutFor(double width, double height);

// The two items of the account menu, from the menu's rectangle.
std::array<Rect, 2> MenuItems(const Rect& menu);

}  // namespace pellmora::toolkit

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_THEME_H_
