// The desktop around the window: the platform shell (hiding to the background, restoring,
// notifications), the notices sent for state changes while hidden, and when a hidden window
// counts as shown again.
//
// Shells are called on the window's loop thread only.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_SHELL_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_SHELL_H_

#include <functional>
#include <optional>
#include <string>

#include "internal/client/app/phase.h"
#include "internal/client/desktop/preferences.h"

namespace pellmora::desktop {

// The platform shell around the window.
class Shell {
 public:
  virtual ~Shell() = default;
  // Hides the window to the background.
  virtual void Background() = 0;
  // Releases the shell; called once after the window loop has ended.
  virtual void Close() = 0;
  // What a shell with a menu or tooltip shows: the status and the remembered close action.
  virtual void Describe(const std::string& status, CloseAction close_action) = 0;
  // Brings the window back.
  virtual void Foreground() = 0;
  // A desktop notification.
  virtual void Notify(const std::string& title, const std::string& body) = 0;
};

// Minimises and restores the window, like the macOS Dock. It has no tray or menu, so it shows no
// notification or description and sends no commands.
class Dock : public Shell {
 public:
  Dock(std::function<void()> minimize, std::function<void()> restore)
      : minimize_(std::move(minimize)), restore_(std::move(restore)) {}
  void Background() override { minimize_(); }
  void Close() override {}
  void Describe(const std::string&, CloseAction) override {}
  void Foreground() override { restore_(); }
  void Notify(const std::string&, const std::string&) override {}

 private:
  std::function<void()> minimize_, restore_;
};

// The notice of the background hint, sent the first time the window is hidden.
inline constexpr char kBackgroundTitle[] = "Pellmora 仍在后台运行";
inline constexpr char kBackgroundBody[] = "转发不会中断。点击托盘图标可恢复窗口，右键可退出。";

// One state change as the notices see it.
struct Transition {
  bool was_online = false;               // the room was online before
  bool online = false;                   // the room is online now
  std::optional<app::Phase> old_phase;   // the phase before; none before the first state
  app::Phase phase = app::Phase::kIdle;  // the phase now
  app::Reconnect reconnect = app::Reconnect::kNone;  // the state's reconnection tag
  std::string failure;                               // the short failure text of the message
};

struct Notice {
  std::string title, body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The notice for a change, if any: the room going online, the connection lost (with or without
// a reconnection under way), a failure, or the game having ended.
std::optional<Notice> TransitionNotice(const Transition& t);

// Sends the notice of t to shell, only with a shell, while hidden and not closing.
void NotifyTransition(Shell* shell, bool hidden, bool closing, const Transition& t);

// Whether the window is hidden to the background. The platform reports focus late: frames right
// after a hide may still say "focused", so only focus seen after the window was reported away
// (not visible or not focused) shows it again.
class HiddenTracker {
 public:
  bool hidden() const { return hidden_; }
  // The window was hidden by the player's choice.
  void Hide() {
    hidden_ = true;
    away_seen_ = false;
  }
  // The window was brought back by a command.
  void Show() { hidden_ = false; }
  // One frame's reading; clears hidden on focus that follows an away reading.
  void Frame(bool focused, bool visible);

 private:
  bool hidden_ = false;
  bool away_seen_ = false;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_SHELL_H_
