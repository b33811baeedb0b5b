// gfxdemo: the toolkit's fixed scene in a real window, for the window tests.
//
// Publishes on standard output, one line each: "sigterm handler default|installed" (after the
// first frame), "frame N" for every frame, "close requested", "minimised", "restored",
// "clipboard set", "signal N", and "frames N" on exit. Reads commands on standard input:
// "burst N" (N frame requests from the reading thread), "minimise", "restore".
// Escape ends it; Enter copies a text to the clipboard; the close button is only reported.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "internal/client/desktop/assets/font.h"
#include "internal/gfx/window.h"
#include "testing/gfxdemo/scene.h"

namespace pellmora::gfxdemo {
namespace {

constexpr std::string_view kClipboardText = "Pellmora 剪贴板";

class Demo : public gfx::FrameHandler {
 public:
  Demo(gfx::Window& window, toolkit::FaceCache& faces) : window_(window), faces_(faces) {}

  gfx::Size Layout(int w, int h) override { return {std::max(w, 640), std::max(h, 580)}; }

  base::Error Update(const gfx::Input& in) override {
    frames_++;
    std::printf("frame %ld\n", frames_);
    if (frames_ == 1) {
      struct sigaction sa {};
      sigaction(SIGTERM, nullptr, &sa);
      std::printf("sigterm handler %s\n", sa.sa_handler == SIG_DFL ? "default" : "installed");
    }
    if (in.close_requested) std::printf("close requested\n");
    if (in.visible != visible_) {
      visible_ = in.visible;
      std::printf("%s\n", visible_ ? "restored" : "minimised");
    }
    if (minimise_.exchange(false)) window_.Minimize();
    if (restore_.exchange(false)) window_.Restore();
    if (in.enter) {
      base::Error err = window_.SetClipboardText(kClipboardText);
      std::printf("%s\n", err ? err.Message().c_str() : "clipboard set");
    }
    std::fflush(stdout);
    pointer_.x = in.pointer_x;
    pointer_.y = in.pointer_y;
    if (in.left_pressed) press_ = kLive.Contains(in.pointer_x, in.pointer_y) ? kLiveId : "";
    pointer_.down = in.left_held;
    window_.SetCursor(kLive.Contains(in.pointer_x, in.pointer_y) ? gfx::Cursor::kHand
                                                                 : gfx::Cursor::kArrow);
    if (in.escape) return gfx::ErrTermination;
    return {};
  }

  void Draw(gfx::Canvas& canvas) override {
    toolkit::Painter p{canvas, faces_};
    toolkit::Frame f(p, pointer_, kFocusedId, press_);
    DrawScene(f);
  }

  long frames() const { return frames_; }
  std::atomic<bool> minimise_{false}, restore_{false};

 private:
  gfx::Window& window_;
  toolkit::FaceCache& faces_;
  toolkit::Pointer pointer_;
  std::string_view press_;
  bool visible_ = true;
  long frames_ = 0;
};

int Main() {
  // SIGTERM and SIGINT are the program's: a thread reports them and the window goes on.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto font = gfx::Font::Load(assets::NotoSansSC());
  if (!font.ok()) {
    std::fprintf(stderr, "gfxdemo: %s\n", font.error().Message().c_str());
    return 1;
  }
  toolkit::FaceCache faces(**font);
  gfx::Window window;
  Demo demo(window, faces);

  std::thread([&window, signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) return;
      std::printf("signal %d\n", sig);
      std::fflush(stdout);
      window.RequestFrame();
    }
  }).detach();
  std::thread([&window, &demo] {
    std::string cmd;
    while (std::cin >> cmd) {
      if (cmd == "burst") {
        int n = 0;
        std::cin >> n;
        for (int i = 0; i < n; i++) window.RequestFrame();
      } else if (cmd == "minimise") {
        demo.minimise_ = true;
        window.RequestFrame();
      } else if (cmd == "restore") {
        demo.restore_ = true;
        window.RequestFrame();
      }
    }
  }).detach();

  gfx::WindowOptions options;
  options.title = "gfxdemo";
  base::Error err = window.Run(demo, options);
  std::printf("frames %ld\n", demo.frames());
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "gfxdemo: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace pellmora::gfxdemo

int main() { return pellmora::gfxdemo::Main(); }
