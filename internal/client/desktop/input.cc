// Keyboard and pointer input: the controls of the topmost layer, focus, the press-and-release
// rule, the main button and the close request flow.
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {

using toolkit::CloseLayout;
using toolkit::CloseLayoutFor;
using toolkit::LayoutFor;
using toolkit::LoginLayout;
using toolkit::LoginLayoutFor;
using toolkit::MainLayout;
using toolkit::MenuItems;
using toolkit::PromptLayout;
using toolkit::PromptLayoutFor;
using toolkit::Rect;

std::string Ui::ControlIntent(const std::string& id) const {
  if (id == "main" && state.running) return "stop";
  return id;
}

std::vector<Hit> Ui::Controls() {
  std::vector<Hit> out;
  auto add = [&](const char* id, Rect r, bool enabled, std::function<void()> fn) {
    out.push_back(Hit{id, r, enabled, std::move(fn)});
  };
  if (closing) return out;
  if (confirm_close) {
    const CloseLayout d = CloseLayoutFor(width, height);
    add("close-keep", d.keep, true, [this] { CancelClose(); });
    add("close-confirm", d.confirm, true, [this] { BeginClose(); });
    return out;
  }
  if (close_prompt) {
    const PromptLayout p = PromptLayoutFor(width, height);
    add("prompt-hide", p.hide, true, [this] { PromptHide(); });
    add("prompt-exit", p.exit, true, [this] { PromptExit(); });
    add("prompt-remember", p.remember, true, [this] { close_remember = !close_remember; });
    add("prompt-cancel", p.cancel, true, [this] { CancelPrompt(); });
    return out;
  }
  if (login) {
    const LoginLayout l = LoginLayoutFor(width, height);
    switch (login->phase) {
      case LoginPhase::kError:
        add("login-retry", l.primary, true, [this] {
          CancelLogin();
          StartLogin();
        });
        break;
      case LoginPhase::kWaiting:
        add("login-open", l.primary, true, [this] { ReopenBrowser(); });
        add("login-copy", l.copy, true, [this] { CopyLoginLink(); });
        break;
      case LoginPhase::kRequesting:
        break;
    }
    add("login-cancel", l.cancel, true, [this] { CancelLogin(); });
    return out;
  }
  if (UpdateModal()) {
    const UpdateLayout u = UpdateLayoutFor(width, height);
    for (const UpdateButton& b : UpdateButtons(*update, SelfUpdateSupported())) {
      std::function<void()> act;
      if (b.id == "update-now" || b.id == "update-retry") {
        act = [this] { StartUpdate(); };
      } else if (b.id == "update-page") {
        act = [this] { OpenUpdatePage(); };
      } else if (b.id == "update-exit") {
        act = [this] { RequestExit(); };
      } else {
        act = [this] { DismissUpdate(); };
      }
      out.push_back(Hit{b.id, UpdateButtonRect(u, b.slot), true, std::move(act)});
    }
    return out;
  }
  const MainLayout m = LayoutFor(width, height);
  if (account_menu && LoggedIn()) {
    add("account", m.account, true, [this] { account_menu = false; });
    const std::array<Rect, 2> items = MenuItems(m.menu);
    add("menu-site", items[0], true, [this] { OpenSite(); });
    add("menu-logout", items[1], !state.running && busy == Busy::kNone, [this] { Logout(); });
    return out;
  }
  add("main", m.main_button, MainEnabled(), [this] { MainAction(); });
  if (CurrentRoom()) add("copy", m.copy, true, [this] { CopyConnect(); });
  add("site", m.site, true, [this] { OpenSite(); });
  const std::string notice = UpdateNotice();
  if (!state.running && !notice.empty() && measure) {
    add("update-open", UpdateNoticeRect(measure(notice, 11), m.site, m.footer), true,
        [this] { ReopenUpdate(); });
  }
  if (LoggedIn()) {
    add("account", m.account, busy != Busy::kLogout, [this] { account_menu = !account_menu; });
  } else if (configuration_loaded) {
    add("account", m.account, !state.running, [this] { StartLogin(); });
  }
  return out;
}

void Ui::AdvanceFocus(bool backwards) {
  std::vector<std::string> ids;
  for (const Hit& h : hits) {
    if (h.enabled) ids.push_back(h.id);
  }
  if (ids.empty()) {
    key_focus.clear();
    return;
  }
  const int n = static_cast<int>(ids.size());
  for (int j = 0; j < n; ++j) {
    if (ids[j] == key_focus) {
      key_focus = ids[backwards ? (j - 1 + n) % n : (j + 1) % n];
      return;
    }
  }
  key_focus = backwards ? ids.back() : ids.front();
}

void Ui::PointerInput(bool pressed, bool released, double x, double y) {
  if (!pointer_press.empty()) {
    bool stays = false;
    for (const Hit& h : hits) {
      if (h.enabled && h.id == pointer_press && ControlIntent(h.id) == pointer_intent) stays = true;
    }
    if (!stays) {
      pointer_press.clear();
      pointer_intent.clear();
    }
  }
  if (pressed && account_menu) {
    const MainLayout m = LayoutFor(width, height);
    if (!m.menu.Contains(x, y) && !m.account.Contains(x, y)) account_menu = false;
  }
  if (pressed) {
    pointer_press.clear();
    pointer_intent.clear();
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
      if (it->enabled && it->r.Contains(x, y)) {
        pointer_press = it->id;
        pointer_intent = ControlIntent(it->id);
        key_focus = it->id;
        break;
      }
    }
  }
  if (released) {
    const std::string id = std::move(pointer_press);
    const std::string intent = std::move(pointer_intent);
    pointer_press.clear();
    pointer_intent.clear();
    if (id.empty()) return;
    for (const Hit& h : hits) {
      if (h.enabled && h.id == id && h.r.Contains(x, y) && ControlIntent(h.id) == intent) {
        // The action may rebuild the controls; keep it alive while it runs.
        const std::function<void()> act = h.action;
        act();
        return;
      }
    }
  }
}

bool Ui::MainEnabled() const {
  if (closing || confirm_close || close_prompt || login || busy != Busy::kNone ||
      state.phase == app::Phase::kStopping || shared_->ctx.Done()) {
    return false;
  }
  if (UpdateModal()) return false;
  if (state.running) return true;
  if (update && update->required) return false;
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
  closing = true;
  pointer_press.clear();
  pointer_intent.clear();
  ++action;
  InvalidateRooms();
  shared_->cancel();
  EnsureClose();
}

}  // namespace pellmora::desktop
