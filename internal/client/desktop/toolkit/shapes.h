// Shapes and glyphs of the window, all anti-aliased, in logical pixels. Colours are straight
// RGBA. Loop thread only, like the canvas they draw on.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_SHAPES_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_SHAPES_H_

#include <optional>
#include <string_view>

#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/toolkit/theme.h"
#include "internal/gfx/canvas.h"

namespace pellmora::toolkit {

// Adds a rounded rectangle to the canvas's path; a radius past half the shorter side gives a
// capsule or circle.
void RoundedPath(gfx::Canvas& canvas, const Rect& r, double radius);
// Fills and then borders (width 1) a rounded rectangle; nothing when w or h <= 0.
void Box(gfx::Canvas& canvas, std::optional<Color> fill, std::optional<Color> border, const Rect& r,
         double radius);
// A soft shadow 2 below the shape, spreading downwards and sideways.
void SoftShadow(gfx::Canvas& canvas, const Rect& r, double radius);
// SoftShadow for a shape whose opaque box over cover (corner radius cover_radius) is drawn next:
// the same picture once that box is drawn, with the part it hides left unpainted, since large
// translucent fills are the costliest part of a frame.
void SoftShadowBehind(gfx::Canvas& canvas, const Rect& r, double radius, const Rect& cover,
                      double cover_radius);
// A shadowed surface box with a line border.
void Card(gfx::Canvas& canvas, const Rect& r, double radius);
// A vertical gradient over r.
void Gradient(gfx::Canvas& canvas, Color top, Color bottom, const Rect& r);
void Dot(gfx::Canvas& canvas, Color color, gfx::Point centre, double radius);
void Stroke(gfx::Canvas& canvas, Color color, gfx::Point from, gfx::Point to, double width);
// A dashed horizontal line from x1 to x2 at y: 4 on, 4 off.
void Dashed(gfx::Canvas& canvas, Color color, double x1, double y, double x2);
// The width and the height of the pill Pill draws.
double PillWidth(FaceCache& faces, std::string_view text, bool dot, double size);
double PillHeight(double size);
// A rounded chip with text and, when dot, a leading disc; returns its width.
double Pill(Painter& p, std::string_view text, Color fill, Color text_color, bool dot, double x,
            double y, double size);

// A disc with the name's first letter, upper-cased ("?" for an empty name).
void Avatar(Painter& p, std::string_view name, double cx, double cy, double radius);
// A check mark centred on (cx, cy).
void Check(gfx::Canvas& canvas, Color color, double cx, double cy, double size);
// Two logs, a flame and an ember in the size x size square at (x, y).
void Campfire(gfx::Canvas& canvas, double x, double y, double size);

}  // namespace pellmora::toolkit

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_SHAPES_H_
