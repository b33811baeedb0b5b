// Text and redraw costs of the desktop window's toolkit, offscreen: loading the built-in font and
// making the first face, measuring a Chinese label, ellipsizing a long text, and redrawing the
// gfxdemo scene at 1x and 2x. Each figure is printed with its target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/gfx/canvas.h"
#include "testing/gfxdemo/scene.h"

namespace pellmora {
namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50, p95;  // microseconds
};

Stats Time(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  us.reserve(runs);
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return Stats{us[us.size() / 2], us[us.size() * 95 / 100]};
}

void Print(const char* what, Stats s, double target_us) {
  bool met = s.p50 <= target_us;
  if (target_us >= 1000) {
    std::printf("%-44s p50 %8.3f ms  p95 %8.3f ms  target <= %.0f ms %s\n", what, s.p50 / 1000,
                s.p95 / 1000, target_us / 1000, met ? "met" : "MISSED");
  } else {
    std::printf("%-44s p50 %8.2f us  p95 %8.2f us  target <= %.0f us %s\n", what, s.p50, s.p95,
                target_us, met ? "met" : "MISSED");
  }
}

int Main() {
  const std::string label = "服务器已经准备好了朋友们现在可以加入世界";  // 20 characters
  std::string long_text;
  for (int i = 0; i < 300; i++) long_text += i % 3 ? "联" : "m";

  auto load = [] {
    auto font = gfx::Font::Load(assets::NotoSansSC());
    toolkit::FaceCache faces(**font);
    faces.Measure("开始", 16);
  };
  // The first load also pages the font in from the executable.
  Print("font load + first face, first time", Time(1, load), 50000);
  Print("font load + first face, again", Time(20, load), 50000);

  auto font = gfx::Font::Load(assets::NotoSansSC());
  if (!font.ok()) {
    std::fprintf(stderr, "desktop_text: %s\n", font.error().Message().c_str());
    return 1;
  }
  toolkit::FaceCache faces(**font);
  double sink = 0;
  Print("measure of a 20-character Chinese label",
        Time(2000, [&] { sink += faces.Measure(label, 14); }), 20);
  Print("ellipsis of 300 characters to 400 px",
        Time(500, [&] { sink += faces.Ellipsis(long_text, 400, 14).size(); }), 300);

  for (double scale : {1.0, 2.0}) {
    gfx::Surface surface(gfxdemo::kWidth, gfxdemo::kHeight, scale);
    toolkit::Painter p{surface.canvas(), faces};
    toolkit::Frame f(p, {}, gfxdemo::kFocusedId, {});
    gfxdemo::DrawScene(f);  // glyphs rendered once, as after the window's first frame
    std::string what = "gfxdemo redraw offscreen at " + std::to_string(int(scale)) + "x";
    Print(what.c_str(), Time(200, [&] { gfxdemo::DrawScene(f); }), scale == 1 ? 3000 : 10000);
  }
  return sink < 0;
}

}  // namespace
}  // namespace pellmora

int main() { return pellmora::Main(); }
