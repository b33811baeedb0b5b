/*
 * Computes the dialogs' rectangles and converts premultiplied colours. Each layout function
 * centres its dialog with DialogRect and places the controls relative to that, so they move with
 * the window but keep their sizes.
 */
#include "internal/client/desktop/toolkit/theme.h"

#include <algorithm>
#include <cmath>

namespace pellmora::toolkit {

Color Straight(Color c) {
  // Returns early because the division below needs a non-zero alpha.
  if (c.a == 0) return Color{};
  auto un = [&](uint8_t v) {
    // The cap keeps a component larger than its alpha from wrapping round in the byte. kScrim's
    // red, 35 at alpha 150, becomes 60.
    return static_cast<uint8_t>(std::min(255L, std::lround(v * 255.0 / c.a)));
  };
  return Color{un(c.r), un(c.g), un(c.b), c.a};
}

// On a screen smaller than the dialog the origin turns negative and the overflow is split evenly.
Rect DialogRect(gfx::Size size, double width, double height) {
  return Rect{(width - size.width) / 2, (height - size.height) / 2, double(size.width),
              double(size.height)};
}

LoginLayout LoginLayoutFor(double width, double height) {
  const Rect d = DialogRect(kLoginSize, width, height);
  const double x = d.x + kDialogInset, y = d.y, right = d.x + d.w - kDialogInset;
  const double buttons = y + 234, h = 44;
  const Rect primary{x, buttons, 168, h};
  return LoginLayout{d,
                     {x, y + 118, right - x, 70},
                     primary,
                     {primary.x + primary.w + kControlGap, buttons, 120, h},
                     {right - 112, buttons, 112, h}};
}

PromptLayout PromptLayoutFor(double width, double height) {
  const Rect d = DialogRect(kPromptSize, width, height);
  const double x = d.x + kDialogInset, y = d.y, right = d.x + d.w - kDialogInset;
  // The two options share the row.
  const double option = (right - x - kControlGap) / 2;
  // In the 520-wide prompt each option is (520 - 56 - 12) / 2 = 226 wide.
  return PromptLayout{d,
                      {x, y + 102, option, 88},
                      {right - option, y + 102, option, 88},
                      {x, y + 206, 280, 30},
                      {right - 100, y + 242, 100, 38}};
}

CloseLayout CloseLayoutFor(double width, double height) {
  const Rect d = DialogRect(kCloseSize, width, height);
  // This dialog's buttons sit a pixel further out than the other dialogs' content.
  const double inset = kDialogInset - kLeadNudge;
  const double x = d.x + inset, y = d.y, right = d.x + d.w - inset;
  return CloseLayout{d, {x, y + 171, 154, 45}, {right - 264, y + 171, 264, 45}};
}

std::array<Rect, 2> MenuItems(const Rect& menu) {
  // The rows are 40 apart and kCompactHeight is 34, which leaves a gap of 6.
  return {Rect{menu.x + 12, menu.y + 62, menu.w - 24, kCompactHeight},
          Rect{menu.x + 12, menu.y + 102, menu.w - 24, kCompactHeight}};
}

}  // namespace pellmora::toolkit
