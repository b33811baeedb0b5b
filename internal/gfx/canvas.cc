#include "internal/gfx/canvas.h"

#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pellmora::gfx {
namespace {

constexpr hb_tag_t kWeightAxis = HB_TAG('w', 'g', 'h', 't');
// HarfBuzz positions in 1/kHbUnits of a logical pixel.
constexpr double kHbUnits = 1024;

void SetSource(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

}  // namespace

// A glyph's coverage at one pixel size and quarter-pixel offset.
struct GlyphBitmap {
  cairo_surface_t* mask = nullptr;  // A8; null for a glyph without ink
  int left = 0, top = 0;            // from the pen position to the bitmap's top-left
};

struct GlyphKey {
  int weight;
  long pixel_size;  // 26.6
  uint32_t glyph;
  int phase;  // quarter pixels right of the whole-pixel pen position
  auto operator<=>(const GlyphKey&) const = default;
};

struct Font::Impl {
  // Glyph bitmaps kept before the cache starts over; outside text must not grow it forever.
  static constexpr size_t kMaxGlyphs = 8192;

  std::span<const uint8_t> bytes;
  FT_Library ft = nullptr;
  hb_face_t* hb_face = nullptr;
  int weight_min = 0, weight_max = 0;  // equal when the font has no weight axis
  std::map<int, FT_Face> ft_faces;     // by weight, the axis set
  std::map<GlyphKey, GlyphBitmap> glyphs;

  ~Impl() {
    ClearGlyphs();
    for (auto& [w, face] : ft_faces) FT_Done_Face(face);
    if (hb_face) hb_face_destroy(hb_face);
    if (ft) FT_Done_FreeType(ft);
  }

  void ClearGlyphs() {
    for (auto& [k, g] : glyphs) {
      if (g.mask) cairo_surface_destroy(g.mask);
    }
    glyphs.clear();
  }

  // The FreeType face of a weight: a face of its own with the weight axis set.
  FT_Face FaceFor(int weight) {
    auto it = ft_faces.find(weight);
    if (it != ft_faces.end()) return it->second;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(ft, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
      return nullptr;
    }
    FT_MM_Var* mm = nullptr;
    if (FT_Get_MM_Var(face, &mm) == 0) {
      std::vector<FT_Fixed> coords(mm->num_axis);
      FT_Get_Var_Design_Coordinates(face, mm->num_axis, coords.data());
      for (FT_UInt i = 0; i < mm->num_axis; i++) {
        if (mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't')) coords[i] = weight * 65536L;
      }
      FT_Set_Var_Design_Coordinates(face, mm->num_axis, coords.data());
      FT_Done_MM_Var(ft, mm);
    }
    ft_faces.emplace(weight, face);
    return face;
  }

