// Keyboard and pointer input: the topmost layer, the input pass over its controls (described in
// page.cc and dialogs.cc), focus, the main button and the close request flow.
#include <algorithm>

#include "internal/client/desktop/page.h"
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {

using toolkit::LayoutFor;
using toolkit::MainLayout;

// Decides which controls react to input and what the main and close buttons do. TopLayer picks one
// layer from the window's flags in a fixed order, so a close confirmation covers a login and a
// login covers an update dialog. InputPass, Controls and Activate describe the window for that
// layer through a toolkit Frame, which works on the shared focus, press and intent strings. A
// close goes from RequestClose through the optional prompt to RequestExit, which may ask again
// before BeginClose; once closing is set, no layer is live.
Layer Ui::TopLayer() const {
  if (closing) return Layer::kNone;
  if (confirm_close) return Layer::kClose;
  if (close_prompt) return Layer::kPrompt;
  if (login) return Layer::kLogin;
  if (UpdateModal()) return Layer::kUpdate;
  if (account_menu && LoggedIn()) return Layer::kMenu;
  return Layer::kMain;
}

bool Ui::InputPass(const toolkit::Pointer& pointer, const std::string& activate,
                   std::vector<toolkit::ControlEntry>* controls) {
  // The layer that reacts is the one the press met, before the menu closes.
  const Layer live = TopLayer();
  if (pointer.pressed && account_menu) {
    const MainLayout m = LayoutFor(width, height);
    if (!m.menu.Contains(pointer.x, pointer.y) && !m.account.Contains(pointer.x, pointer.y)) {
      account_menu = false;
    }
  }
  toolkit::Frame f(pointer, &key_focus, &pointer_press, &pointer_intent, activate);
  DescribeWindow(*this, f, live);
  f.Finish();
  if (controls) *controls = f.controls();
  return f.hand();
}

std::vector<toolkit::ControlEntry> Ui::Controls() {
  // A pass without a press, a release or an activation changes nothing.
  toolkit::Frame f(toolkit::Pointer{pointer_x, pointer_y, pointer_down}, &key_focus, &pointer_press,
                   &pointer_intent, {});
  DescribeWindow(*this, f, TopLayer());
  return f.controls();
}

void Ui::AdvanceFocus(bool backwards) {
  key_focus = toolkit::FocusAfter(Controls(), key_focus, backwards);
}

void Ui::PointerInput(bool pressed, bool released, double x, double y) {
  InputPass(toolkit::Pointer{x, y, pointer_down, pressed, released}, {});
}

bool Ui::Activate(const std::string& id) {
  std::vector<toolkit::ControlEntry> controls;
  InputPass(toolkit::Pointer{pointer_x, pointer_y, pointer_down}, id, &controls);
  // Tells whether id named an enabled control in this very pass, not whether its action succeeded.
  return std::any_of(controls.begin(), controls.end(),
                     [&](const toolkit::ControlEntry& c) { return c.enabled && c.id == id; });
}

bool Ui::MainEnabled() const {
  if (closing || confirm_close || close_prompt || login || busy != Busy::kNone ||
      state.phase == app::Phase::kStopping || shared_->ctx.Done()) {
    return false;
  }
  if (UpdateModal()) return false;
  // Comes before the checks on starting, so a running session can be stopped even with a required
  // update or the game detected.
  if (state.running) return true;
  if (update && update->required) return false;
  // Logged out, the button serves as the login button, so this must precede the configuration
  // checks; a player without a configuration could not log in otherwise.
  if (NeedsLogin()) return true;
  if (state.game_detected || !configuration_loaded) return false;
  return configured;
}

void Ui::MainAction() {
  if (!MainEnabled()) return;
  if (!state.running && NeedsLogin()) {
    StartLogin();
    return;
  }
  action_error.clear();
  ++action;
  if (state.running) {
    busy = Busy::kStop;
    InvalidateRooms();
    rate_in = rate_out = 0;
    StartMainTask(Busy::kStop);
  } else {
    busy = Busy::kStart;
    StartMainTask(Busy::kStart);
  }
}

void Ui::RequestClose() {
  if (closing || close_prompt || confirm_close) return;
  pointer_press.clear();
  pointer_intent.clear();
  const bool stopping = busy == Busy::kStop || state.phase == app::Phase::kStopping;
  // A stop already under way skips the prompt and goes to RequestExit, which then closes without
  // asking.
  if (!stopping && shell_flow.shell()) {
    switch (shell_flow.prefs().close_action) {
      case CloseAction::kExit:
        RequestExit();
        break;
      case CloseAction::kTray:
        Background();
        break;
      case CloseAction::kAsk:
        account_menu = false;
        close_prompt = true;
        close_remember = false;
        key_focus = "prompt-hide";
        break;
    }
    return;
  }
  RequestExit();
}

void Ui::RequestExit() {
  if (closing) return;
  close_prompt = false;
  pointer_press.clear();
  pointer_intent.clear();
  const bool stopping = busy == Busy::kStop || state.phase == app::Phase::kStopping;
  // A start under way counts as running: with running false and busy kStart both halves are false
  // and the question is shown, while an idle window closes at once.
  if (stopping || (!state.running && busy != Busy::kStart)) {
    BeginClose();
    return;
  }
  confirm_close = true;
  key_focus = "close-keep";
}

void Ui::PromptHide() {
  if (close_remember) SetCloseAction(CloseAction::kTray);
  Background();
}

void Ui::PromptExit() {
  if (close_remember) SetCloseAction(CloseAction::kExit);
  RequestExit();
}

void Ui::CancelPrompt() {
  close_prompt = false;
  pointer_press.clear();
  pointer_intent.clear();
  key_focus.clear();
  if (MainEnabled()) key_focus = "main";
}

void Ui::CancelClose() {
  confirm_close = false;
  pointer_press.clear();
  pointer_intent.clear();
  key_focus.clear();
  if (MainEnabled()) key_focus = "main";
}

void Ui::BeginClose() {
  if (closing) return;
  confirm_close = false;
  close_prompt = false;
  CancelLogin();
  account_menu = false;
  // From here TopLayer returns kNone, MainEnabled returns false and a second BeginClose returns at
  // its guard.
  closing = true;
  pointer_press.clear();
  pointer_intent.clear();
  ++action;
  InvalidateRooms();
  // Ends the window's context and those derived from it, so a task still waiting on the controller
  // is told to give up.
  shared_->cancel();
  EnsureClose();
}

}  // namespace pellmora::desktop
