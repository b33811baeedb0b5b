// The window's flows around the main page: the device login, logout, the account website and
// copying; the update dialog and its notice; the platform shell and the close choice. Loop thread
// only; controller calls run as tasks that report back with one result each.
#include "internal/client/desktop/login_flow.h"
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {

namespace {

// Runs the window's slower work away from the loop and applies the results on it. A flow method
// changes the window's fields and launches a task that holds the shared object and its own copies
// of what it needs; the task hands its results to Deliver for the matching On overload. Login
// takes two such rounds, BeginLogin and then FinishLogin, tied together by a generation number
// that lets late results be dropped. Browser and clipboard hooks are called directly, without a
// task.
constexpr auto kLogoutLimit = std::chrono::seconds(10);

// An unset hook fails like a platform without a browser or clipboard.
base::Error Call(const std::function<base::Error(const std::string&)>& hook,
                 const std::string& arg) {
  if (!hook) return base::NewError("not available");
  return hook(arg);
}

}  // namespace

void Ui::StartLogin() {
  if (login || closing || shared_->ctx.Done()) return;
  account_menu = false;
  // CancelLogin bumps the number too, so after a cancel and a retry a result from the first
  // attempt carries an older number than login->gen. If the first attempt had 1, the cancel makes
  // it 2 and the retry 3, and a result tagged 1 is ignored.
  ++login_gen;
  auto [lctx, lcancel] = base::WithCancel(shared_->ctx);
  login.emplace();
  login->phase = LoginPhase::kRequesting;
  login->gen = login_gen;
  login->ctx = lctx;
  login->cancel = lcancel;
  key_focus = "login-cancel";
  std::shared_ptr<Shared> s = shared_;
  s->Launch("login", [s, lctx = lctx, gen = login_gen] {
    LoginDevice r{.gen = gen};
    r.err = s->controller->BeginLogin(lctx, &r.device);
    s->Deliver(std::move(r));
  });
}

void Ui::CancelLogin() {
  if (!login) return;
  // Also after a successful login: the context is a child of the window's and lives until
  // cancelled.
  if (login->cancel) login->cancel();
  login.reset();
  ++login_gen;
  key_focus.clear();
}

void Ui::On(const LoginDevice& r) {
  if (!login || r.gen != login->gen) return;
  LoginFlow& f = *login;
  if (r.err) {
    f.phase = LoginPhase::kError;
    f.message = LoginFailure(r.err);
    key_focus = "login-retry";
    return;
  }
  f.phase = LoginPhase::kWaiting;
  f.device = r.device;
  // Call returns an error on failure, so opened is true only when the hook reported success; the
  // login goes on waiting either way, since the player can still copy the link.
  f.opened = !Call(open_browser, f.device.BrowserURL());
  key_focus = "login-open";
  std::shared_ptr<Shared> s = shared_;
  s->Launch("login wait", [s, lctx = f.ctx, device = f.device, gen = f.gen] {
    LoginDone done{.gen = gen};
    done.err = s->controller->FinishLogin(lctx, device, &done.account);
    s->Deliver(std::move(done));
  });
}

void Ui::On(const LoginDone& r) {
  if (!login || r.gen != login->gen) return;
  LoginFlow& f = *login;
  if (r.err) {
    if (base::Is(r.err, base::ErrCanceled)) return;  // cancelled, or the window is closing
    f.phase = LoginPhase::kError;
    f.message = LoginFailure(r.err);
    key_focus = "login-retry";
    return;
  }
  // This destroys the LoginFlow that f refers to, so f must not be used below; r is separate and
  // stays valid.
  CancelLogin();
  state.account = r.account;
  ShowToast("已登录：" + ShownName(r.account), kToastTime);
  ReloadConfiguration();
}

void Ui::ReopenBrowser() {
  if (!login || login->phase != LoginPhase::kWaiting) return;
  if (Call(open_browser, login->device.BrowserURL())) {
    ShowToast("无法打开浏览器，请复制链接手动打开", kToastTime);
    return;
  }
  login->opened = true;
  ShowToast("已在浏览器中打开授权页面", kToastTime);
}

void Ui::CopyLoginLink() {
  if (!login || login->phase != LoginPhase::kWaiting) return;
  if (Call(copy_text, login->device.BrowserURL())) {
    ShowToast("复制失败，请稍后重试", kToastTime);
    return;
  }
  ShowToast("授权链接已复制", kToastTime);
}

void Ui::Logout() {
  // Tests busy as well, because a second task started now would share the one busy field with the
  // first.
  if (state.running || busy != Busy::kNone) {
    ShowToast("请先停止转发，再退出登录", kToastTime);
    return;
  }
  account_menu = false;
  busy = Busy::kLogout;
  std::shared_ptr<Shared> s = shared_;
  s->Launch("logout", [s] {
    // The timeout context derives from the window's, so closing the window ends the logout before
    // the ten seconds are up.
    auto [ctx, cancel] = base::WithTimeout(s->ctx, kLogoutLimit);
    LoggedOut r{s->controller->Logout(ctx)};
    cancel();
    s->Deliver(std::move(r));
  });
}

void Ui::On(const LoggedOut& r) {
  if (busy == Busy::kLogout) busy = Busy::kNone;
  if (r.err) {
    ShowToast(LoginFailure(r.err), kToastTime);
  } else {
    state.account = app::AccountInfo{.service_ready = state.account.service_ready};
    ShowToast("已退出登录", kToastTime);
  }
  ReloadConfiguration();
}

void Ui::OpenSite() {
  account_menu = false;
  if (Call(open_browser, AccountPage())) ShowToast("无法打开浏览器", kToastTime);
}

void Ui::CopyConnect() {
  const std::optional<lobby::Room> room = CurrentRoom();
  if (!room) return;
  if (Call(copy_text, ConnectCommand(room->ip, room->port))) {
    ShowToast("复制失败，请稍后重试", kToastTime);
    return;
  }
  ShowToast("已复制直连命令，发给朋友即可", kToastTime);
}

bool Ui::SelfUpdateSupported() const {
  return options.update.self_update_supported && options.update.self_update_supported();
}

void Ui::On(const UpdateFound& r) {
  if (ApplyUpdateFound(&update, r.info, View())) key_focus = "update-now";
}

void Ui::On(const UpdateProgress& r) {
  if (update) ApplyUpdateProgress(&*update, r.done, r.total);
}

void Ui::On(const UpdateDone& r) {
  if (!update) return;
  const std::optional<UpdatePhase> phase = ApplyUpdateDone(&*update, r.err);
  if (phase == UpdatePhase::kError) key_focus = "update-retry";
  // The window closes while the dialog shows the restart.
  if (phase == UpdatePhase::kRestarting) BeginClose();
}

void Ui::StartUpdate() {
  // PrepareUpdate decides the outcome; only kDownload leaves the switch and reaches the task.
  switch (PrepareUpdate(&update, View(), SelfUpdateSupported())) {
    case UpdateStart::kNothing:
      return;
    case UpdateStart::kOpenPage:
      OpenUpdatePage();
      return;
    case UpdateStart::kDownload:
      break;
  }
  std::shared_ptr<Shared> s = shared_;
  // The task takes its own copies of the hooks and the update info, because update belongs to the
  // loop thread and may change while the download runs.
  s->Launch("update", [s, hooks = options.update, info = update->info] {
    base::Error err = RunUpdate(s->ctx, hooks, info, [s](int64_t done, int64_t total) {
      // Progress goes through Deliver too, so the dialog is changed only on the loop thread.
      s->Deliver(UpdateProgress{done, total});
    });
    s->Deliver(UpdateDone{std::move(err)});
  });
}

void Ui::OpenUpdatePage() {
  if (!update) return;
  if (Call(open_browser, UpdatePage(update->info.page))) ShowToast("无法打开浏览器", kToastTime);
}

void Ui::DismissUpdate() {
  // The qualified name is needed: inside the class, a plain DismissUpdate would find this method,
  // which hides the free function.
  if (!desktop::DismissUpdate(&update)) return;
  key_focus.clear();
  if (MainEnabled()) key_focus = "main";
}

void Ui::ReopenUpdate() {
  if (desktop::ReopenUpdate(&update, state.running)) key_focus = "update-now";
}

void Ui::Background() {
  // A false result leaves the window as it was, with its prompts and any press intact.
  if (!shell_flow.Background()) return;
  close_prompt = false;
  confirm_close = false;
  account_menu = false;
  // Forgets a half-finished click, so a release seen after the window returns cannot complete it.
  pointer_press.clear();
  pointer_intent.clear();
}

void Ui::SetCloseAction(CloseAction action) {
  shell_flow.SetCloseAction(action, StatusText().text);
}

void Ui::DescribeShell() { shell_flow.DescribeShell(StatusText().text); }

void Ui::NotifyTransition(bool was_online, std::optional<app::Phase> old_phase) {
  if (!shell_flow.shell()) return;
  shell_flow.NotifyTransition(Transition{.was_online = was_online,
                                         .online = Forwarding(),
                                         .old_phase = old_phase,
                                         .phase = state.phase,
                                         .reconnect = state.reconnect,
                                         .failure = ShortFailure(state.message)},
                              closing);
}

void Ui::ApplyShell(const std::string& command) {
  // The exit goes through RequestExit, not BeginClose, so a running session still gets its
  // confirmation.
  if (shell_flow.ApplyShell(command, closing, StatusText().text) == ShellFlow::Reply::kExit) {
    RequestExit();
  }
}

}  // namespace pellmora::desktop
