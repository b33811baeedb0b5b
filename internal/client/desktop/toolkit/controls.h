// Buttons and the keyboard focus ring. Loop thread only.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_CONTROLS_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_CONTROLS_H_

#include <string_view>

#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::toolkit {

struct ButtonColours {
  Color fill, text, border;
  friend bool operator==(const ButtonColours&, const ButtonColours&) = default;
};

// Colours of a primary or secondary button in a state.
ButtonColours ButtonColors(bool primary, bool enabled, bool hovered, bool pressed);
// Colours of the stop button in a state.
ButtonColours StopColors(bool enabled, bool hovered, bool pressed);

// Draws a button whose hover and press come from the pointer in p.controls: hovered when r holds
// the pointer, pressed when also enabled, the button is held and the press began on id.
void Button(Painter& p, std::string_view id, std::string_view caption, bool primary, bool enabled,
            const Rect& r, double text_size);
void ButtonSized(Painter& p, std::string_view id, std::string_view caption, bool primary,
                 bool enabled, double x, double y, double w, double h, double text_size);
// Draws a button in given colours: shadow (enabled, not pressed), focus ring, box, gloss
// (primary, enabled, not pressed) and centred caption.
void PaintButton(Painter& p, std::string_view id, std::string_view caption, bool enabled,
                 bool pressed, bool primary, const Rect& r, double text_size,
                 const ButtonColours& colours);
// Draws the 2-pixel accent ring 2 pixels outside r when enabled and id has the keyboard focus.
// Draw it before the control, which covers its middle.
void FocusRing(Painter& p, std::string_view id, bool enabled, const Rect& r, double radius);

}  // namespace pellmora::toolkit

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_CONTROLS_H_
