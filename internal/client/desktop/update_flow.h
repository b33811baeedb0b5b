// The update side of the window: failure texts, the download page, the dialog's layout, the
// progress rule and the wrapping of release notes.
//
// The pure functions are thread-safe; ProgressGate belongs to the one download thread that
// reports progress; drawing stays on the loop thread.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_UPDATE_FLOW_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_UPDATE_FLOW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/toolkit/theme.h"
#include "internal/client/update/update.h"

namespace pellmora::desktop {

// The player's text for a failed download, installation or restart.
std::string UpdateFailure(const base::Error& err);

// The release's page when it names one, else the download page of the build's update website.
std::string UpdatePage(const std::string& release_page);

// Rectangles of the update dialog for a logical window of w x h.
struct UpdateLayout {
  toolkit::Rect panel, notes, first, second, third, progress;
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
// longest prefix that fits but at least one character. Stops after max_lines lines.
std::vector<std::string> WrapLines(std::string_view text, double width, double size,
                                   const TextWidth& measure, size_t max_lines = SIZE_MAX);

// The lines of WrapLines kept to at most n: when cut, the last kept line ends in "…", shortened
// by ellipsis (text, width, size) to the width.
std::vector<std::string> WrappedLines(
    std::string_view text, int n, double width, double size, const TextWidth& measure,
    const std::function<std::string(std::string_view, double, double)>& ellipsis);

// Where the update dialog stands.
enum class UpdatePhase {
  kAvailable,    // announced; the dialog offers the update
  kDownloading,  // installing, with progress
  kRestarting,   // installed; the window closes for the new client
  kError,        // the install or restart failed; the dialog offers a retry
};

// A newer release known to the window; kept until the window closes.
struct UpdateFlow {
  update::Info info;
  bool required = false;
  UpdatePhase phase = UpdatePhase::kAvailable;
  int64_t done = 0, total = 0;
  std::string message;     // shown in kError
  bool dismissed = false;  // an optional dialog was put away
};

using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// The replaceable calls of the update flow. Each may run on a task thread.
struct UpdateHooks {
  std::function<base::Result<update::Info>(const base::Context&)> check_for_update;
  std::function<base::Error(const base::Context&, const ProgressFunc&, const update::Info&)>
      apply_update;
  std::function<base::Error()> relaunch;
  std::function<bool()> self_update_supported;
};

// Check against base_url with this client's version and this build's system and architecture,
// Apply, RelaunchSelf and CanApply.
UpdateHooks UpdateHooksFor(std::string base_url);
// UpdateHooksFor the build's update service.
UpdateHooks DefaultUpdateHooks();

// The task "update check": the release to announce when it is newer than this client. A failure
// is written to log unless ctx has ended; nothing is shown.
std::optional<update::Info> CheckUpdate(const base::Context& ctx, const UpdateHooks& hooks,
                                        const std::function<void(const std::string&)>& log);

// The task "update": installs info, passing each new whole percentage to progress, then restarts
// the client. Returns the failure to show, or nothing when the restart began.
base::Error RunUpdate(const base::Context& ctx, const UpdateHooks& hooks, const update::Info& info,
                      const ProgressFunc& progress);

// What the flow reads of the window.
struct UpdateView {
  bool closing = false;
  bool running = false;  // a session runs
  bool busy = false;     // a start, stop or logout is under way
};

// Whether the update dialog is shown.
bool UpdateModal(const std::optional<UpdateFlow>& u, const UpdateView& v);
// The footer's notice; empty without an update or while the dialog shows.
std::string UpdateNotice(const std::optional<UpdateFlow>& u, const UpdateView& v);

// "update": makes the flow for info unless one exists. True when the dialog now shows, so the
// caller gives "update-now" the focus.
bool ApplyUpdateFound(std::optional<UpdateFlow>* u, const update::Info& info, const UpdateView& v);
// "update-progress": true when taken (only while downloading).
bool ApplyUpdateProgress(UpdateFlow* u, int64_t done, int64_t total);
// "update-done": the new phase (kError: focus "update-retry"; kRestarting: the caller begins the
// close), or nothing when ignored.
std::optional<UpdatePhase> ApplyUpdateDone(UpdateFlow* u, const base::Error& err);

enum class UpdateStart { kNothing, kDownload, kOpenPage };
// The update button: kDownload after moving to kDownloading (the caller starts RunUpdate on a
// copy of info), kOpenPage when this build cannot install it (an optional dialog is then put
// away; the caller opens UpdatePage), kNothing when not now.
UpdateStart PrepareUpdate(std::optional<UpdateFlow>* u, const UpdateView& v, bool self_supported);
// "update-later" and Escape: true when an optional dialog was put away.
bool DismissUpdate(std::optional<UpdateFlow>* u);
// The footer notice: true when the dialog was brought back (focus "update-now").
bool ReopenUpdate(std::optional<UpdateFlow>* u, bool running);

// One button of the dialog; slot 0, 1 or 2 is the first, second or third button rectangle.
struct UpdateButton {
  std::string id;  // "update-now", "update-retry", "update-page", "update-exit", "update-later"
  int slot = 0;
  std::string label;
  bool primary = false;
  double text_size = toolkit::kTextEmphasis;
  friend bool operator==(const UpdateButton&, const UpdateButton&) = default;
};
std::vector<UpdateButton> UpdateButtons(const UpdateFlow& u, bool self_supported);
toolkit::Rect UpdateButtonRect(const UpdateLayout& l, int slot);

// The dialog's content on a dialog frame the caller has drawn on l.panel: draws it (paint pass)
// and returns the id of the button clicked in this frame (input pass), else empty.
std::string DrawUpdate(toolkit::Frame& f, const UpdateFlow& u, const UpdateLayout& l,
                       bool self_supported);

// The notice's rectangle in the footer, left of the site link.
toolkit::Rect UpdateNoticeRect(double text_width, const toolkit::Rect& site,
                               const toolkit::Rect& footer);
// Draws the notice; highlighted when active (not running and pointed at or focused).
void DrawUpdateNotice(toolkit::Painter& p, const std::string& notice, const toolkit::Rect& site,
                      const toolkit::Rect& footer, bool active);

// Draws WrappedLines into r, line i at r.y + i * size * 1.6.
void Wrapped(toolkit::Painter& p, std::string_view text, toolkit::Color color, int n,
             const toolkit::Rect& r, double size);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_UPDATE_FLOW_H_
