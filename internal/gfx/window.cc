/*
 * Runs one SDL window: a first frame, then one more for each batch of events that calls for it,
 * drawn on the CPU with cairo. Run sets up SDL, owns the Loop that holds the state of that run,
 * and waits for events; Take folds them into the input, and Frame passes the input to the handler,
 * lets it draw and uploads the picture. RequestFrame wakes the loop with an event of its own,
 * guarded by mu_ and running_. The cursor, window and clipboard calls go through loop_, which is
 * set only while the loop runs.
 */
#include "internal/gfx/window.h"

#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pellmora::gfx {
#if defined(__linux__)
namespace internal {
// Replaces the window library's X error handling, which ends the process (x11_errors.cc).
void KeepWindowOnXErrors();
}  // namespace internal
#endif

// A handler's Update returns this to close the window normally; Run turns it into an empty error.
const base::Error ErrTermination = base::NewError("regular termination");

// SDL state of one Run.
struct Window::Loop {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  cairo_surface_t* surface = nullptr;
  int pixel_width = 0, pixel_height = 0;
  SDL_Cursor* arrow = nullptr;
  SDL_Cursor* hand = nullptr;
  // Collects events between frames. Held button, focus and visibility carry over; EndFrame clears
  // the rest of the flags that Take sets.
  Input input;
  // Last pointer position in window points, as SDL reports it. It is kept apart from input because
  // Frame rescales it to the handler's logical size, which can change without a pointer event.
  double pointer_points_x = 0, pointer_points_y = 0;

  // Run can stop at any step of the setup, so each handle may still be null. The texture goes
  // before its renderer, and the renderer before its window.
  ~Loop() {
    if (surface) cairo_surface_destroy(surface);
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (arrow) SDL_FreeCursor(arrow);
    if (hand) SDL_FreeCursor(hand);
    if (window) SDL_DestroyWindow(window);
  }

  // Makes the picture and its texture match the size; false when SDL refuses.
  bool Resize(int w, int h) {
    if (w == pixel_width && h == pixel_height && texture) return true;
    if (surface) cairo_surface_destroy(surface);
    if (texture) SDL_DestroyTexture(texture);
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // This format has the same memory layout as cairo's ARGB32, so Frame can upload the rows
    // without converting them.
    texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    pixel_width = w;
    pixel_height = h;
    // Cairo reports a failed surface through its status, not through a null pointer.
    return texture != nullptr && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  }

  // Folds one event into the input; true when it is input that deserves a frame.
  bool Take(const SDL_Event& ev) {
    switch (ev.type) {
      case SDL_QUIT:
        input.close_requested = true;
        return true;
      case SDL_KEYDOWN:
        // Auto-repeat sets no flag, so holding Enter gives one press, though each repeat still
        // causes a frame.
        if (!ev.key.repeat) {
          switch (ev.key.keysym.sym) {
            case SDLK_ESCAPE:
              input.escape = true;
              break;
            case SDLK_TAB:
              input.tab = true;
              break;
            case SDLK_RETURN:
            case SDLK_KP_ENTER:
              input.enter = true;
              break;
            case SDLK_SPACE:
              input.space = true;
              break;
            default:
              break;
          }
        }
        return true;
      case SDL_KEYUP:
        return true;
      case SDL_MOUSEMOTION:
        pointer_points_x = ev.motion.x;
        pointer_points_y = ev.motion.y;
        return true;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        pointer_points_x = ev.button.x;
        pointer_points_y = ev.button.y;
        if (ev.button.button == SDL_BUTTON_LEFT) {
          bool down = ev.type == SDL_MOUSEBUTTONDOWN;
          // Press and release are kept apart from the held state so that a quick click is not
          // lost: if both arrive before one frame, left_pressed and left_released are true while
          // left_held is already false.
          input.left_held = down;
          (down ? input.left_pressed : input.left_released) = true;
        }
        return true;
      case SDL_MOUSEWHEEL:
        return true;
      case SDL_WINDOWEVENT:
        switch (ev.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            input.close_requested = true;
            break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            input.focused = true;
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            input.focused = false;
            break;
          case SDL_WINDOWEVENT_MINIMIZED:
            input.visible = false;
            break;
          case SDL_WINDOWEVENT_RESTORED:
          case SDL_WINDOWEVENT_MAXIMIZED:
          case SDL_WINDOWEVENT_SHOWN:
            input.visible = true;
            break;
          case SDL_WINDOWEVENT_HIDDEN:
            input.visible = false;
            break;
          default:
            break;
        }
        return true;
      default:
        return false;
    }
  }

