// Text of the window: the face cache, cleaning, measuring, ellipsis and placement.
//
// A FaceCache and everything drawn through it stay on the window's loop thread; nothing here is
// locked. VisibleText and FormatBytes are pure and thread-safe.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_TEXT_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_TEXT_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/client/desktop/toolkit/theme.h"
#include "internal/gfx/canvas.h"

namespace pellmora::toolkit {

// Characters kept by VisibleText.
inline constexpr int kVisibleTextLimit = 300;

// The text without control characters (U+0000-U+001F, U+007F-U+009F, so tab and newline too),
// cut after kVisibleTextLimit characters. Invalid UTF-8 bytes become U+FFFD.
std::string VisibleText(std::string_view text);

// A byte count as "1023 B", "1.5 KiB", "100 KiB", "1.0 GiB" (units up to TiB).
std::string FormatBytes(double bytes);

// One face per text size, made on first use: weight 600 from kSemiBoldFrom up, else 400.
class FaceCache {
 public:
  // font must outlive the cache.
  explicit FaceCache(gfx::Font& font) : font_(font) {}

  const gfx::Face& Face(double size);
  // The advance width of text (as given) at size.
  double Measure(std::string_view text, double size);
  // The visible text cut to fit width at size, ending in "…" when cut; empty for width <= 0.
  std::string Ellipsis(std::string_view text, double width, double size);
  // Draws the visible text with its line box's top-left at (x, y); nothing for an empty text.
  void Label(gfx::Canvas& canvas, std::string_view text, Color color, double x, double y,
             double size);
  // Draws the text ellipsized to r.w - 12, centred in r.
  void Centered(gfx::Canvas& canvas, std::string_view text, Color color, const Rect& r,
                double size);

 private:
  gfx::Font& font_;
  std::map<double, std::unique_ptr<gfx::Face>> faces_;
};

// One frame's drawing context: the canvas and the faces.
struct Painter {
  gfx::Canvas& canvas;
  FaceCache& faces;
};

}  // namespace pellmora::toolkit

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_TOOLKIT_TEXT_H_
