// The session runner: one hosting run from Start to its end, and the stop request.
#include "internal/client/app/application.h"

namespace pellmora::app {

base::Error Application::Start() {
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return base::NewError("application is stopping");
  if (state_.running) return base::NewError("转发会话已启动，请在游戏中创建世界");
  if (cfg_.require_account && !cfg_.account.LoggedIn()) return ErrAccountRequired;
  // The runner that leases a relay and launches the game comes next; until then no run starts.
  return base::NewError("hosting runs are not available in this build");
}

void Application::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!cancel_) return;
    state_.phase = "stopping";
    state_.message =
        base::Sprintf("正在请求游戏保存并退出；%d 秒宽限后会强制回收本次启动的游戏…", 20);
    cancel = cancel_;
  }
  cancel();
}

base::Context Application::RunDone() {
  std::lock_guard lock(mu_);
  return done_;
}

base::Error Application::CleanupError() {
  std::lock_guard lock(mu_);
  return cleanup_err_;
}

std::function<base::Error()> Application::AbortTunnel() {
  std::lock_guard lock(mu_);
  return abort_tunnel_;
}

}  // namespace pellmora::app
