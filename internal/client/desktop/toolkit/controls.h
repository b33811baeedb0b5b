// Controls in the immediate-mode shape: a control is one call that draws it and reports what the
// pointer and the keyboard did to it in this frame. Loop thread only.
//
// A frame runs twice over the same description: the input pass (no painter) takes the frame's
// press, release and key activation and runs the actions of the controls that report a click;
// the paint pass draws, reading the state the input pass left.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_CONTROLS_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_CONTROLS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::toolkit {

// The pointer in one frame, in whole logical pixels.
struct Pointer {
  double x = 0, y = 0;
  bool down = false;                       // the left button is held
  bool pressed = false, released = false;  // it went down, up since the last frame (input pass)
};

// How a control shows in this frame and whether it was activated.
struct ControlLook {
  bool hovered = false;  // the pointer is over it
  bool pressed = false;  // enabled, hovered, held, and the held press began on it
  bool focused = false;  // it has the keyboard focus
  bool clicked = false;  // released over it after a press on it with the same intent, or
                         // activated from the keyboard (input pass only)
};

// A reacting control as its frame met it.
struct ControlEntry {
  std::string id;
  Rect r;
  bool enabled = false;
};

// One pass over the window's controls. The window keeps the keyboard focus and the held press
// (its control and intent) between frames; the input pass updates them.
class Frame {
 public:
  // A paint pass: controls draw on painter and change nothing.
  Frame(Painter& painter, const Pointer& pointer, std::string_view key_focus,
        std::string_view press);
  // An input pass. A press clears the held press and gives it (and the focus) to the enabled
  // control under the pointer; a release clicks the control the press began on when still over
  // it with the same intent; the enabled control whose id is activate is clicked (Enter, Space).
  Frame(const Pointer& pointer, std::string* key_focus, std::string* press, std::string* intent,
        std::string_view activate);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The painter on a paint pass; null on the input pass, where nothing is drawn.
  Painter* painter() const { return painter_; }
  std::string_view key_focus() const { return focus_ ? std::string_view(*focus_) : focus_view_; }

  // Whether the controls described next react: only the topmost layer's do. Controls that do
  // not react still draw their hover and press looks.
  void SetLive(bool live) { live_ = live; }

  // The core of every control: its look, and on the input pass its reaction. intent names what a
  // press means (empty: the id); a release with another intent than the press's does nothing.
  ControlLook Control(std::string_view id, const Rect& r, bool enabled,
                      std::string_view intent = {});

  // Ends the input pass: a release ends the held press, and a press that no enabled reacting
  // control holds with its intent is dropped.
  void Finish();

  // The reacting controls in the order they were described (the focus order).
  const std::vector<ControlEntry>& controls() const { return controls_; }
  // Whether an enabled reacting control is under the pointer (the hand cursor).
  bool hand() const { return hand_; }

 private:
  Painter* painter_ = nullptr;
  Pointer pointer_;
  std::string_view focus_view_, press_view_;
  std::string *focus_ = nullptr, *press_ = nullptr, *intent_ = nullptr;
  std::string_view activate_;
  bool live_ = true, hand_ = false, held_ = false;
  std::vector<ControlEntry> controls_;
};

// The focus after Tab (Shift+Tab when backwards) from current among the enabled controls: the
// next (previous) one, wrapping; the first (last) when current is none of them; empty without any.
std::string FocusAfter(const std::vector<ControlEntry>& controls, std::string_view current,
                       bool backwards);

struct ButtonColours {
  Color fill, text, border;
  friend bool operator==(const ButtonColours&, const ButtonColours&) = default;
};

// Colours of a primary or secondary button in a state.
ButtonColours ButtonColors(bool primary, bool enabled, bool hovered, bool pressed);
// Colours of the stop button in a state.
ButtonColours StopColors(bool enabled, bool hovered, bool pressed);

enum class ButtonKind { kPrimary, kSecondary, kStop };

struct ButtonStyle {
  ButtonKind kind = ButtonKind::kSecondary;
  double text_size = kTextEmphasis;
  bool enabled = true;
  std::string_view intent;  // see Frame::Control
};

// A button: draws it (paint pass) and returns whether it was clicked in this frame (input pass).
bool Button(Frame& f, std::string_view id, const Rect& r, std::string_view label,
            const ButtonStyle& style);

// Draws a button in given colours: shadow (enabled, not pressed), focus ring (enabled,
// focused), box, gloss (primary, enabled, not pressed) and centred caption.
void PaintButton(Painter& p, std::string_view caption, bool enabled, bool pressed, bool focused,
                 bool primary, const Rect& r, double text_size, const ButtonColours& colours);
// Draws the 2-pixel accent ring 2 pixels outside r when shown. Draw it before the control, which
// covers its middle.
void FocusRing(Painter& p, bool shown, const Rect& r, double radius);

}  // namespace pellmora::toolkit

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_CONTROLS_H_
