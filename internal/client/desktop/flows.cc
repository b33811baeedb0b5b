// Account, update and shell hooks of the window. The window calls each at its place; the login
// dialog, the update notice and the platform shell are not part of this build, so these keep the
// window's state as it is (no dialog opens, no update is known, no shell exists).
#include "internal/client/desktop/game.h"

namespace pellmora::desktop {

void Game::StartLogin() {}

void Game::CancelLogin() {
  if (!login) return;
  if (login->cancel) login->cancel();
  login.reset();
}

void Game::ReopenBrowser() {}
void Game::CopyLoginLink() {}
void Game::Logout() {}
void Game::OpenSite() { account_menu = false; }
void Game::CopyConnect() {}
void Game::ReopenUpdate() {}
void Game::DismissUpdate() {}
void Game::Background() {}
void Game::SetCloseAction(const std::string& action) { close_action = action; }
void Game::DescribeShell() {}
void Game::NotifyTransition(bool was_online, const std::string& old_phase) {}
void Game::ApplyLogin(const Result& r) {}
void Game::ApplyLogout(const Result& r) {}
void Game::ApplyUpdateResult(const Result& r) {}
void Game::ApplyShell(const std::string& command) {}

}  // namespace pellmora::desktop
