// Costs of the window's dialogs, offscreen: wrapping 2 KiB of Chinese release notes, and whole
// frames of the page under the update dialog (with those notes) and under the login dialog, at 1x
// and 2x. Each figure is printed with its target (a frame: the page's own frame targets).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/brand/brand.h"
#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/page.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/update_flow.h"
#include "internal/gfx/canvas.h"

namespace pellmora {
namespace {

using Clock = std::chrono::steady_clock;

// The median and the 95th percentile of fn's run time, in microseconds.
std::pair<double, double> Percentiles(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

// Prints both figures; the target applies to the 95th percentile, as for the page's frames.
void Print(const std::string& what, std::pair<double, double> us, double target_ms) {
  std::printf("%-44s p50 %7.3f ms  p95 %7.3f ms  target p95 <= %.0f ms %s\n", what.c_str(),
              us.first / 1000, us.second / 1000, target_ms,
              us.second <= target_ms * 1000 ? "met" : "MISSED");
}

int Main() {
  auto font = gfx::Font::Load(assets::NotoSansSC());
  if (!font.ok()) {
    std::fprintf(stderr, "desktop_dialogs: %s\n", font.error().Message().c_str());
    return 1;
  }
  toolkit::FaceCache faces(**font);
  std::string notes;
  while (notes.size() < 2048) notes += "修复了联机时偶尔断开连接的问题，并改进了稳定性。";
  auto measure = [&](const std::string& s, double size) { return faces.Measure(s, size); };
  size_t sink = 0;
  Print("wrapLines of 2 KiB of Chinese, 436 px at 13",
        Percentiles(200, [&] { sink += desktop::WrapLines(notes, 436, 13, measure).size(); }), 2);
  // The faces keep what they shaped, so the runs above measure known texts; fresh faces each
  // time show the first wrap of new notes (the face's own set-up included).
  std::vector<std::unique_ptr<toolkit::FaceCache>> fresh;
  for (int i = 0; i < 100; i++) fresh.push_back(std::make_unique<toolkit::FaceCache>(**font));
  size_t next = 0;
  Print("wrapLines of 2 KiB of Chinese, fresh faces",
        Percentiles(100,
                    [&] {
                      toolkit::FaceCache& f = *fresh[next++];
                      auto m = [&](const std::string& t, double size) {
                        return f.Measure(t, size);
                      };
                      sink += desktop::WrapLines(notes, 436, 13, m).size();
                    }),
        2);

  // Frames of the whole page with a dialog over it, as the window draws them.
  auto logo = brand::Icon(128);
  if (!logo.ok()) {
    std::fprintf(stderr, "desktop_dialogs: %s\n", logo.error().Message().c_str());
    return 1;
  }
  gfx::KeepFrameMemory();  // as the window does
  const struct {
    const char* name;
    std::function<void(desktop::Ui&)> setup;
  } dialogs[] = {
      {"update dialog, 2 KiB of notes",
       [&](desktop::Ui& g) {
         g.state.account.logged_in = true;
         g.update = desktop::UpdateFlow{.phase = desktop::UpdatePhase::kAvailable};
         g.update->info.version = "0.9.0";
         g.update->info.notes = notes;
       }},
      {"login dialog, waiting",
       [](desktop::Ui& g) {
         g.login.emplace();
         g.login->phase = desktop::LoginPhase::kWaiting;
         g.login->opened = true;
         g.login->device.user_code = "ABCD-EFGH";
       }},
  };
  for (const auto& d : dialogs) {
    for (double scale : {1.0, 2.0}) {
      desktop::Ui g(base::Context::Background(), std::make_shared<desktop::FakeController>());
      g.configuration_loaded = true;
      d.setup(g);
      desktop::Page page(g, **font, *logo);
      gfx::Surface surface(g.width, g.height, scale);
      page.Draw(surface.canvas());  // faces made once, as in the window
      Print(std::string("frame: ") + d.name + " at " + std::to_string(int(scale)) + "x",
            Percentiles(100, [&] { page.Draw(surface.canvas()); }), scale == 1 ? 5 : 15);
    }
  }
  return sink == 0;
}

}  // namespace
}  // namespace pellmora

int main() { return pellmora::Main(); }
