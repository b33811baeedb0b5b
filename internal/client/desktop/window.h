// The desktop window of the client: the player's one window for hosting a world.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_WINDOW_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_WINDOW_H_

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {

// Runs the window until it closes, on the calling (main) thread. ctx ends on SIGINT or SIGTERM,
// which closes the window like a confirmed exit (also while the display is still being asked).
// Returns a start failure (font, icons, a display that is not named or does not answer within
// 3 s: "无法打开客户端窗口：…" wrapping a gfx::DisplayError), the failure the window ended with,
// or nothing after a regular close; always after the controller was closed (or its close timed out)
// and the background tasks ended (or their join limit passed).
base::Error Run(const base::Context& ctx, app::Config cfg);

// The client controller made from cfg for the window (an account is required), seen through the
// window's controller interface. ctx is the window context.
std::shared_ptr<Controller> NewAppController(const base::Context& ctx, app::Config cfg);

// Run around any controller, made by make_controller from the window context once the window's
// own start-up succeeded. recovered names a damaged configuration's backup (empty: none).
using ControllerFactory = std::function<std::shared_ptr<Controller>(const base::Context&)>;
base::Error RunWindow(const base::Context& ctx, const std::string& recovered,
                      ControllerFactory make_controller, Options options = {});

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_WINDOW_H_
