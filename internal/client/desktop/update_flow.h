// The update side of the window: failure texts, the download page, the dialog's layout, the
// progress rule and the wrapping of release notes.
//
// The pure functions are thread-safe; ProgressGate belongs to the one download thread that
// reports progress; drawing stays on the loop thread.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_UPDATE_FLOW_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_UPDATE_FLOW_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/client/desktop/theme.h"
#include "internal/client/desktop/toolkit_text.h"

// The update service and its website, settings of the build.
#ifndef PELLMORA_UPDATE_URL
#define PELLMORA_UPDATE_URL "https://update.corvyn.invalid"
#endif
#ifndef PELLMORA_UPDATE_SITE
#define PELLMORA_UPDATE_SITE "https://www.corvyn.invalid"
#endif

namespace pellmora::desktop {

// The version this client reports to the update service.
inline constexpr std::string_view kClientVersion = "0.8.1";

// The player's text for a failed download, installation or restart.
std::string UpdateFailure(const base::Error& err);

// The release's page when it names one, else the website's download page.
std::string UpdatePage(const std::string& release_page);

// Rectangles of the update dialog for a logical window of w x h.
struct UpdateLayout {
  Rect panel, notes, first, second, third, progress;
};
UpdateLayout UpdateLayoutFor(double w, double h);

// Passes on a download's progress only when its whole percentage changes. Calls with a total of
// 0 or less are ignored; the first call with a positive total always passes.
class ProgressGate {
 public:
  bool Pass(int64_t done, int64_t total);

 private:
  std::optional<int64_t> last_;
};

// The advance width of a text at a size.
using TextWidth = std::function<double(const std::string& text, double size)>;

// Breaks text into lines no wider than width at size: "\r\n" and "\n" end lines, an empty piece
// gives an empty line, each piece is cleaned to its visible characters, and a line holds the
// longest prefix that fits but at least one character.
std::vector<std::string> WrapLines(std::string_view text, double width, double size,
                                   const TextWidth& measure);

// The lines of WrapLines kept to at most n: when cut, the last kept line ends in "…", shortened
// by ellipsis (text, width, size) to the width.
std::vector<std::string> WrappedLines(
    std::string_view text, int n, double width, double size, const TextWidth& measure,
    const std::function<std::string(std::string_view, double, double)>& ellipsis);

// Draws WrappedLines into r, line i at r.y + i * size * 1.6.
void Wrapped(Painter& p, std::string_view text, Color color, int n, const Rect& r, double size);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_UPDATE_FLOW_H_
