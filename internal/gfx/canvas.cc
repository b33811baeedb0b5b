#include "internal/gfx/canvas.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace pellmora::gfx {
namespace {

constexpr hb_tag_t kWeightAxis = HB_TAG('w', 'g', 'h', 't');
// HarfBuzz positions in 1/kHbUnits of a logical pixel.
constexpr double kHbUnits = 1024;

// FreeType's library must outlive every face cairo still caches, so the library is shared by
// the Font and each cairo font face and freed by the last of them.
struct FtLibrary {
  FT_Library lib = nullptr;
  std::atomic<int> refs{1};
  void Release() {
    if (refs.fetch_sub(1) == 1) {
      FT_Done_FreeType(lib);
      delete this;
    }
  }
};

struct FtFaceOwner {
  FT_Face face;
  FtLibrary* lib;
};

const cairo_user_data_key_t kFaceOwnerKey{};

void ReleaseFaceOwner(void* p) {
  auto* owner = static_cast<FtFaceOwner*>(p);
  FT_Done_Face(owner->face);
  owner->lib->Release();
  delete owner;
}

void SetSource(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

}  // namespace

struct Font::Impl {
  std::span<const uint8_t> bytes;
  FtLibrary* ft = nullptr;
  hb_face_t* hb_face = nullptr;
  int weight_min = 0, weight_max = 0;             // equal when the font has no weight axis
  std::map<int, cairo_font_face_t*> cairo_faces;  // by weight

  ~Impl() {
    for (auto& [w, ff] : cairo_faces) cairo_font_face_destroy(ff);
    if (hb_face) hb_face_destroy(hb_face);
    if (ft) ft->Release();
  }

  // The cairo face for a weight: a FreeType face of its own with the axis set, since cairo
  // reads a face's variation coordinates when it first meets the face.
  cairo_font_face_t* CairoFace(int weight) {
    auto it = cairo_faces.find(weight);
    if (it != cairo_faces.end()) return it->second;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(ft->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) !=
        0) {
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
      FT_Done_MM_Var(ft->lib, mm);
    }
    cairo_font_face_t* ff = cairo_ft_font_face_create_for_ft_face(face, 0);
    ft->refs.fetch_add(1);
    auto* owner = new FtFaceOwner{face, ft};
    if (cairo_font_face_set_user_data(ff, &kFaceOwnerKey, owner, ReleaseFaceOwner) !=
        CAIRO_STATUS_SUCCESS) {
      ReleaseFaceOwner(owner);
      cairo_font_face_destroy(ff);
      return nullptr;
    }
    cairo_faces.emplace(weight, ff);
    return ff;
  }
};

struct Face::HbFont {
  hb_font_t* font = nullptr;
  hb_buffer_t* buffer = nullptr;
  cairo_font_face_t* cairo_face = nullptr;  // owned by the Font
  cairo_font_options_t* options = nullptr;
  ~HbFont() {
    if (buffer) hb_buffer_destroy(buffer);
    if (font) hb_font_destroy(font);
    if (options) cairo_font_options_destroy(options);
  }
};

struct Face::Shaped {
  std::vector<cairo_glyph_t> glyphs;  // positions relative to the pen start on the baseline
  double advance = 0;
};

base::Result<std::unique_ptr<Font>> Font::Load(std::span<const uint8_t> bytes) {
  std::unique_ptr<Font> font(new Font());
  font->impl_ = std::make_unique<Impl>();
  Impl& impl = *font->impl_;
  impl.bytes = bytes;
  impl.ft = new FtLibrary();
  if (FT_Init_FreeType(&impl.ft->lib) != 0) {
    delete impl.ft;
    impl.ft = nullptr;
    return base::Errorf("load font: FreeType did not start");
  }
  FT_Face probe = nullptr;
  if (FT_New_Memory_Face(impl.ft->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                         &probe) != 0) {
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

Face::Face(Font* font, double size, int weight)
    : font_(font), size_(size), weight_(weight), hb_(std::make_unique<HbFont>()) {
  Font::Impl& impl = *font->impl_;
  hb_->font = hb_font_create(impl.hb_face);
  int scale = static_cast<int>(std::lround(size * kHbUnits));
  hb_font_set_scale(hb_->font, scale, scale);
  if (impl.weight_min != impl.weight_max) {
    hb_variation_t v{kWeightAxis, static_cast<float>(weight)};
    hb_font_set_variations(hb_->font, &v, 1);
  }
  hb_->buffer = hb_buffer_create();
  hb_->cairo_face = impl.CairoFace(weight);
  hb_->options = cairo_font_options_create();
  cairo_font_options_set_antialias(hb_->options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(hb_->options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(hb_->options, CAIRO_HINT_METRICS_OFF);
}

Face::~Face() = default;

Face::Shaped Face::Shape(std::string_view utf8) const {
  Shaped out;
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
  double pen_x = 0, pen_y = 0;
  for (unsigned i = 0; i < n; i++) {
    out.glyphs.push_back(cairo_glyph_t{info[i].codepoint, pen_x + pos[i].x_offset / kHbUnits,
                                       pen_y - pos[i].y_offset / kHbUnits});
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

void Canvas::Triangles(std::span<const Vertex> vertices, std::span<const uint16_t> indices) {
  if (indices.size() < 3) return;
  cairo_new_path(cr_);
  cairo_pattern_t* mesh = cairo_pattern_create_mesh();
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    if (indices[i] >= vertices.size() || indices[i + 1] >= vertices.size() ||
        indices[i + 2] >= vertices.size()) {
      continue;
    }
    cairo_mesh_pattern_begin_patch(mesh);
    for (int k = 0; k < 3; k++) {
      const Vertex& v = vertices[indices[i + k]];
      if (k == 0) {
        cairo_mesh_pattern_move_to(mesh, v.x, v.y);
        cairo_move_to(cr_, v.x, v.y);
      } else {
        cairo_mesh_pattern_line_to(mesh, v.x, v.y);
        cairo_line_to(cr_, v.x, v.y);
      }
      cairo_mesh_pattern_set_corner_color_rgba(mesh, k, v.color.r / 255.0, v.color.g / 255.0,
                                               v.color.b / 255.0, v.color.a / 255.0);
    }
    cairo_close_path(cr_);
    cairo_mesh_pattern_end_patch(mesh);
  }
  // One fill of all triangles together, so shared edges leave no anti-aliased seam.
  cairo_set_source(cr_, mesh);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr_);
  cairo_pattern_destroy(mesh);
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
  if (utf8.empty() || face.hb_->cairo_face == nullptr) return;
  Face::Shaped shaped = face.Shape(utf8);
  double baseline = y + Font::kAscent * face.size();
  for (cairo_glyph_t& g : shaped.glyphs) {
    g.x += x;
    g.y += baseline;
  }
  cairo_save(cr_);
  cairo_set_font_face(cr_, face.hb_->cairo_face);
  cairo_set_font_size(cr_, face.size());
  cairo_set_font_options(cr_, face.hb_->options);
  SetSource(cr_, c);
  cairo_show_glyphs(cr_, shaped.glyphs.data(), static_cast<int>(shaped.glyphs.size()));
  cairo_restore(cr_);
}

Surface::Surface(int width, int height, double scale)
    : pixel_width_(static_cast<int>(std::ceil(width * scale))),
      pixel_height_(static_cast<int>(std::ceil(height * scale))),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixel_width_, pixel_height_)),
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
  return Unpremultiply(*reinterpret_cast<const uint32_t*>(data + py * stride + px * 4));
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
