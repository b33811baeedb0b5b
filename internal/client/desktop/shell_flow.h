// The window's side of the desktop around it: the remembered close choice and background hint
// (saved to ui.json), hiding to the background, what the shell is told and shows, and the shell's
// commands. Loop thread only.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_SHELL_FLOW_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_SHELL_FLOW_H_

#include <memory>
#include <string>

#include "internal/client/desktop/preferences.h"
#include "internal/client/desktop/shell.h"

namespace pellmora::desktop {

class ShellFlow {
 public:
  // prefs as loaded; writer (may be null: nothing is saved) must outlive this.
  ShellFlow(Preferences prefs, PreferencesWriter* writer)
      : prefs_(std::move(prefs)), writer_(writer) {}

  // Installs the platform shell, once the window is visible.
  void Install(std::unique_ptr<Shell> shell) { shell_ = std::move(shell); }
  Shell* shell() const { return shell_.get(); }
  const Preferences& prefs() const { return prefs_; }
  bool hidden() const { return hidden_.hidden(); }

  // Queues a copy of the preferences for saving.
  void SavePreferences();
  // Stores a close action, saves it and describes the shell again.
  void SetCloseAction(CloseAction action, const std::string& status);
  // Hides the window to the background; the first time also gives the background notice. False
  // without a shell (the caller then leaves its prompt and pointer state as they are).
  bool Background();
  // Tells the shell the status and close action when either changed since last told.
  void DescribeShell(const std::string& status);

  enum class Reply { kNone, kExit };
  // A shell command ("show", "exit", "close-ask", "close-exit", "close-hide"); kExit when the
  // caller must ask the client to exit. Nothing while closing.
  Reply ApplyShell(const std::string& command, bool closing, const std::string& status);
  // One frame's focus and visibility.
  void Frame(bool focused, bool visible) { hidden_.Frame(focused, visible); }
  // A state change, announced while hidden.
  void NotifyTransition(const Transition& t, bool closing) {
    desktop::NotifyTransition(shell_.get(), hidden_.hidden(), closing, t);
  }
  // Releases the shell after the window loop has ended; later calls find no shell.
  void Close();

 private:
  void Foreground();

  Preferences prefs_;
  PreferencesWriter* writer_;
  std::unique_ptr<Shell> shell_;
  HiddenTracker hidden_;
  std::string shell_status_;  // what the shell was last told
  CloseAction shell_action_ = CloseAction::kAsk;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_SHELL_FLOW_H_
