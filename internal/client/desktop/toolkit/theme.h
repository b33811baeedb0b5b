// The window's colours and the rectangles of its page and dialogs.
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
  l.main_button = {right - side - 28, 116, side, 56};
  l.progress = {left + 28, 214, m - 56, 30};
  l.room = {left, 276, m, 72};
  l.copy = {right - 124, 295, 104, 34};
  l.chart = {left, 362, m, bottom - 372};
  l.footer = {left, bottom, m, 24};
  l.site = {right - 92, bottom, 92, 24};
  l.chip = {l.hero.x + 28, l.hero.y + 22};
  l.title = {l.hero.x + 28, l.hero.y + 54};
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
