#include "internal/client/desktop/window.h"

#include <chrono>

#include "internal/client/brand/brand.h"
#include "internal/client/desktop/assets/font.h"
#include "internal/client/desktop/page.h"
#include "internal/client/desktop/platform_glue.h"
#include "internal/gfx/display.h"
#include "internal/gfx/window.h"

namespace pellmora::desktop {

namespace {

// How long a display server may take to answer before the window counts as unable to open.
constexpr std::chrono::seconds kDisplayAnswerLimit{3};

// What the window library runs: the window record inside the frame crash guards. Only C++
// exceptions are caught; a fault that kills the process cannot be.
class GuardedUi : public gfx::FrameHandler {
 public:
  GuardedUi(desktop::Ui& g, Page& page, gfx::Window& w) : g_(g), page_(page), w_(w) {}

  gfx::Size Layout(int outside_w, int outside_h) override {
    auto [w, h] = g_.Layout(outside_w, outside_h);
    return {w, h};
  }

  base::Error Update(const gfx::Input& in) override {
    if (!started_) {
      // Frame requests count only once the loop runs, so wake is handed over at the first frame.
      g_.shared()->results.SetWake([w = &w_] { w->RequestFrame(); });
    }
    started_ = true;
    base::Error err;
    try {
      err = g_.Update(in);
    } catch (...) {
      return PanicFailure("update", CurrentExceptionType());
    }
    if (!err) w_.SetCursor(g_.pointer_hand ? gfx::Cursor::kHand : gfx::Cursor::kArrow);
    return err;
  }

  void Draw(gfx::Canvas& canvas) override {
    try {
      page_.Draw(canvas);
    } catch (...) {
      g_.fatal_err = PanicFailure("draw", CurrentExceptionType());
      w_.RequestFrame();
    }
    if (g_.options.drawn) g_.options.drawn();
  }

  // Whether the loop ran a frame, so a failure before it is the window failing to open.
  bool started() const { return started_; }

 private:
  desktop::Ui& g_;
  Page& page_;
  gfx::Window& w_;
  bool started_ = false;
};

}  // namespace

base::Error RunWindow(const base::Context& ctx, const std::string& recovered,
                      ControllerFactory make_controller, Options options) {
  // Asked first, so a window that cannot open costs nothing else.
  base::Result<std::string> drivers = gfx::ReachDisplay(ctx, kDisplayAnswerLimit);
  if (!drivers.ok()) {
    // A signal while the display was being asked ends the start like a close.
    if (ctx.Done()) return {};
    return base::Errorf("无法打开客户端窗口：%w", drivers.error());
  }
  base::Result<std::unique_ptr<gfx::Font>> font = gfx::Font::Load(assets::NotoSansSC());
  if (!font.ok()) return base::Errorf("解析客户端字体：%w", font.error());
  base::Result<std::vector<gfx::Image>> icons = brand::WindowIcons();
  if (!icons.ok()) return base::Errorf("读取应用图标：%w", icons.error());
  base::Result<gfx::Image> logo = brand::Icon(128);
  if (!logo.ok()) return base::Errorf("读取应用标识：%w", logo.error());

  // Declared before the window record: it writes what is still queued when Run returns.
  PreferencesWriter prefs_writer;
  Ui ui(ctx, nullptr, options);
  ui.shell_flow = ShellFlow(LoadPreferences(PreferencesPath()), &prefs_writer);
  if (!recovered.empty()) ui.ShowToast("配置文件已损坏并已备份，请重新登录", kRecoveredToastTime);
  ui.SetController(make_controller(ui.context()));

  Page page(ui, **font, *logo);
  base::Error err = ui.RunWithCleanup([&]() -> base::Error {
    gfx::Window window;
    gfx::WindowOptions wo;
    wo.title = "Pellmora";
    wo.video_drivers = *drivers;
    // The library takes one window icon: the 256-pixel one of the set.
    for (const gfx::Image& img : *icons) {
      if (img.width == 256) wo.icon = &img;
    }
    // The window library reports the window visible before its loop starts, so the shell (the
    // Dock's minimise and restore) is installed here.
    ui.shell_flow.Install(
        std::make_unique<Dock>([&window] { window.Minimize(); }, [&window] { window.Restore(); }));
    // Released when the loop has ended, on every way out, before the window goes.
    struct ShellCloser {
      ShellFlow& flow;
      ~ShellCloser() { flow.Close(); }
    } shell_closer{ui.shell_flow};
    ui.DescribeShell();
    ui.open_browser = [](const std::string& url) { return PlatformOpenBrowser(url); };
    ui.copy_text = [&window](const std::string& text) { return PlatformCopy(window, text); };
    ui.StartTasks();
    GuardedUi guarded(ui, page, window);
    base::Error run_err = window.Run(guarded, wo);
    // Tasks may still deliver; the window is gone, so they must not ask it for frames.
    ui.shared()->results.SetWake(nullptr);
    ui.copy_text = nullptr;
    if (run_err && !guarded.started()) return base::Errorf("无法打开客户端窗口：%w", run_err);
    return run_err;
  });
  ui.shared()->cancel();
  return err;
}

}  // namespace pellmora::desktop