  // Clears the flags that cover one frame only.
  void EndFrame() {
    input.escape = input.tab = input.enter = input.space = false;
    input.left_pressed = input.left_released = false;
    input.close_requested = false;
  }
};

Window::Window() = default;

Window::~Window() = default;

void Window::RequestFrame() {
  // Requests made before the next frame share one wake event: the first sets the flag, the others
  // return here.
  if (frame_pending_.exchange(true)) return;
  std::lock_guard lock(mu_);
  // Without a running loop nothing needs waking, since Run starts with a frame anyway. The lock is
  // held through the push, so Run cannot get to SDL_Quit in between.
  if (!running_) return;
  SDL_Event ev{};
  ev.type = wake_event_;
  SDL_PushEvent(&ev);
}

void Window::SetCursor(Cursor cursor) {
  // loop_ is read without mu_, so this and the window calls below belong on the thread that is in
  // Run, such as in a handler's callback.
  if (!loop_) return;
  SDL_SetCursor(cursor == Cursor::kHand ? loop_->hand : loop_->arrow);
}

void Window::Minimize() {
  if (loop_) SDL_MinimizeWindow(loop_->window);
}

void Window::Restore() {
  if (loop_) SDL_RestoreWindow(loop_->window);
}

base::Error Window::SetClipboardText(std::string_view text) {
  if (!loop_) return base::Errorf("set clipboard: no window");
  // A string_view need not end in a null byte, which SDL expects, hence the copy. Text with a null
  // byte inside is cut there.
  if (SDL_SetClipboardText(std::string(text).c_str()) != 0) {
    return base::Errorf("set clipboard: %s", SDL_GetError());
  }
  return {};
}

base::Error Window::Run(FrameHandler& handler, const WindowOptions& options) {
  // Signals belong to the program; a closed last window is a close request, not a quit.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // SDL reads these hints while it starts video or creates the window and renderer, so they come
  // before SDL_Init.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Only the display servers that answered: the library's fallbacks show nothing.
  if (!options.video_drivers.empty())
    SDL_SetHint(SDL_HINT_VIDEODRIVER, options.video_drivers.c_str());
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return base::Errorf("open window: %s", SDL_GetError());
#if defined(__linux__)
  // The driver in use is known only after SDL_Init has picked one.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver != nullptr && std::string_view(driver) == "x11") internal::KeepWindowOnXErrors();
#endif
  KeepFrameMemory();

  auto owned = std::make_unique<Loop>();
  Loop& loop = *owned;
  // The lambda gives every failure after SDL_Init one way out: each return in it leads to the
  // teardown below.
  base::Error result = [&]() -> base::Error {
    loop.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                   SDL_WINDOWPOS_UNDEFINED, options.width, options.height,
                                   SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!loop.window) return base::Errorf("open window: %s", SDL_GetError());
    SDL_SetWindowMinimumSize(loop.window, options.min_width, options.min_height);
    // The buffer must hold every pixel SDL will read: a 16x16 icon needs at least 1024 bytes. The
    // surface only borrows those bytes, and SDL keeps its own copy as the icon.
    if (options.icon && options.icon->width > 0 &&
        options.icon->rgba.size() >=
            static_cast<size_t>(options.icon->width) * options.icon->height * 4) {
      SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
          const_cast<uint8_t*>(options.icon->rgba.data()), options.icon->width,
          options.icon->height, 32, options.icon->width * 4, SDL_PIXELFORMAT_RGBA32);
      if (icon) {
        SDL_SetWindowIcon(loop.window, icon);
        SDL_FreeSurface(icon);
      }
    }
    // Frames are drawn on the CPU, so on X11 a plain blit does the job without loading the GL
    // driver and its threads. macOS needs the accelerated renderer for the Retina drawable.
#ifdef __APPLE__
    loop.renderer = SDL_CreateRenderer(loop.window, -1, 0);
#else
    loop.renderer = SDL_CreateRenderer(loop.window, -1, SDL_RENDERER_SOFTWARE);
