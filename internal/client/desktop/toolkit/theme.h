// The window's colours and the rectangles of its page and dialogs.
//
// Every coordinate is a logical pixel of the window's logical screen (at least 640 x 580). The
// same rectangles are drawn and hit-tested, so what shows and what reacts coincide. Everything
// here is constant or pure and may be used from any thread.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_THEME_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_THEME_H_

#include <array>
#include <cstdint>

#include "internal/gfx/canvas.h"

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
};
MainLayout LayoutFor(double width, double height);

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
