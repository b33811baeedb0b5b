/*
 * Does the hit testing, press tracking and drawing behind the buttons. On the input pass
 * Frame::Control updates the window's focus, press and intent strings through pointers; on the
 * paint pass these are null and it only works out a look. Button passes that look to the colour
 * functions and PaintButton. Finish has to follow the last Control call, since it relies on held_,
 * which those calls set.
 */
#include "internal/client/desktop/toolkit/controls.h"

#include <algorithm>
#include <optional>

#include "internal/client/desktop/toolkit/shapes.h"

namespace pellmora::toolkit {
namespace {

constexpr ButtonColours kDisabled{Rgb(234, 221, 203), Rgb(120, 97, 77), Rgb(218, 200, 173)};
constexpr Color kGloss{255, 255, 255, 18};

}  // namespace

Frame::Frame(Painter& painter, const Pointer& pointer, std::string_view key_focus,
             std::string_view press)
    : painter_(&painter), pointer_(pointer), focus_view_(key_focus), press_view_(press) {
  pointer_.pressed = pointer_.released = false;
}

Frame::Frame(const Pointer& pointer, std::string* key_focus, std::string* press,
             std::string* intent, std::string_view activate)
    : pointer_(pointer), focus_(key_focus), press_(press), intent_(intent), activate_(activate) {
  // Cleared before a control is met, so a press on an empty spot leaves nothing held. The focus
  // stays as it was.
  if (pointer_.pressed) {
    press_->clear();
    intent_->clear();
  }
}

ControlLook Frame::Control(std::string_view id, const Rect& r, bool enabled,
                           std::string_view intent) {
  if (intent.empty()) intent = id;
  const std::string_view press = press_ ? std::string_view(*press_) : press_view_;
  ControlLook look;
  look.hovered = r.Contains(pointer_.x, pointer_.y);
  // Worked out before a new press is stored below, so on the input pass this look misses a press
  // that starts in this frame.
  look.pressed = enabled && look.hovered && pointer_.down && press == id;
  look.focused = !id.empty() && key_focus() == id;
  if (!live_) return look;
  controls_.push_back(ControlEntry{std::string(id), r, enabled});
  if (!enabled) return look;
  if (look.hovered) hand_ = true;
  if (!press_) return look;
  // The last control under the pointer takes a press, as the topmost would; the controls of one
  // layer do not overlap.
  if (pointer_.pressed && look.hovered) {
    *press_ = id;
    *intent_ = intent;
    *focus_ = id;
  }
  // If the same id now carries another intent than at the press, held_ stays false, the release
  // does nothing and Finish drops the press. A press and release within one frame still click, as
  // the press was stored just above.
  if (*press_ == id && *intent_ == intent) {
    held_ = true;
    if (pointer_.released && look.hovered) look.clicked = true;
  }
  if (!activate_.empty() && activate_ == id) look.clicked = true;
  return look;
}

void Frame::Finish() {
  if (!press_) return;
  if (pointer_.released || !held_) {
    press_->clear();
    intent_->clear();
  }
}

std::string FocusAfter(const std::vector<ControlEntry>& controls, std::string_view current,
                       bool backwards) {
  std::vector<const std::string*> ids;
  for (const ControlEntry& c : controls) {
    if (c.enabled) ids.push_back(&c.id);
  }
  if (ids.empty()) return {};
  const int n = static_cast<int>(ids.size());
  for (int j = 0; j < n; ++j) {
    // Adding n keeps the index from going negative: from the first of three, backwards gives (0 -
    // 1 + 3) % 3 = 2.
    if (*ids[j] == current) return *ids[backwards ? (j - 1 + n) % n : (j + 1) % n];
  }
  return backwards ? *ids.back() : *ids.front();
}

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

bool Button(Frame& f, std::string_view id, const Rect& r, std::string_view label,
            const ButtonStyle& style) {
  const ControlLook look = f.Control(id, r, style.enabled, style.intent);
  if (Painter* p = f.painter()) {
    const bool primary = style.kind == ButtonKind::kPrimary;
    const ButtonColours colours =
        style.kind == ButtonKind::kStop
            ? StopColors(style.enabled, look.hovered, look.pressed)
            : ButtonColors(primary, style.enabled, look.hovered, look.pressed);
    PaintButton(*p, label, style.enabled, look.pressed, look.focused, primary, r, style.text_size,
                colours);
  }
  return look.clicked;
}

void PaintButton(Painter& p, std::string_view caption, bool enabled, bool pressed, bool focused,
                 bool primary, const Rect& r, double text_size, const ButtonColours& colours) {
  // Half the height is the limit at which the ends become half circles.
  double radius = std::min(kControlRadius, r.h / 2);
  if (enabled && !pressed) SoftShadowBehind(p.canvas, r, radius, r, radius);
  FocusRing(p, enabled && focused, r, radius);
  Box(p.canvas, colours.fill, colours.border, r, radius);
  if (primary && enabled && !pressed) {
    // Inset by one pixel at the top and sides so the border stays visible; the radius shrinks with
    // it.
    Box(p.canvas, kGloss, std::nullopt, Rect{r.x + 1, r.y + 1, r.w - 2, r.h / 2}, radius - 1);
  }
  p.faces.Centered(p.canvas, caption, colours.text, r, text_size);
}

void FocusRing(Painter& p, bool shown, const Rect& r, double radius) {
  if (!shown) return;
  // The order makes the ring: the accent box reaches 4 pixels out, and the surface box then covers
  // all but its outer 2.
  Box(p.canvas, kAccent, std::nullopt, r.Grow(4), radius + 4);
  Box(p.canvas, kSurface, std::nullopt, r.Grow(2), radius + 2);
}

}  // namespace pellmora::toolkit
