/*
 * Turns rectangles, colours and text into paths and paint calls on the canvas. A helper adds
 * contours to the canvas's path and the Fill or Stroke that follows paints them, so contours meant
 * as one shape have to be added before that call. RoundedPath supplies the outline for both boxes
 * and shadow layers, and Card combines the two, shadow first. Pill and Avatar place their text
 * through the FaceCache, on top of the shapes they have just filled.
 */
#include "internal/client/desktop/toolkit/shapes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "internal/base/utf8.h"

namespace pellmora::toolkit {
namespace {

// Straight-alpha shadow layers, innermost first.
constexpr std::array<uint8_t, 4> kShadowAlpha = {14, 10, 7, 4};
// The zero alpha is a placeholder: ShadowLayers copies this colour and sets the alpha of each
// layer from kShadowAlpha.
constexpr Color kShadow{74, 46, 20, 0};
constexpr Color kLog = Rgb(140, 90, 48);
constexpr Color kEmber = Rgb(246, 184, 86);

// Simple upper-case mappings of the scripts names are written in.
char32_t UpperRune(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  // U+00F7 is the division sign, which sits among the Latin-1 small letters. U+00FF stays outside
  // the range because its capital is U+0178, not 32 below.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // Final sigma, U+03C2, is returned unchanged: 32 below it lies U+03A2, which is unassigned.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // This Cyrillic block has its capitals 80 below, not 32: U+0451 becomes U+0401.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;
  return c;
}

}  // namespace

// Runs clockwise on screen from the left end of the top edge, the direction NotchedHole relies on
// to cut its hole. Callers here skip empty rectangles first, as a negative side would make the
// corner radius negative too.
void RoundedPath(gfx::Canvas& canvas, const Rect& rect, double radius) {
  auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  double x = f(rect.x), y = f(rect.y), w = f(rect.w), h = f(rect.h);
  // A 100 x 20 rectangle with radius 50 gets r = 10, so the corner curves meet without crossing.
  double r = f(std::min(radius, std::min(w, h) / 2));
  canvas.MoveTo(f(x + r), y);
  canvas.LineTo(f(x + w - r), y);
  // Each corner is one quadratic curve with its control point on the square corner. It bulges
  // slightly past a true arc: its middle is about 1.06 r from the arc's centre.
  canvas.QuadTo(f(x + w), y, f(x + w), f(y + r));
  canvas.LineTo(f(x + w), f(y + h - r));
  canvas.QuadTo(f(x + w), f(y + h), f(x + w - r), f(y + h));
  canvas.LineTo(f(x + r), f(y + h));
  canvas.QuadTo(x, f(y + h), x, f(y + h - r));
  canvas.LineTo(x, f(y + r));
  canvas.QuadTo(x, y, f(x + r), y);
  canvas.ClosePath();
}

void Box(gfx::Canvas& canvas, std::optional<Color> fill, std::optional<Color> border, const Rect& r,
         double radius) {
  if (r.w <= 0 || r.h <= 0) return;
  if (fill) {
    RoundedPath(canvas, r, radius);
    canvas.Fill(*fill);
  }
  if (border) {
    RoundedPath(canvas, r, radius);
    canvas.Stroke(*border, 1);
  }
}

namespace {

// Adds the rectangle r without the squares of side n at its corners, counter-clockwise (against
// RoundedPath), so that inside a rounded path it leaves a hole under the non-zero rule.
void NotchedHole(gfx::Canvas& canvas, const Rect& r, double n) {
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.w, y1 = r.y + r.h;
  // Each flag says whether a strip is left between the notches in that direction.
  const bool across = r.w > 2 * n, down = r.h > 2 * n;
  if (across && down) {
    const gfx::Point pts[] = {
        {x0 + n, y0}, {x0 + n, y0 + n}, {x0, y0 + n}, {x0, y1 - n}, {x0 + n, y1 - n}, {x0 + n, y1},
        {x1 - n, y1}, {x1 - n, y1 - n}, {x1, y1 - n}, {x1, y0 + n}, {x1 - n, y0 + n}, {x1 - n, y0}};
    canvas.MoveTo(pts[0].x, pts[0].y);
    for (const gfx::Point& pt : pts) canvas.LineTo(pt.x, pt.y);
  } else if (across || down) {
    // When the notches meet in one direction, the cross shrinks to a single bar. A 200 x 20 hole
    // with n = 15 leaves a bar 170 wide and 20 high.
    const Rect bar =
        across ? Rect{x0 + n, y0, r.w - 2 * n, r.h} : Rect{x0, y0 + n, r.w, r.h - 2 * n};
    canvas.MoveTo(bar.x, bar.y);
    canvas.LineTo(bar.x, bar.y + bar.h);
    canvas.LineTo(bar.x + bar.w, bar.y + bar.h);
    canvas.LineTo(bar.x + bar.w, bar.y);
  } else {
    // The notches cover everything, so no contour is added and the layer is filled whole.
    return;
  }
  canvas.ClosePath();
}

// Paints four overlapping translucent layers, whose alphas add up towards the shape and fade
// outwards. A cover cuts the same hole from each, computed once before the loop.
void ShadowLayers(gfx::Canvas& canvas, const Rect& r, double radius, const Rect* cover,
                  double cover_radius) {
  // Where every layer and the cover overlap, less a margin that keeps the hole's anti-aliased
  // edge on pixels the opaque cover paints whole; the notches clear the rounded corners.
  constexpr double kMargin = 1.5;
  // The growth of the outermost layer, b at i = 3. It has to follow the loop's step and layer
  // count, or the hole could reach outside a layer.
  const double spread = 1.5 * 3;
  Rect hole;
  double notch = 0;
  if (cover) {
    const double x0 = std::max(cover->x, r.x), x1 = std::min(cover->x + cover->w, r.x + r.w);
    // The outermost layer has the lowest top, while the innermost is the narrowest and has the
    // highest bottom, so these bounds mix the two. For r and cover both 200 x 100 at the origin
    // with radius 16, the hole is {1.5, 8, 197, 90.5} and the notch 22.
    const double y0 = std::max(cover->y, r.y + 2 + spread);
    const double y1 = std::min(cover->y + cover->h, r.y + 2 + r.h);
    hole = Rect{x0 + kMargin, y0 + kMargin, x1 - x0 - 2 * kMargin, y1 - y0 - 2 * kMargin};
    notch = std::max(cover_radius, radius + spread) + kMargin;
  }
  for (int i = 0; i < 4; i++) {
    const double b = 1.5 * i;
    // Each side moves out by b, the top moves down by b and the bottom by 2b. For a 100 x 50 shape
    // at the origin, the last layer spans y from 6.5 to 61.
    const Rect layer{r.x - b, r.y + 2 + b, r.w + 2 * b, r.h + b};
    if (layer.w <= 0 || layer.h <= 0) continue;
    Color c = kShadow;
    c.a = kShadowAlpha[i];
    RoundedPath(canvas, layer, radius + b);
    // The hole has to join the layer's path before Fill, since it is the opposite winding of the
    // two contours that leaves it empty.
    if (cover) NotchedHole(canvas, hole, notch);
    canvas.Fill(c);
  }
}

}  // namespace

void SoftShadow(gfx::Canvas& canvas, const Rect& r, double radius) {
  ShadowLayers(canvas, r, radius, nullptr, 0);
}

void SoftShadowBehind(gfx::Canvas& canvas, const Rect& r, double radius, const Rect& cover,
                      double cover_radius) {
  ShadowLayers(canvas, r, radius, &cover, cover_radius);
}

// The shadow is left out under the card itself, so the Box has to follow with the same rectangle
// and radius, and kSurface has to stay opaque.
void Card(gfx::Canvas& canvas, const Rect& r, double radius) {
  SoftShadowBehind(canvas, r, radius, r, radius);
  Box(canvas, kSurface, kLine, r, radius);
}

void Gradient(gfx::Canvas& canvas, Color top, Color bottom, const Rect& r) {
  const gfx::Vertex v[] = {{r.x, r.y, top},
                           {r.x + r.w, r.y, top},
                           {r.x, r.y + r.h, bottom},
                           {r.x + r.w, r.y + r.h, bottom}};
  // Two triangles share the diagonal from top right to bottom left. Both top corners have one
  // colour and both bottom corners the other, so the colour changes only with y.
  const uint16_t triangles[] = {0, 1, 2, 1, 2, 3};
  canvas.Triangles(v, triangles);
}

void Dot(gfx::Canvas& canvas, Color color, gfx::Point centre, double radius) {
  canvas.Circle(centre.x, centre.y, radius);
  canvas.Fill(color);
}

void Stroke(gfx::Canvas& canvas, Color color, gfx::Point from, gfx::Point to, double width) {
  canvas.MoveTo(from.x, from.y);
  canvas.LineTo(to.x, to.y);
  canvas.Stroke(color, width);
}

void Dashed(gfx::Canvas& canvas, Color color, double x1, double y, double x2) {
  // One stroke of all dashes: they never touch, so this paints what a stroke per dash would.
  if (!(x1 < x2)) return;
  // The last dash is cut at x2: from 0 to 10 the dashes are 0 to 4 and 8 to 10.
  for (double a = x1; a < x2; a += 8) {
    canvas.MoveTo(a, y);
    canvas.LineTo(std::min(a + 4, x2), y);
  }
  canvas.Stroke(color, 1);
}

double PillWidth(FaceCache& faces, std::string_view text, bool dot, double size) {
  return 2 * kPillPadX + faces.Measure(text, size) + (dot ? kPillDot : 0);
}

double PillHeight(double size) { return kLineBoxEm * size + 2 * kPillPadY; }

double Pill(Painter& p, std::string_view text, Color fill, Color text_color, bool dot, double x,
            double y, double size) {
  double width = PillWidth(p.faces, text, dot, size);
  double height = PillHeight(size);
  Box(p.canvas, fill, std::nullopt, Rect{x, y, width, height}, height / 2);
  // The disc spans x + 10.5 to x + 17.5, and the text then starts at x + 23.
  if (dot) Dot(p.canvas, text_color, {x + 14, y + height / 2}, 3.5);
  p.faces.Label(p.canvas, text, text_color, x + (kPillPadX + (dot ? kPillDot : 0)), y + kPillPadY,
                size);
  return width;
}

// Cleaning comes before the first character is taken, so a leading newline does not become the
// letter. A name of control characters alone keeps the "?".
void Avatar(Painter& p, std::string_view name, double cx, double cy, double radius) {
  Dot(p.canvas, kAccent, {cx, cy}, radius);
  std::string visible = VisibleText(name);
  std::string letter = "?";
  if (!visible.empty()) {
    letter.clear();
    base::AppendRune(letter, UpperRune(base::DecodeRune(visible, 0).cp));
  }
  double size = 1.05 * radius;
  double w = p.faces.Measure(letter, size);
  p.faces.Label(p.canvas, letter, kSurface, cx - w / 2, cy - kInkCentreEm * size, size);
}

void Check(gfx::Canvas& canvas, Color color, double cx, double cy, double s) {
  // Both strokes end at this point, which joins them into one mark.
  gfx::Point bend{cx - 0.1 * s, cy + 0.34 * s};
  Stroke(canvas, color, {cx - 0.42 * s, cy + 0.02 * s}, bend, 0.22 * s);
  Stroke(canvas, color, bend, {cx + 0.46 * s, cy - 0.3 * s}, 0.22 * s);
}

void Campfire(gfx::Canvas& canvas, double x, double y, double s) {
  // All coordinates below are fractions of the side s, so the drawing scales as a whole.
  auto at = [&](double a, double b) { return gfx::Point{x + a * s, y + b * s}; };
  Stroke(canvas, kLog, at(0.19, 0.88), at(0.83, 0.71), 0.075 * s);
  Stroke(canvas, kLog, at(0.18, 0.71), at(0.82, 0.88), 0.075 * s);

  auto move = [&](double a, double b) { canvas.MoveTo(x + a * s, y + b * s); };
  auto line = [&](double a, double b) { canvas.LineTo(x + a * s, y + b * s); };
  auto cubic = [&](double a1, double b1, double a2, double b2, double a, double b) {
    canvas.CubicTo(x + a1 * s, y + b1 * s, x + a2 * s, y + b2 * s, x + a * s, y + b * s);
  };
  auto quad = [&](double qa, double qb, double a, double b) {
    canvas.QuadTo(x + qa * s, y + qb * s, x + a * s, y + b * s);
  };
  // The flame starts at its tip and the last curve returns there. It is filled after the logs and
  // before the ember, so it covers the one and lies under the other.
  move(0.5, 0.05);
  cubic(0.68, 0.26, 0.38, 0.28, 0.66, 0.41);
  line(0.72, 0.23);
  cubic(1.02, 0.65, 0.68, 0.81, 0.49, 0.77);
  cubic(0.12, 0.73, 0.12, 0.43, 0.34, 0.25);
  quad(0.36, 0.41, 0.41, 0.39);
  quad(0.55, 0.24, 0.5, 0.05);
  canvas.ClosePath();
  canvas.Fill(kAccent);

  Dot(canvas, kEmber, at(0.51, 0.61), 0.13 * s);
}

}  // namespace pellmora::toolkit
