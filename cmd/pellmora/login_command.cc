// The console login: device login with the account service, the app token stored in the client
// configuration.
#include <cstdio>
#include <string>

#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/config_files.h"
#include "internal/base/flags.h"
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"

namespace pellmora::cmd {

namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

base::Error RunLogin(CommandEnv& env) {
  std::string config;
  base::FlagSet flags{"login"};
  flags.String(&config, "config", DefaultClientConfig(), "client configuration");
  if (base::Error err = flags.Parse(env.args)) return err;

  base::Result<app::Config> cfg = app::LoadOrCreateConfig(config);
  if (!cfg.ok()) return base::Errorf("读取客户端配置失败：%w", cfg.error());
  const std::string path = cfg->path;

  std::unique_ptr<app::Controller> controller = app::Controller::New(env.ctx, std::move(*cfg));
  // Closed on every way out, however long the close takes; its result is not reported.
  struct CloseOnExit {
    app::Controller& c;
    ~CloseOnExit() { (void)c.Close(base::Context::Background()); }
  } close_on_exit{*controller};

  base::Result<account::Device> device = controller->BeginLogin(env.ctx);
  if (!device.ok()) return device.error();
  Print("请在浏览器打开并点击「授权登录」： " + device->BrowserURL() + "\n");
  Print("授权码： " + device->user_code + "\n");

  base::Error save_err;
  base::Result<app::AccountInfo> account = controller->FinishLogin(env.ctx, *device, &save_err);
  if (!account.ok()) return account.error();
  // The process ends here, so a login kept only in memory would be lost while the console said
  // it was saved.
  if (save_err) return base::Errorf("无法保存本机配置，请检查目录写入权限：%w", save_err);
  Print(base::Sprintf("已登录：%s (%s)，保存到 %s\n", account->display_name, account->public_id,
                      path));
  return {};
}

}  // namespace pellmora::cmd
