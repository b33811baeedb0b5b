// The native window and its frame loop.
//
// A Window owns one resizable desktop window and runs a FrameHandler in it on the calling thread
// (the main thread, as macOS requires). Frames are made only when input arrives or RequestFrame
// asks for one; between frames the loop sleeps in the event wait. Each frame calls
// FrameHandler::Layout, then FrameHandler::Update with the input gathered since the last frame,
// then FrameHandler::Draw. The close button and the last-window close are only reported
// (Input::close_requested); the handler decides.
// SIGINT and SIGTERM stay with the program: the window installs no signal handlers.
#ifndef PELLMORA_INTERNAL_GFX_WINDOW_H_
#define PELLMORA_INTERNAL_GFX_WINDOW_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gfx/canvas.h"
#include "internal/gfx/image.h"

namespace pellmora::gfx {

// Returned by FrameHandler::Update to end the loop without error.
extern const base::Error ErrTermination;

// What one frame sees. Pressed and released flags cover the time since the previous frame.
struct Input {
  bool escape = false, tab = false, enter = false, space = false;  // pressed (Enter: keypad too)
  bool shift = false;                                              // either Shift key held
  double pointer_x = 0, pointer_y = 0;                             // logical pixels
  bool left_held = false, left_pressed = false, left_released = false;
  bool focused = true;           // the window has keyboard focus (set from the window at start)
  bool close_requested = false;  // close button or last-window close since the previous frame
  bool visible = true;           // false while minimised
};

// Logical size of the picture.
struct Size {
  int width = 0, height = 0;
};

// The window's size in points when it opens, and the least it can be resized to, unless
// WindowOptions says otherwise.
inline constexpr Size kDefaultSize{780, 640};
inline constexpr Size kDefaultMinSize{640, 580};

// What a window runs: the program's side of every frame, called on the loop thread.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Given the window's size in points, the logical size of the picture to draw.
  virtual Size Layout(int outside_width, int outside_height) = 0;
  // One frame's logic. An error ends the loop; ErrTermination ends it without error.
  virtual base::Error Update(const Input& input) = 0;
  // Draws the frame on a cleared canvas of the logical size.
  virtual void Draw(Canvas& canvas) = 0;
};

struct WindowOptions {
  std::string title;
  const Image* icon = nullptr;  // the window icon (one image); none when null
  int width = kDefaultSize.width, height = kDefaultSize.height;
  int min_width = kDefaultMinSize.width, min_height = kDefaultMinSize.height;
  // The window library's video drivers to try, in order (ReachDisplay's answer); empty: the
  // library's own choice. The SDL_VIDEODRIVER environment variable still wins.
  std::string video_drivers;
};

enum class Cursor { kArrow, kHand };

class Window {
 public:
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Opens the window and runs handler until its Update returns an error. Returns the empty error
  // for ErrTermination, the Update error otherwise, or why the window could not open. Call from
  // the main thread, once.
  base::Error Run(FrameHandler& handler, const WindowOptions& options);

  // Asks for one more frame soon; requests made before that frame starts fold into it.
  // Thread-safe; harmless before Run and after it has returned.
  void RequestFrame();

  // The calls below are for the loop thread inside Update or Draw; outside Run they do nothing.
  void SetCursor(Cursor cursor);
  void Minimize();
  void Restore();
  // Puts text on the system clipboard; fails when the platform refuses.
  base::Error SetClipboardText(std::string_view text);

 private:
  struct Loop;
  base::Error Frame(FrameHandler& handler, Loop& loop);

  std::atomic<bool> frame_pending_{false};
  std::mutex mu_;
  bool running_ = false;     // guarded by mu_: SDL is up and wake_event_ valid
  uint32_t wake_event_ = 0;  // guarded by mu_
  Loop* loop_ = nullptr;     // loop thread only
};

}  // namespace pellmora::gfx

#endif  // PELLMORA_INTERNAL_GFX_WINDOW_H_
