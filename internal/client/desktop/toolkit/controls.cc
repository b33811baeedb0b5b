#include "internal/client/desktop/toolkit/controls.h"

#include <algorithm>
#include <optional>

#include "internal/client/desktop/toolkit/shapes.h"

namespace pellmora::toolkit {
namespace {

constexpr ButtonColours kDisabled{Rgb(234, 221, 203), Rgb(120, 97, 77), Rgb(218, 200, 173)};
constexpr Color kGloss{255, 255, 255, 18};

}  // namespace

ButtonColours ButtonColors(bool primary, bool enabled, bool hovered, bool pressed) {
  if (!enabled) return kDisabled;
  if (primary) {
    Color fill = pressed ? Rgb(127, 44, 10) : hovered ? kAccentDark : kAccent;
    return ButtonColours{fill, kSurface, kAccentDark};
  }
  Color fill = pressed ? Rgb(237, 221, 197) : hovered ? kAccentSoft : kSurface;
  return ButtonColours{fill, kInk, kLine};
}

ButtonColours StopColors(bool enabled, bool hovered, bool pressed) {
  if (!enabled) return kDisabled;
  Color fill = pressed ? Rgb(241, 211, 203) : hovered ? kDangerSoft : kSurface;
  return ButtonColours{fill, kDanger, Rgb(217, 170, 161)};
}

void Button(Painter& p, std::string_view id, std::string_view caption, bool primary, bool enabled,
            const Rect& r, double text_size) {
  const ControlState& c = p.controls;
  bool hovered = r.Contains(c.pointer_x, c.pointer_y);
  bool pressed = enabled && hovered && c.pointer_down && c.pointer_press == id;
  PaintButton(p, id, caption, enabled, pressed, primary, r, text_size,
              ButtonColors(primary, enabled, hovered, pressed));
}

void ButtonSized(Painter& p, std::string_view id, std::string_view caption, bool primary,
                 bool enabled, double x, double y, double w, double h, double text_size) {
  Button(p, id, caption, primary, enabled, Rect{x, y, w, h}, text_size);
}

void PaintButton(Painter& p, std::string_view id, std::string_view caption, bool enabled,
                 bool pressed, bool primary, const Rect& r, double text_size,
                 const ButtonColours& colours) {
  double radius = std::min(12.0, r.h / 2);
  if (enabled && !pressed) SoftShadowBehind(p.canvas, r, radius, r, radius);
  FocusRing(p, id, enabled, r, radius);
  Box(p.canvas, colours.fill, colours.border, r, radius);
  if (primary && enabled && !pressed) {
    Box(p.canvas, kGloss, std::nullopt, Rect{r.x + 1, r.y + 1, r.w - 2, r.h / 2}, radius - 1);
  }
  p.faces.Centered(p.canvas, caption, colours.text, r, text_size);
}

void FocusRing(Painter& p, std::string_view id, bool enabled, const Rect& r, double radius) {
  if (!enabled || p.controls.key_focus.empty() || p.controls.key_focus != id) return;
  Box(p.canvas, kAccent, std::nullopt, r.Grow(4), radius + 4);
  Box(p.canvas, kSurface, std::nullopt, r.Grow(2), radius + 2);
}

}  // namespace pellmora::toolkit