  // The rendered glyph, from the cache or made now; null when FreeType fails.
  const GlyphBitmap* Glyph(const GlyphKey& key) {
    auto it = glyphs.find(key);
    if (it != glyphs.end()) return &it->second;
    FT_Face face = FaceFor(key.weight);
    if (!face || FT_Set_Char_Size(face, 0, key.pixel_size, 72, 72) != 0) return nullptr;
    FT_Vector shift{key.phase * 16, 0};
    FT_Set_Transform(face, nullptr, &shift);
    if (FT_Load_Glyph(face, key.glyph, FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      return nullptr;
    }
    const FT_Bitmap& bm = face->glyph->bitmap;
    GlyphBitmap g;
    g.left = face->glyph->bitmap_left;
    g.top = face->glyph->bitmap_top;
    if (bm.width > 0 && bm.rows > 0 && bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
      g.mask = cairo_image_surface_create(CAIRO_FORMAT_A8, bm.width, bm.rows);
      cairo_surface_flush(g.mask);
      unsigned char* dst = cairo_image_surface_get_data(g.mask);
      int stride = cairo_image_surface_get_stride(g.mask);
      for (unsigned row = 0; row < bm.rows; row++) {
        std::copy_n(bm.buffer + static_cast<ptrdiff_t>(row) * bm.pitch, bm.width,
                    dst + static_cast<ptrdiff_t>(row) * stride);
      }
      cairo_surface_mark_dirty(g.mask);
    }
    if (glyphs.size() >= kMaxGlyphs) ClearGlyphs();
    return &glyphs.emplace(key, g).first->second;
  }
};

struct Face::HbFont {
  hb_font_t* font = nullptr;
  hb_buffer_t* buffer = nullptr;
  ~HbFont() {
    if (buffer) hb_buffer_destroy(buffer);
    if (font) hb_font_destroy(font);
  }
};

struct Face::Shaped {
  std::vector<hb_codepoint_t> glyphs;
  std::vector<Point> at;  // pen positions relative to the start on the baseline
  double advance = 0;
};

base::Result<std::unique_ptr<Font>> Font::Load(std::span<const uint8_t> bytes) {
  std::unique_ptr<Font> font(new Font());
  font->impl_ = std::make_unique<Impl>();
  Impl& impl = *font->impl_;
  impl.bytes = bytes;
  if (FT_Init_FreeType(&impl.ft) != 0) {
    impl.ft = nullptr;
    return base::Errorf("load font: FreeType did not start");
  }
  FT_Face probe = nullptr;
  if (FT_New_Memory_Face(impl.ft, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &probe) !=
      0) {
    return base::Errorf("load font: not a font file FreeType can read (%d bytes)", bytes.size());
  }
  FT_Done_Face(probe);
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  impl.hb_face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  hb_ot_var_axis_info_t axis;
  if (hb_ot_var_find_axis_info(impl.hb_face, kWeightAxis, &axis)) {
    impl.weight_min = static_cast<int>(std::lround(axis.min_value));
    impl.weight_max = static_cast<int>(std::lround(axis.max_value));
  }
  return font;
}

Font::~Font() = default;

std::unique_ptr<Face> Font::MakeFace(double size, int weight) {
  if (impl_->weight_min != impl_->weight_max) {
    weight = std::clamp(weight, impl_->weight_min, impl_->weight_max);
  }
  return std::unique_ptr<Face>(new Face(this, size, weight));
}

// Shaped runs by text. Outside text must not grow it forever: it starts over when full.
struct Face::Runs {
  static constexpr size_t kMaxRuns = 1024;
  std::unordered_map<std::string, Shaped> by_text;
  Shaped scratch;  // the run of a text too long to keep
};

Face::Face(Font* font, double size, int weight)
    : font_(font),
      size_(size),
      weight_(weight),
      hb_(std::make_unique<HbFont>()),
      runs_(std::make_unique<Runs>()) {
  Font::Impl& impl = *font->impl_;
  hb_->font = hb_font_create(impl.hb_face);
  int scale = static_cast<int>(std::lround(size * kHbUnits));
  hb_font_set_scale(hb_->font, scale, scale);
  if (impl.weight_min != impl.weight_max) {
    hb_variation_t v{kWeightAxis, static_cast<float>(weight)};
    hb_font_set_variations(hb_->font, &v, 1);
  }
  hb_->buffer = hb_buffer_create();
}

Face::~Face() = default;

const Face::Shaped& Face::Shape(std::string_view utf8) const {
  // Texts past this many bytes are shaped each time rather than kept.
  constexpr size_t kMaxKeptBytes = 1024;
  Runs& runs = *runs_;
  const bool keep = utf8.size() <= kMaxKeptBytes;
  if (keep) {
    auto it = runs.by_text.find(std::string(utf8));
    if (it != runs.by_text.end()) return it->second;
    if (runs.by_text.size() >= Runs::kMaxRuns) runs.by_text.clear();
  }
  Shaped& out = keep ? runs.by_text[std::string(utf8)] : runs.scratch;
  out = Shaped{};
  if (utf8.empty()) return out;
  hb_buffer_t* buf = hb_->buffer;
  hb_buffer_reset(buf);
  hb_buffer_add_utf8(buf, utf8.data(), static_cast<int>(utf8.size()), 0,
                     static_cast<int>(utf8.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(hb_->font, buf, nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  out.glyphs.reserve(n);
  out.at.reserve(n);
  double pen_x = 0, pen_y = 0;
  for (unsigned i = 0; i < n; i++) {
    out.glyphs.push_back(info[i].codepoint);
    out.at.push_back(Point{pen_x + pos[i].x_offset / kHbUnits, pen_y - pos[i].y_offset / kHbUnits});
    pen_x += pos[i].x_advance / kHbUnits;
    pen_y -= pos[i].y_advance / kHbUnits;
  }
  out.advance = pen_x;
  return out;
}

double Face::Measure(std::string_view utf8) const { return Shape(utf8).advance; }

Canvas::Canvas(cairo_t* cr, double width, double height, double scale)
    : cr_(cr), width_(width), height_(height), scale_(scale) {}

void Canvas::Clear(Color c) {
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  SetSource(cr_, c);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Canvas::MoveTo(double x, double y) { cairo_move_to(cr_, x, y); }
void Canvas::LineTo(double x, double y) { cairo_line_to(cr_, x, y); }

void Canvas::QuadTo(double qx, double qy, double x, double y) {
  double x0 = qx, y0 = qy;
  if (cairo_has_current_point(cr_)) cairo_get_current_point(cr_, &x0, &y0);
  // The exact cubic of a quadratic: each control two thirds of the way to q.
  cairo_curve_to(cr_, x0 + 2.0 / 3.0 * (qx - x0), y0 + 2.0 / 3.0 * (qy - y0),
                 x + 2.0 / 3.0 * (qx - x), y + 2.0 / 3.0 * (qy - y), x, y);
}

void Canvas::CubicTo(double x1, double y1, double x2, double y2, double x, double y) {
  cairo_curve_to(cr_, x1, y1, x2, y2, x, y);
}

void Canvas::ClosePath() { cairo_close_path(cr_); }

void Canvas::Circle(double cx, double cy, double r) {
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, cx, cy, r, 0, 2 * M_PI);
  cairo_close_path(cr_);
}

void Canvas::Fill(Color c) {
  SetSource(cr_, c);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
}

void Canvas::Stroke(Color c, double width) {
  SetSource(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr_);
}

namespace {

// A linear gradient that reproduces a triangle's blended colours: start and end points with the
// colours there (channels 0-255, straight). Exists when every channel changes along one
// direction, as in vertical or horizontal gradients.
struct LinearFill {
  Point from, to;
  std::array<double, 4> from_color, to_color;
  bool operator==(const LinearFill&) const = default;
};

double Channel(const Color& k, int i) { return i == 0 ? k.r : i == 1 ? k.g : i == 2 ? k.b : k.a; }

std::array<double, 4> Channels(const Color& k) {
  return {double(k.r), double(k.g), double(k.b), double(k.a)};
}

std::optional<LinearFill> AsLinear(const Vertex& a, const Vertex& b, const Vertex& c) {
  double e1x = b.x - a.x, e1y = b.y - a.y, e2x = c.x - a.x, e2y = c.y - a.y;
  double det = e1x * e2y - e2x * e1y;
  if (std::abs(det) < 1e-9) return std::nullopt;
  // Per channel, the colour's gradient (d/dx, d/dy) over the triangle.
  double gx[4], gy[4];
  int strongest = -1;
  double strongest_len = 0;
  for (int i = 0; i < 4; i++) {
    double d1 = Channel(b.color, i) - Channel(a.color, i);
    double d2 = Channel(c.color, i) - Channel(a.color, i);
    gx[i] = (d1 * e2y - d2 * e1y) / det;
    gy[i] = (d2 * e1x - d1 * e2x) / det;
    double len = std::hypot(gx[i], gy[i]);
    if (len > strongest_len) strongest_len = len, strongest = i;
  }
  Point dir{1, 0};
  if (strongest >= 0) dir = {gx[strongest] / strongest_len, gy[strongest] / strongest_len};
  for (int i = 0; i < 4; i++) {
    if (std::abs(gx[i] * dir.y - gy[i] * dir.x) > 1e-6) return std::nullopt;
  }
  const Vertex* lo = &a;
  const Vertex* hi = &a;
  for (const Vertex* v : {&b, &c}) {
    if (v->x * dir.x + v->y * dir.y < lo->x * dir.x + lo->y * dir.y) lo = v;
    if (v->x * dir.x + v->y * dir.y > hi->x * dir.x + hi->y * dir.y) hi = v;
  }
  double t = (hi->x - lo->x) * dir.x + (hi->y - lo->y) * dir.y;
  return LinearFill{{lo->x, lo->y},
                    {lo->x + dir.x * t, lo->y + dir.y * t},
                    Channels(lo->color),
                    Channels(hi->color)};
}

// One linear gradient over all the corners when each corner's colour lies within one level of
// it: corners quantised to 8 bits from one gradient (a chart's area under a zigzag, whose every
// triangle has a slightly different gradient of its own) are filled with one path and one
// pattern instead of one group of per-triangle fills, which is many times slower.
std::optional<LinearFill> CommonLinear(std::span<const Vertex* const> corners) {
  // Least squares per channel: colour = k0 + kx * x + ky * y, around the corners' centroid.
  double cx = 0, cy = 0;
  for (const Vertex* v : corners) cx += v->x, cy += v->y;
  cx /= corners.size(), cy /= corners.size();
  double sxx = 0, sxy = 0, syy = 0;
  for (const Vertex* v : corners) {
    double dx = v->x - cx, dy = v->y - cy;
    sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
  }
  const double det = sxx * syy - sxy * sxy;
  if (!(det > 1e-9 * std::max(1.0, sxx * syy))) return std::nullopt;
  double k0[4], kx[4], ky[4];
  int strongest = -1;
  double strongest_len = 0;
  for (int i = 0; i < 4; i++) {
    double mean = 0, sx = 0, sy = 0;
    for (const Vertex* v : corners) mean += Channel(v->color, i);
    mean /= corners.size();
    for (const Vertex* v : corners) {
      const double d = Channel(v->color, i) - mean;
      sx += d * (v->x - cx), sy += d * (v->y - cy);
    }
    k0[i] = mean;
    kx[i] = (sx * syy - sy * sxy) / det;
    ky[i] = (sy * sxx - sx * sxy) / det;
    const double len = std::hypot(kx[i], ky[i]);
    if (len > strongest_len) strongest_len = len, strongest = i;
  }
  auto at = [&](int i, double x, double y) { return k0[i] + kx[i] * (x - cx) + ky[i] * (y - cy); };
  for (const Vertex* v : corners) {
    for (int i = 0; i < 4; i++) {
      if (std::abs(at(i, v->x, v->y) - Channel(v->color, i)) > 1) return std::nullopt;
    }
  }
  Point dir{1, 0};
  if (strongest >= 0 && strongest_len > 0) {
    dir = {kx[strongest] / strongest_len, ky[strongest] / strongest_len};
  }
  double lo = 1e300, hi = -1e300;
  for (const Vertex* v : corners) {
    const double t = (v->x - cx) * dir.x + (v->y - cy) * dir.y;
    lo = std::min(lo, t), hi = std::max(hi, t);
  }
  // The channels must not change across the direction either (beyond half a level).
  for (int i = 0; i < 4; i++) {
    if (std::abs(kx[i] * dir.y - ky[i] * dir.x) * std::max(hi - lo, 1.0) * 2 > 0.5) {
      return std::nullopt;
    }
  }
  LinearFill f{{cx + dir.x * lo, cy + dir.y * lo}, {cx + dir.x * hi, cy + dir.y * hi}, {}, {}};
  for (int i = 0; i < 4; i++) {
    f.from_color[i] = std::clamp(at(i, f.from.x, f.from.y), 0.0, 255.0);
    f.to_color[i] = std::clamp(at(i, f.to.x, f.to.y), 0.0, 255.0);
  }
  return f;
}

void AddStop(cairo_pattern_t* p, double at, const std::array<double, 4>& c) {
  cairo_pattern_add_color_stop_rgba(p, at, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0);
}

cairo_pattern_t* LinearPattern(const LinearFill& f) {
  cairo_pattern_t* p = cairo_pattern_create_linear(f.from.x, f.from.y, f.to.x, f.to.y);
  AddStop(p, 0, f.from_color);
  AddStop(p, 1, f.to_color);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  return p;
}

cairo_pattern_t* MeshPattern(const Vertex* const v[3]) {
  cairo_pattern_t* mesh = cairo_pattern_create_mesh();
  cairo_mesh_pattern_begin_patch(mesh);
  for (int k = 0; k < 3; k++) {
    k == 0 ? cairo_mesh_pattern_move_to(mesh, v[k]->x, v[k]->y)
           : cairo_mesh_pattern_line_to(mesh, v[k]->x, v[k]->y);
    const Color& c = v[k]->color;
    cairo_mesh_pattern_set_corner_color_rgba(mesh, k, c.r / 255.0, c.g / 255.0, c.b / 255.0,
                                             c.a / 255.0);
  }
  cairo_mesh_pattern_end_patch(mesh);
  return mesh;
}

}  // namespace

void Canvas::Triangles(std::span<const Vertex> vertices, std::span<const uint16_t> indices) {
  struct Piece {
    const Vertex* v[3];
    std::optional<LinearFill> linear;  // else a mesh patch
  };
  std::vector<Piece> pieces;
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    if (indices[i] >= vertices.size() || indices[i + 1] >= vertices.size() ||
        indices[i + 2] >= vertices.size()) {
      continue;
    }
    Piece p{{&vertices[indices[i]], &vertices[indices[i + 1]], &vertices[indices[i + 2]]}, {}};
    p.linear = AsLinear(*p.v[0], *p.v[1], *p.v[2]);
    for (const Vertex* v : p.v) {
      x0 = std::min(x0, v->x), y0 = std::min(y0, v->y);
      x1 = std::max(x1, v->x), y1 = std::max(y1, v->y);
    }
    pieces.push_back(p);
  }
  if (pieces.empty()) return;
  auto add_path = [&](const Piece& p) {
    for (int k = 0; k < 3; k++) {
      k == 0 ? cairo_move_to(cr_, p.v[k]->x, p.v[k]->y) : cairo_line_to(cr_, p.v[k]->x, p.v[k]->y);
    }
    cairo_close_path(cr_);
  };
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  std::optional<LinearFill> common;
  if (pieces[0].linear && std::all_of(pieces.begin(), pieces.end(), [&](auto& p) {
        return p.linear && *p.linear == *pieces[0].linear;
      })) {
    common = pieces[0].linear;
  } else if (pieces.size() > 1) {
    std::vector<const Vertex*> corners;
    corners.reserve(pieces.size() * 3);
    for (const Piece& p : pieces) corners.insert(corners.end(), p.v, p.v + 3);
    common = CommonLinear(corners);
  }
  if (common) {
    // One path, one gradient: cheap, and shared edges leave no seam.
    for (const Piece& p : pieces) add_path(p);
    cairo_pattern_t* pattern = LinearPattern(*common);
    cairo_set_source(cr_, pattern);
    cairo_fill(cr_);
    cairo_pattern_destroy(pattern);
  } else {
    // Each triangle with its own gradient (or a mesh patch, exact but slow over large areas),
    // summed in a group: the anti-aliased coverages of neighbours add up to one along a shared
    // edge, so no seam shows. Triangles are not expected to overlap.
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr_);
    cairo_push_group(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_ADD);
    for (const Piece& p : pieces) {
      add_path(p);
      cairo_pattern_t* pattern = p.linear ? LinearPattern(*p.linear) : MeshPattern(p.v);
      cairo_set_source(cr_, pattern);
      cairo_fill(cr_);
      cairo_pattern_destroy(pattern);
    }
    cairo_pop_group_to_source(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_paint(cr_);
  }
  cairo_restore(cr_);
}

void Canvas::DrawImage(const Image& img, double x, double y, double w, double h) {
  if (img.width <= 0 || img.height <= 0 || w <= 0 || h <= 0 ||
      img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4) {
    return;
  }
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height);
  cairo_surface_flush(src);
  unsigned char* data = cairo_image_surface_get_data(src);
  int stride = cairo_image_surface_get_stride(src);
  for (int row = 0; row < img.height; row++) {
    auto* out = reinterpret_cast<uint32_t*>(data + row * stride);
    const uint8_t* in = img.rgba.data() + static_cast<size_t>(row) * img.width * 4;
    for (int col = 0; col < img.width; col++, in += 4) {
      uint32_t a = in[3];
      // Cairo keeps premultiplied pixels.
      uint32_t r = (in[0] * a + 127) / 255, g = (in[1] * a + 127) / 255,
               b = (in[2] * a + 127) / 255;
      out[col] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  cairo_surface_mark_dirty(src);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x, y, w, h);
  cairo_translate(cr_, x, y);
  cairo_scale(cr_, w / img.width, h / img.height);
  cairo_set_source_surface(cr_, src, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr_);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_fill(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(src);
}

void Canvas::Text(const Face& face, std::string_view utf8, Color c, double x, double y) {
  if (utf8.empty()) return;
  const Face::Shaped& shaped = face.Shape(utf8);
  Font::Impl& font = *face.font_->impl_;
  double baseline = y + Font::kAscent * face.size();
  // Glyphs are rendered at the device's pixel size and placed on whole device pixels, with the
  // horizontal remainder kept in quarter pixels.
  long pixel_size = std::lround(face.size() * scale_ * 64);
  cairo_save(cr_);
  SetSource(cr_, c);
  for (size_t i = 0; i < shaped.glyphs.size(); i++) {
    double dx = x + shaped.at[i].x, dy = baseline + shaped.at[i].y;
    cairo_user_to_device(cr_, &dx, &dy);
    double whole = std::floor(dx);
    int phase = static_cast<int>(std::lround((dx - whole) * 4));
    if (phase == 4) {
      whole += 1;
      phase = 0;
    }
    const GlyphBitmap* g = font.Glyph(GlyphKey{face.weight(), pixel_size, shaped.glyphs[i], phase});
    if (!g || !g->mask) continue;
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_mask_surface(cr_, g->mask, whole + g->left, std::lround(dy) - g->top);
    cairo_restore(cr_);
  }
  cairo_restore(cr_);
}

void Canvas::DrawPicture(const Surface& picture, double x, double y) {
  double dx = x, dy = y;
  cairo_user_to_device(cr_, &dx, &dy);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, dx, dy, picture.pixel_width_, picture.pixel_height_);
  cairo_set_source_surface(cr_, picture.surface_, dx, dy);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void KeepFrameMemory() {
#if defined(__GLIBC__)
  // Fixed thresholds (they also stop glibc's own adjustment): blocks up to 16 MiB come from the
  // heap, and up to 16 MiB of free space at its top stays.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

Surface::Surface(int width, int height, double scale, bool opaque)
    : pixel_width_(static_cast<int>(std::ceil(width * scale))),
      pixel_height_(static_cast<int>(std::ceil(height * scale))),
      opaque_(opaque),
      surface_(cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                          pixel_width_, pixel_height_)),
      canvas_(cairo_create(surface_), width, height, scale) {
  cairo_scale(canvas_.cr_, scale, scale);
}

Surface::~Surface() {
  cairo_destroy(canvas_.cr_);
  cairo_surface_destroy(surface_);
}

namespace {

Color Unpremultiply(uint32_t px) {
  uint32_t a = px >> 24;
  if (a == 0) return Color{0, 0, 0, 0};
  auto un = [a](uint32_t v) { return static_cast<uint8_t>(std::min(255u, (v * 255 + a / 2) / a)); };
  return Color{un(px >> 16 & 0xff), un(px >> 8 & 0xff), un(px & 0xff), static_cast<uint8_t>(a)};
}

}  // namespace

Color Surface::Pixel(int px, int py) const {
  if (px < 0 || py < 0 || px >= pixel_width_ || py >= pixel_height_) return Color{};
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  int stride = cairo_image_surface_get_stride(surface_);
  uint32_t px32 = *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4);
  if (opaque_) px32 |= 0xff000000u;  // the unused byte of a pixel without alpha
  return Unpremultiply(px32);
}

Image Surface::ToImage() const {
  Image img;
  img.width = pixel_width_;
  img.height = pixel_height_;
  img.rgba.reserve(static_cast<size_t>(img.width) * img.height * 4);
  for (int y = 0; y < pixel_height_; y++) {
    for (int x = 0; x < pixel_width_; x++) {
      Color c = Pixel(x, y);
      img.rgba.insert(img.rgba.end(), {c.r, c.g, c.b, c.a});
    }
  }
  return img;
}

}  // namespace pellmora::gfx
