// Opening web addresses in the browser and copying text to the clipboard.
//
// SafeBrowserURL is pure and thread-safe. PlatformOpenBrowser is thread-safe and returns at once.
// PlatformCopy calls into the window and belongs to the loop thread.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_PLATFORM_GLUE_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_PLATFORM_GLUE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::gfx {
class Window;
}

namespace pellmora::desktop {

// "invalid browser URL": every refusal of SafeBrowserURL.
extern const base::Error ErrInvalidBrowserURL;

// The browser starter: "/usr/bin/open" on macOS, "/usr/bin/xdg-open" elsewhere.
extern const char kBrowserProgram[];

// Texts longer than this are not put on the clipboard.
inline constexpr size_t kClipboardMaxBytes = 64 * 1024;

// The address in normalised form (lower-case scheme) when it is an http or https URL with a host
// and holds no quote, back-quote, blank or control character; else ErrInvalidBrowserURL.
base::Result<std::string> SafeBrowserURL(std::string_view text);

// Starts kBrowserProgram with the checked address as its only argument. Not waited for: a
// detached thread reaps the program when it ends. Fails when the address is refused or the
// program cannot be started.
base::Error PlatformOpenBrowser(std::string_view address);

// Puts text on the clipboard: through the window on Linux (at once, in process), through
// "/usr/bin/pbcopy" with a 2 s limit on macOS. Refuses texts over kClipboardMaxBytes.
base::Error PlatformCopy(gfx::Window& window, std::string_view text);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_PLATFORM_GLUE_H_
