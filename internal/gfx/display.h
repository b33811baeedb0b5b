// The display servers a window can open on, checked before the window library is asked.
//
// On Linux the window library would otherwise fall back to drivers that show nothing and take no
// input (the window then runs for ever where nobody can close it), or wait for ever on a display
// server that accepts the connection and never answers.
#ifndef PELLMORA_INTERNAL_GFX_DISPLAY_H_
#define PELLMORA_INTERNAL_GFX_DISPLAY_H_

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::gfx {

// Why no window can open on the display servers that the environment names; its text is the
// cause ("no display" when none is named). An alert on the same display cannot be shown either.
class DisplayError : public base::ErrorDetail {
 public:
  explicit DisplayError(std::string cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_; }

 private:
  std::string cause_;
};

// Asks the display servers that the environment names whether they answer, waiting at most limit
// and no longer than ctx lasts. On Linux: the X server of DISPLAY, then the Wayland compositor of
// WAYLAND_DISPLAY (each only when set); elsewhere nothing is asked. Returns the window library's
// video drivers to use (WindowOptions::video_drivers): the first server that answered ("x11" or
// "wayland"), or empty where nothing is asked. Fails with a DisplayError naming each server's
// failure, or with ctx's error when ctx ended first. A server that never answers is left to its
// own thread. Thread-safe.
base::Result<std::string> ReachDisplay(const base::Context& ctx, std::chrono::milliseconds limit);

}  // namespace pellmora::gfx

#endif  // PELLMORA_INTERNAL_GFX_DISPLAY_H_
