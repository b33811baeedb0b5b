/*
 * Carries out hiding, restoring and close choices, keeping the preferences, the hidden tracker and
 * the shell in step. Preference changes are stored first and then queued for saving. Without a
 * shell, hiding is refused and descriptions are dropped.
 */
#include "internal/client/desktop/shell_flow.h"

namespace pellmora::desktop {

void ShellFlow::SavePreferences() {
  if (writer_) writer_->Save(prefs_);
}

void ShellFlow::SetCloseAction(CloseAction action, const std::string& status) {
  // Choosing the current action again causes no save and no new description.
  if (prefs_.close_action == action) return;
  prefs_.close_action = action;
  SavePreferences();
  DescribeShell(status);
}

bool ShellFlow::Background() {
  if (!shell_) return false;
  hidden_.Hide();
  shell_->Background();
  // The flag is saved with the preferences, so the hint is not repeated on later hides.
  if (!prefs_.background_hint) {
    prefs_.background_hint = true;
    SavePreferences();
    shell_->Notify(kBackgroundTitle, kBackgroundBody);
  }
  return true;
}

void ShellFlow::DescribeShell(const std::string& status) {
  if (!shell_) return;
  if (status == shell_status_ && prefs_.close_action == shell_action_) return;
  shell_status_ = status;
  shell_action_ = prefs_.close_action;
  shell_->Describe(shell_status_, shell_action_);
}

void ShellFlow::Foreground() {
  hidden_.Show();
  if (shell_) shell_->Foreground();
}

ShellFlow::Reply ShellFlow::ApplyShell(const std::string& command, bool closing,
                                       const std::string& status) {
  if (closing) return Reply::kNone;
  if (command == "show") {
    Foreground();
  } else if (command == "exit") {
    // The window comes back first; the exit itself is left to the caller through kExit.
    Foreground();
    return Reply::kExit;
  } else if (command == "close-ask") {
    SetCloseAction(CloseAction::kAsk, status);
  } else if (command == "close-exit") {
    SetCloseAction(CloseAction::kExit, status);
  } else if (command == "close-hide") {
    SetCloseAction(CloseAction::kTray, status);
  }
  return Reply::kNone;
}

void ShellFlow::Close() {
  if (shell_) shell_->Close();
  // Dropping the shell makes a second Close harmless and later Background calls return false.
  shell_.reset();
}

}  // namespace pellmora::desktop
