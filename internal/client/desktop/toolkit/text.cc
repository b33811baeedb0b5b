/*
 * Cleans, measures, shortens and draws text. Label and Ellipsis both pass their input through
 * VisibleText first, while Measure takes it as given. Centered chains the three: it shortens the
 * text, measures the result and hands it to Label.
 */
#include "internal/client/desktop/toolkit/text.h"

#include <cstdio>
#include <vector>

#include "internal/base/utf8.h"

namespace pellmora::toolkit {
namespace {

constexpr std::string_view kEllipsis = "…";

// Byte offsets of each character's end in valid UTF-8 text.
std::vector<size_t> CharacterEnds(std::string_view s) {
  std::vector<size_t> ends;
  for (size_t i = 0; i < s.size();) {
    i += base::DecodeRune(s, i).len;
    ends.push_back(i);
  }
  return ends;
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int kept = 0;
  // The limit counts kept characters, not bytes or dropped controls.
  for (size_t i = 0; i < text.size() && kept < kVisibleTextLimit;) {
    base::Rune r = base::DecodeRune(text, i);
    i += r.len;
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) continue;
    base::AppendRune(out, r.cp);
    kept++;
  }
  return out;
}

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // Stops at the last unit, so larger counts grow in TiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    unit++;
  }
  char buf[64];
  // The test against 100 comes before rounding: 99.95 KiB prints as "100.0 KiB".
  const char* format = unit == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s";
  std::snprintf(buf, sizeof buf, format, bytes, kUnits[unit]);
  return buf;
}

// The size is matched exactly as a double. The map holds pointers, so a returned reference stays
// valid when other sizes are added.
const gfx::Face& FaceCache::Face(double size) {
  auto it = faces_.find(size);
  if (it == faces_.end()) {
    it = faces_.emplace(size, font_.MakeFace(size, size >= kSemiBoldFrom ? 600 : 400)).first;
  }
  return *it->second;
}

double FaceCache::Measure(std::string_view text, double size) { return Face(size).Measure(text); }

std::string FaceCache::Ellipsis(std::string_view text, double width, double size) {
  std::string s = VisibleText(text);
  if (width <= 0) return "";
  const gfx::Face& face = Face(size);
  if (face.Measure(s) <= width) return s;
  std::vector<size_t> ends = CharacterEnds(s);
  auto prefix = [&](size_t n) {
    std::string out = s.substr(0, n == 0 ? 0 : ends[n - 1]);
    out += kEllipsis;
    return out;
  };
  // The answer stays within lo to hi, counted in characters. Rounding mid up is what ends the
  // search: with lo = 0 and hi = 1, rounding down would try 0 forever.
  size_t lo = 0, hi = ends.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (face.Measure(prefix(mid)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // With lo at 0 this is the bare ellipsis, even where that is wider than width.
  return prefix(lo);
}

void FaceCache::Label(gfx::Canvas& canvas, std::string_view text, Color color, double x, double y,
                      double size) {
  std::string s = VisibleText(text);
  if (s.empty()) return;
  canvas.Text(Face(size), s, color, x, y);
}

void FaceCache::Centered(gfx::Canvas& canvas, std::string_view text, Color color, const Rect& r,
                         double size) {
  // Leaves at least 6 free on either side of text that had to be cut to fit.
  std::string s = Ellipsis(text, r.w - 12, size);
  double w = Measure(s, size);
  Label(canvas, s, color, r.x + (r.w - w) / 2, r.y + (r.h - kLineBoxEm * size) / 2, size);
}

}  // namespace pellmora::toolkit
