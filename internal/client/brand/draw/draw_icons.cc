// Draws the application icon at the sizes given on the command line into
// <folder>/icon-<size>.png (square, 8-bit RGBA). Run by the build; the images are embedded in the
// client, so no icon file is kept in the source tree.
//
//   pellmora_draw_icons <folder> <size>...
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kGlowTop{1.00, 0.62, 0.25};     // orange
constexpr Rgb kGlowBottom{0.88, 0.26, 0.16};  // red
constexpr Rgb kLight{1.00, 0.96, 0.89};       // the fire and its signals
constexpr Rgb kEmber{1.00, 0.55, 0.22};       // the flame's core

void SetColour(cairo_t* cr, Rgb c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void RoundedSquare(cairo_t* cr, double radius) {
  const double r = radius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 1 - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, 1 - r, 1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, 1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A flame standing on (cx, bottom), `height` tall and `width` wide, its tip leaning right.
void Flame(cairo_t* cr, double cx, double bottom, double width, double height) {
  const double h = height, w = width / 2;
  cairo_move_to(cr, cx + 0.08 * w, bottom - h);
  cairo_curve_to(cr, cx + 0.35 * w, bottom - 0.72 * h, cx + 1.0 * w, bottom - 0.55 * h,
                 cx + 1.0 * w, bottom - 0.30 * h);
  cairo_curve_to(cr, cx + 1.0 * w, bottom - 0.10 * h, cx + 0.55 * w, bottom, cx, bottom);
  cairo_curve_to(cr, cx - 0.55 * w, bottom, cx - 1.0 * w, bottom - 0.10 * h, cx - 1.0 * w,
                 bottom - 0.32 * h);
  cairo_curve_to(cr, cx - 1.0 * w, bottom - 0.55 * h, cx - 0.45 * w, bottom - 0.66 * h,
                 cx + 0.08 * w, bottom - h);
  cairo_close_path(cr);
}

// The picture in a 1 × 1 square; line widths never drop below one pixel of the output.
void DrawIcon(cairo_t* cr, int size) {
  const double px = 1.0 / size;
  cairo_scale(cr, size, size);

  // Rounded square in an orange-red gradient.
  cairo_pattern_t* glow = cairo_pattern_create_linear(0, 0, 0.35, 1);
  cairo_pattern_add_color_stop_rgb(glow, 0, kGlowTop.r, kGlowTop.g, kGlowTop.b);
  cairo_pattern_add_color_stop_rgb(glow, 1, kGlowBottom.r, kGlowBottom.g, kGlowBottom.b);
  RoundedSquare(cr, 0.225);
  cairo_set_source(cr, glow);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);

  // Crossed logs under the flame.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, std::max(0.075, 1.5 * px));
  SetColour(cr, kLight, 0.92);
  cairo_move_to(cr, 0.33, 0.80);
  cairo_line_to(cr, 0.67, 0.69);
  cairo_move_to(cr, 0.33, 0.69);
  cairo_line_to(cr, 0.67, 0.80);
  cairo_stroke(cr);

  // The flame with a warm core.
  SetColour(cr, kLight);
  Flame(cr, 0.5, 0.70, 0.30, 0.46);
  cairo_fill(cr);
  SetColour(cr, kEmber);
  Flame(cr, 0.5, 0.68, 0.13, 0.20);
  cairo_fill(cr);

  // Signal arcs on both sides, fading outwards.
  const double cx = 0.5, cy = 0.52, span = 0.22 * M_PI;
  cairo_set_line_width(cr, std::max(0.045, px));
  const struct { double radius, alpha; } arcs[] = {{0.25, 0.95}, {0.35, 0.65}};
  for (const auto& a : arcs) {
    SetColour(cr, kLight, a.alpha);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, a.radius, -span, span);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, a.radius, M_PI - span, M_PI + span);
    cairo_stroke(cr);
  }
}

bool WriteIcon(const std::string& folder, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  DrawIcon(cr, size);
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  const std::string path = folder + "/icon-" + std::to_string(size) + ".png";
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (!ok || status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "draw_icons: %s: %s\n", path.c_str(),
                 cairo_status_to_string(ok ? status : CAIRO_STATUS_INVALID_STATUS));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <size>...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    long size = std::strtol(argv[i], &end, 10);
    if (*end != '\0' || size < 1 || size > 4096) {
      std::fprintf(stderr, "draw_icons: bad size %s\n", argv[i]);
      return 2;
    }
    if (!WriteIcon(argv[1], static_cast<int>(size))) return 1;
  }
  cairo_debug_reset_static_data();
  return 0;
}
