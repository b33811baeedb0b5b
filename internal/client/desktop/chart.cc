// The traffic chart card.
#include <algorithm>

#include "internal/client/desktop/page.h"
#include "internal/client/desktop/toolkit/shapes.h"
#include "internal/client/desktop/toolkit/theme.h"

namespace pellmora::desktop {

using toolkit::Box;
using toolkit::Color;
using toolkit::Dashed;
using toolkit::Dot;
using toolkit::FormatBytes;
using toolkit::kCardInset;
using toolkit::kInk;
using toolkit::kLine;
using toolkit::kMuted;
using toolkit::kNeutralSoft;
using toolkit::kSeriesIn;
using toolkit::kSeriesOut;
using toolkit::kSurface;
using toolkit::kTextBody;
using toolkit::kTextCaption;
using toolkit::kTextLabel;
using toolkit::kTextSmall;
using toolkit::kTextTiny;
using toolkit::Painter;
using toolkit::Rect;
using toolkit::Stroke;

namespace {

// The area under a series, fading from the top of the plot to its bottom.
void FillUnder(gfx::Canvas& c, const std::vector<ChartPoint>& pts, Color colour,
               const PlotArea& a) {
  // A single point has no width to fill.
  if (pts.size() < 2) return;
  const double bottom = a.top + a.ph;
  std::vector<gfx::Vertex> v;
  for (const ChartPoint& pt : pts) {
    // Opacity follows the height above the baseline: a point at the top of the plot gets 0.16 +
    // 0.02 = 0.18, one at half height 0.10 and one on the baseline 0.02.
    const double alpha = 0.16 * (bottom - pt.y) / a.ph + 0.02;
    Color top = colour;
    top.a = static_cast<uint8_t>(std::clamp(alpha, 0.0, 1.0) * 255 + 0.5);
    Color low = colour;
    low.a = static_cast<uint8_t>(0.02 * 255 + 0.5);
    v.push_back({pt.x, pt.y, top});
    v.push_back({pt.x, bottom, low});
  }
  std::vector<uint16_t> idx;
  for (size_t i = 1; i < pts.size(); ++i) {
    // Point i owns vertex 2i on the line and 2i + 1 on the baseline. For i = 1, k is 2, and the
    // strip between points 0 and 1 becomes the triangles 0, 1, 2 and 1, 2, 3. Indices are 16 bits
    // wide, which covers 32768 points.
    const uint16_t k = static_cast<uint16_t>(2 * i);
    idx.insert(idx.end(),
               {uint16_t(k - 2), uint16_t(k - 1), k, uint16_t(k - 1), k, uint16_t(k + 1)});
  }
  c.Triangles(v, idx);
}

void StrokeSeries(gfx::Canvas& c, const std::vector<ChartPoint>& pts, Color colour) {
  if (pts.empty()) return;
  // The segments join into runs: an opaque line with round ends covers the same pixels as its
  // segments stroked one by one with round ends, and strokes far faster.
  bool any = false;
  const ChartPoint* end = nullptr;  // where the current run ends
  for (size_t i = 1; i < pts.size(); ++i) {
    const double dx = pts[i].x - pts[i - 1].x, dy = pts[i].y - pts[i - 1].y;
    if (std::abs(dx) + std::abs(dy) < 0.01) continue;
    // A skipped segment leaves end behind, so the next one drawn opens a new run at its own first
    // point. If points 1 and 2 of four coincide, the runs are 0–1 and 2–3.
    if (end != &pts[i - 1]) c.MoveTo(pts[i - 1].x, pts[i - 1].y);
    c.LineTo(pts[i].x, pts[i].y);
    end = &pts[i];
    any = true;
  }
  // When all points coincide there is no path to stroke, and the dot below alone marks the value.
  if (any) c.Stroke(colour, 2);
  // The larger dot in the surface colour goes first and leaves a ring 1.5 wide around the coloured
  // one, which sets it off from the line.
  Dot(c, kSurface, {pts.back().x, pts.back().y}, 4.5);
  Dot(c, colour, {pts.back().x, pts.back().y}, 3);
}

}  // namespace

std::string Model::TotalsText() const {
  // The byte counts read zero until a running session has a start time other than the zero Time.
  // The node, plan and ports below depend on a public address instead, so they can appear beside
  // zero totals.
  const bool started = state.running && state.started_at && *state.started_at != Time{};
  const double in = started ? static_cast<double>(state.stats.bytes_in) : 0;
  const double out = started ? static_cast<double>(state.stats.bytes_out) : 0;
  std::string s = "累计 ↓ " + FormatBytes(in) + "  ↑ " + FormatBytes(out);
  if (state.running && !state.public_ip.empty()) {
    s += " · 节点 " + (state.node.empty() ? std::string("中转") : state.node) + " " +
         state.public_ip;
    const std::string plan = PlanLabel(state.plan, state.rate_kbps);
    if (!plan.empty()) s += " · " + plan;
    const std::vector<uint16_t> active = ActivePorts(state);
    if (!active.empty() && Forwarding()) {
      s += " · 端口 ";
      for (size_t i = 0; i < active.size(); ++i) {
        if (i > 0) s += "/";
        s += std::to_string(active[i]);
      }
    }
  }
  return s;
}

// The two current rates read zero unless traffic is being forwarded, while the curves come from
// the history whatever the state.
void DrawChart(Painter& p, const Ui& ui, const Rect& r) {
  p.faces.Label(p.canvas, "实时流量", kInk, r.x + kCardInset, r.y + 14, kTextLabel);
  const bool fwd = ui.Forwarding();
  const double rates[2] = {fwd ? ui.rate_out : 0, fwd ? ui.rate_in : 0};
  const char* const labels[2] = {"↑ 发送", "↓ 接收"};
  const Color colours[2] = {kSeriesOut, kSeriesIn};
  double d = r.x + r.w - kCardInset;
  // Laid out from the right edge leftwards: value, label, dot, then a gap before the next group.
  // The sending rate is placed first and so ends up rightmost.
  for (int i = 0; i < 2; ++i) {
    const std::string value = FormatBytes(rates[i]) + "/s";
    const double vw = p.faces.Measure(value, kTextBody);
    p.faces.Label(p.canvas, value, kInk, d - vw, r.y + 15, kTextBody);
    d -= vw + 6 + p.faces.Measure(labels[i], kTextSmall);
    p.faces.Label(p.canvas, labels[i], kMuted, d, r.y + 16, kTextSmall);
    d -= 12;
    Dot(p.canvas, colours[i], {d + 3, r.y + 25}, 4);
    d -= 18;
  }
  const PlotArea a{r.x + kCardInset, r.y + 46, r.w - 2 * kCardInset, r.h - 80};
  double peak = 0;
  for (const RateSample& s : ui.history) peak = std::max({peak, s.in, s.out});
  // Both directions share one scale, taken from the higher peak plus a tenth of headroom: a peak
  // of 100 hands 110 to NiceCeil.
  const double scale = NiceCeil(peak * 1.1);
  Dashed(p.canvas, kLine, a.px, a.top, a.px + a.pw);
  Dashed(p.canvas, kLine, a.px, a.top + a.ph / 2, a.px + a.pw);
  Stroke(p.canvas, kLine, {a.px, a.top + a.ph}, {a.px + a.pw, a.top + a.ph}, 1);
  if (ui.history.size() >= 2) {
    p.faces.Label(p.canvas, FormatBytes(scale) + "/s", kMuted, a.px + 2, a.top + 3, kTextTiny);
    // The time axis never ends before the newest sample, even if ui.now is behind it.
    const Time end = std::max(ui.now, ui.history.back().at);
    const std::vector<ChartPoint> out = ChartPoints(ui.history, end, true, a, scale);
    const std::vector<ChartPoint> in = ChartPoints(ui.history, end, false, a, scale);
    // Both areas are filled before either line is stroked, so no fill tints the other series'
    // line.
    FillUnder(p.canvas, out, kSeriesOut, a);
    FillUnder(p.canvas, in, kSeriesIn, a);
    StrokeSeries(p.canvas, out, kSeriesOut);
    StrokeSeries(p.canvas, in, kSeriesIn);
  } else {
    const std::string text = ui.state.running ? "进入房间后显示" : "开始转发后显示";
    // A capsule in the plot's middle.
    const double bw = p.faces.Measure(text, kTextSmall) + 28;
    const Rect box{a.px + (a.pw - bw) / 2, a.top + a.ph / 2 - 13, bw, 26};
    Box(p.canvas, kNeutralSoft, std::nullopt, box, box.h / 2);
    p.faces.Centered(p.canvas, text, kMuted, box, kTextSmall);
  }
  p.faces.Label(p.canvas, p.faces.Ellipsis(ui.TotalsText(), a.pw, kTextCaption), kMuted, a.px,
                r.y + r.h - 26, kTextCaption);
}

}  // namespace pellmora::desktop
