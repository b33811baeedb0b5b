// Costs of the window's update dialog, offscreen: wrapping 2 KiB of Chinese release notes, and
// drawing the dialog with those notes at 1x and 2x. Each figure is printed with its target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/toolkit_text.h"
#include "internal/client/desktop/update_flow.h"
#include "internal/gfx/canvas.h"

namespace pellmora {
namespace {

using Clock = std::chrono::steady_clock;

double P50(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void Print(const std::string& what, double us, double target_ms) {
  std::printf("%-52s p50 %8.3f ms  target <= %.0f ms %s\n", what.c_str(), us / 1000, target_ms,
              us <= target_ms * 1000 ? "met" : "MISSED");
}

int Main() {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  if (!font.ok()) {
    std::fprintf(stderr, "desktop_dialogs: %s\n", font.error().Message().c_str());
    return 1;
  }
  desktop::FaceCache faces(**font);
  std::string notes;
  while (notes.size() < 2048) notes += "修复了联机时偶尔断开连接的问题，并改进了稳定性。";
  auto measure = [&](const std::string& s, double size) { return faces.Measure(s, size); };
  size_t sink = 0;
  Print("wrapLines of 2 KiB of Chinese, 436 px at 13",
        P50(200, [&] { sink += desktop::WrapLines(notes, 436, 13, measure).size(); }), 2);

  desktop::UpdateFlow u;
  u.info.version = "0.9.0";
  u.info.notes = notes;
  u.phase = "available";
  for (double scale : {1.0, 2.0}) {
    gfx::Surface surface(780, 640, scale);
    desktop::Painter p{surface.canvas(), faces, {}};
    const desktop::UpdateLayout l = desktop::UpdateLayoutFor(780, 640);
    auto frame = [&] {
      surface.canvas().Clear(desktop::kSurface);
      desktop::DrawUpdate(p, u, l, false);
    };
    frame();  // glyphs rendered once, as after the window's first frame
    Print("update dialog with 2 KiB of notes at " + std::to_string(int(scale)) + "x",
          P50(100, frame), scale == 1 ? 3 : 10);
  }
  return sink == 0;
}

}  // namespace
}  // namespace pellmora

int main() { return pellmora::Main(); }
