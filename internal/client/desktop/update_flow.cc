#include "internal/client/desktop/update_flow.h"

#include "internal/base/context.h"
#include "internal/base/utf8.h"
#include "internal/client/desktop/flow_text.h"
#include "internal/client/update/update.h"

namespace pellmora::desktop {

std::string UpdateFailure(const base::Error& err) {
  if (base::Is(err, update::ErrDownloadDigest) || base::Is(err, update::ErrDownloadSize)) {
    return "下载的更新包不完整或已损坏，请重试";
  }
  if (base::Is(err, base::ErrCanceled)) return "更新已取消";
  std::string text = err.Message();
  if (HasHanzi(text)) return text;
  return "更新失败，请稍后重试或从下载页安装";
}

std::string UpdatePage(const std::string& release_page) {
  if (!release_page.empty()) return release_page;
  return std::string(PELLMORA_UPDATE_SITE) + "/download";
}

UpdateLayout UpdateLayoutFor(double w, double h) {
  const double left = (w - 520) / 2, top = (h - 330) / 2;
  return UpdateLayout{
      .panel = {left, top, 520, 330},
      .notes = {left + 28, top + 96, 464, 140},
      .first = {left + 28, top + 260, 150, 44},
      .second = {left + 190, top + 260, 140, 44},
      .third = {left + 388, top + 260, 104, 44},
      .progress = {left + 28, top + 140, 464, 14},
  };
}

bool ProgressGate::Pass(int64_t done, int64_t total) {
  if (total <= 0) return false;
  // A ratio past 100 % or below 0 is still a percentage to compare, never a division fault.
  const int64_t percent = static_cast<int64_t>(static_cast<__int128>(done) * 100 / total);
  if (last_ && *last_ == percent) return false;
  last_ = percent;
  return true;
}

std::vector<std::string> WrapLines(std::string_view text, double width, double size,
                                   const TextWidth& measure) {
  std::string joined;
  joined.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = joined.find('\n', start);
    std::string_view piece = std::string_view(joined).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = VisibleText(piece);
    if (rest.empty()) lines.emplace_back();
    while (!rest.empty()) {
      std::vector<size_t> ends;
      for (size_t i = 0; i < rest.size();) {
        i += base::DecodeRune(rest, i).len;
        ends.push_back(i);
      }
      // Widths grow with the prefix, so the longest fitting prefix is found by bisection.
      size_t lo = 1, hi = ends.size();
      while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        if (measure(rest.substr(0, ends[mid - 1]), size) <= width) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      lines.push_back(rest.substr(0, ends[lo - 1]));
      rest.erase(0, ends[lo - 1]);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> WrappedLines(
    std::string_view text, int n, double width, double size, const TextWidth& measure,
    const std::function<std::string(std::string_view, double, double)>& ellipsis) {
  std::vector<std::string> lines = WrapLines(text, width, size, measure);
  if (n < 0) n = 0;
  if (lines.size() > static_cast<size_t>(n)) {
    lines.resize(n);
    if (n > 0) lines.back() = ellipsis(lines.back() + "…", width, size);
  }
  return lines;
}

void Wrapped(Painter& p, std::string_view text, Color color, int n, const Rect& r, double size) {
  auto measure = [&](const std::string& s, double sz) { return p.faces.Measure(s, sz); };
  auto ellipsis = [&](std::string_view s, double w, double sz) {
    return p.faces.Ellipsis(s, w, sz);
  };
  std::vector<std::string> lines = WrappedLines(text, n, r.w, size, measure, ellipsis);
  for (size_t i = 0; i < lines.size(); i++) {
    p.faces.Label(p.canvas, lines[i], color, r.x, r.y + static_cast<double>(i) * size * 1.6, size);
  }
}

}  // namespace pellmora::desktop