#endif
    if (!loop.renderer) loop.renderer = SDL_CreateRenderer(loop.window, -1, 0);
    if (!loop.renderer) return base::Errorf("open window: %s", SDL_GetError());
    loop.arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    loop.hand = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    // Events report changes only, so the starting focus and visibility come from the window's
    // flags.
    uint32_t flags = SDL_GetWindowFlags(loop.window);
    loop.input.focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    loop.input.visible = (flags & SDL_WINDOW_MINIMIZED) == 0;
    {
      std::lock_guard lock(mu_);
      // Written under mu_ because RequestFrame reads it from other threads. If no event number is
      // left, running_ stays false and nothing is pushed.
      wake_event_ = SDL_RegisterEvents(1);
      if (wake_event_ == static_cast<uint32_t>(-1))
        return base::Errorf("open window: no events left");
      running_ = true;
    }
    loop_ = &loop;

    bool want_frame = true;
    for (;;) {
      if (want_frame) {
        want_frame = false;
        // Cleared before the frame, not after: a RequestFrame made during Update or Draw then
        // pushes a new wake event and gets its own frame.
        frame_pending_.store(false);
        base::Error err = Frame(handler, loop);
        if (err) return base::Is(err, ErrTermination) ? base::Error() : err;
      }
      SDL_Event ev;
      if (!SDL_WaitEvent(&ev)) return base::Errorf("wait for window events: %s", SDL_GetError());
      // Draining the queue first turns a burst into one frame: after five pointer moves, Update
      // runs once with the last position.
      do {
        if (ev.type == wake_event_) {
          want_frame = true;
        } else if (loop.Take(ev)) {
          want_frame = true;
        }
      } while (SDL_PollEvent(&ev));
    }
  }();

  {
    // The teardown order matters: requests are stopped first, then loop_ is cleared, then the
    // window's resources are freed while SDL is still up.
    std::lock_guard lock(mu_);
    running_ = false;
  }
  loop_ = nullptr;
  owned.reset();
  SDL_Quit();
  return result;
}

base::Error Window::Frame(FrameHandler& handler, Loop& loop) {
  int points_w = 0, points_h = 0;
  SDL_GetWindowSize(loop.window, &points_w, &points_h);
  Size logical = handler.Layout(points_w, points_h);
  if (logical.width <= 0 || logical.height <= 0) logical = Size{points_w, points_h};
  int out_w = 0, out_h = 0;
  SDL_GetRendererOutputSize(loop.renderer, &out_w, &out_h);
  // The smaller ratio makes the whole picture fit. Logical 800x600 on an output of 1600x1000 gives
  // min(2, 1.667), so the picture is 1333x1000 pixels.
  double scale = std::min(static_cast<double>(out_w) / logical.width,
                          static_cast<double>(out_h) / logical.height);
  // Written this way round to catch NaN from 0/0 as well as zero.
  if (!(scale > 0)) scale = 1;

  loop.input.shift = (SDL_GetModState() & KMOD_SHIFT) != 0;
  loop.input.pointer_x = points_w > 0 ? loop.pointer_points_x * logical.width / points_w : 0;
  loop.input.pointer_y = points_h > 0 ? loop.pointer_points_y * logical.height / points_h : 0;
  base::Error err = handler.Update(loop.input);
  // Update has seen the one-frame flags, so they are cleared even when it fails. An error skips
  // the drawing, and the previous picture stays up.
  loop.EndFrame();
  if (err) return err;

  // Rounding could give 0 for a tiny size, so each side is at least 1 pixel.
  int pw = std::max(1, static_cast<int>(std::lround(logical.width * scale)));
  int ph = std::max(1, static_cast<int>(std::lround(logical.height * scale)));
  if (!loop.Resize(pw, ph)) return base::Errorf("draw frame: %s", SDL_GetError());
  cairo_t* cr = cairo_create(loop.surface);
  cairo_scale(cr, scale, scale);
  Canvas canvas(cr, logical.width, logical.height, scale);
  canvas.Clear(Color{0, 0, 0, 255});
  handler.Draw(canvas);
  cairo_destroy(cr);
  // Cairo must finish pending drawing before its pixels are read directly.
  cairo_surface_flush(loop.surface);
  SDL_UpdateTexture(loop.texture, nullptr, cairo_image_surface_get_data(loop.surface),
                    cairo_image_surface_get_stride(loop.surface));
  SDL_SetRenderDrawColor(loop.renderer, 0, 0, 0, 255);
  // The picture sits at the top left and may be smaller than the output; clearing first leaves the
  // remainder black.
  SDL_RenderClear(loop.renderer);
  SDL_Rect dst{0, 0, pw, ph};
  SDL_RenderCopy(loop.renderer, loop.texture, nullptr, &dst);
  SDL_RenderPresent(loop.renderer);
  return {};
}

}  // namespace pellmora::gfx
