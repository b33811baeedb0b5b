// Vector drawing and shaped text on an image, in logical pixels.
//
// A Canvas draws on an image whose pixels are `scale` times the logical size (2 on a Retina
// drawable), so callers never see device pixels. Paths, fills and round-ended strokes are
// anti-aliased; colours are straight RGBA. Text comes from one Font in memory: a Face per size
// and weight is shaped by HarfBuzz and rasterised by FreeType at that weight.
//
// Nothing here is thread-safe: a Font, its Faces and every Canvas stay on the thread that made
// them (the window's loop thread).
#ifndef PELLMORA_INTERNAL_GFX_CANVAS_H_
#define PELLMORA_INTERNAL_GFX_CANVAS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/gfx/image.h"

struct _cairo;
struct _cairo_surface;

namespace pellmora::gfx {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;  // straight alpha
  friend bool operator==(const Color&, const Color&) = default;
};

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A triangle corner with its own colour; colours blend across the triangle.
struct Vertex {
  double x = 0, y = 0;
  Color color;
};

class Font;
class Surface;

// The font at one size and weight. Made by Font::MakeFace; lives as long as its Font.
class Face {
 public:
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  double size() const { return size_; }
  int weight() const { return weight_; }
  // The advance width of the shaped text in logical pixels (0 for an empty text).
  double Measure(std::string_view utf8) const;

 private:
  friend class Font;
  friend class Canvas;
  Face(Font* font, double size, int weight);
  struct Shaped;
  // The shaped run of utf8, from the face's cache or shaped now: a frame measures and draws the
  // same texts (and an ellipsis the same prefixes) as the frame before. Valid until the next call.
  const Shaped& Shape(std::string_view utf8) const;

  Font* font_;
  double size_;
  int weight_;
  struct HbFont;
  std::unique_ptr<HbFont> hb_;
  struct Runs;
  std::unique_ptr<Runs> runs_;
};

// One font file held in memory.
class Font {
 public:
  // The line box: its top is 1.16 em above the baseline and it is 1.448 em tall.
  static constexpr double kAscent = 1.16;
  static constexpr double kLineHeight = 1.448;

  // Opens the font in bytes, which must outlive the Font (the embedded font is static). Fails
  // when FreeType cannot read it.
  static base::Result<std::unique_ptr<Font>> Load(std::span<const uint8_t> bytes);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // A face at size (logical pixels per em) with the weight axis at weight (clamped to the
  // font's range; a font without the axis ignores it). Faces are independent; callers cache them.
  std::unique_ptr<Face> MakeFace(double size, int weight);

 private:
  friend class Face;
  friend class Canvas;
  Font() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Drawing on an image. Paths are built with MoveTo/LineTo/QuadTo/CubicTo/ClosePath and consumed
// by Fill or Stroke.
class Canvas {
 public:
  // Logical size of the picture.
  double width() const { return width_; }
  double height() const { return height_; }
  double scale() const { return scale_; }

  // Paints the whole picture with c (replacing what was there, alpha included).
  void Clear(Color c);

  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  // A quadratic curve from the current point through control q to (x, y).
  void QuadTo(double qx, double qy, double x, double y);
  void CubicTo(double x1, double y1, double x2, double y2, double x, double y);
  void ClosePath();
  // A circle as a closed sub-path.
  void Circle(double cx, double cy, double r);
  // Fills the current path (non-zero winding) and clears it.
  void Fill(Color c);
  // Strokes the current path with round ends and joins and clears it.
  void Stroke(Color c, double width);

  // Triangles of coloured corners, blended across each triangle: each index triple picks three
  // vertices; triples with an index out of range are skipped. Neighbouring triangles leave no
  // seam. Triangles are not to overlap. Corner colours that lie within one level of a single
  // linear gradient are drawn as that gradient.
  void Triangles(std::span<const Vertex> vertices, std::span<const uint16_t> indices);

  // Draws img scaled into (x, y, w, h) with linear filtering.
  void DrawImage(const Image& img, double x, double y, double w, double h);

  // Draws shaped text with the top-left of its line box at (x, y): baseline at
  // y + kAscent * size.
  void Text(const Face& face, std::string_view utf8, Color c, double x, double y);

  // Draws an offscreen picture with its top-left at (x, y), unscaled: one picture pixel on one
  // device pixel, so a picture of this canvas's scale drawn at a whole device pixel is copied
  // as it is. For parts of a frame that stay the same from frame to frame.
  void DrawPicture(const Surface& picture, double x, double y);

 private:
  friend class Surface;
  friend class Window;
  Canvas(_cairo* cr, double width, double height, double scale);

  _cairo* cr_;
  double width_, height_, scale_;
};

// Keeps freed heap memory in the process up to a few megabytes instead of handing it back to the
// kernel at once. Drawing a frame makes and frees the same scratch buffers every time (cairo's
// edge lists grow by doubling); handing them back and taking them again cost a page-table flush
// each, which made up most of a frame. Process-wide; the window calls it before its first frame.
void KeepFrameMemory();

// An offscreen picture of logical size w x h at a scale, with its Canvas. For drawing outside a
// window (tests, benchmarks, icons).
class Surface {
 public:
  // An opaque surface keeps no alpha (every pixel reads as alpha 255) and is copied faster.
  Surface(int width, int height, double scale, bool opaque = false);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  Canvas& canvas() { return canvas_; }
  int pixel_width() const { return pixel_width_; }
  int pixel_height() const { return pixel_height_; }
  // The device pixel at (px, py) as straight RGBA.
  Color Pixel(int px, int py) const;
  // The whole picture in device pixels.
  Image ToImage() const;

 private:
  friend class Canvas;
  int pixel_width_, pixel_height_;
  bool opaque_;
  _cairo_surface* surface_;
  Canvas canvas_;
};

}  // namespace pellmora::gfx

#endif  // PELLMORA_INTERNAL_GFX_CANVAS_H_
