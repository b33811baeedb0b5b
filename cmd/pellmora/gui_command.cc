// The desktop client: the single-instance guard, the client configuration and the window.
#include <memory>

#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/config_files.h"
#include "internal/base/flags.h"
#include "internal/client/app/config.h"
#include "internal/client/desktop/window.h"
#include "internal/client/instance/instance.h"
#include "internal/client/update/update.h"

namespace pellmora::cmd {

base::Error RunGui(CommandEnv& env) {
  // A relaunched client first lets its predecessor exit; whether it did changes nothing here.
  (void)update::WaitFromEnvironment(env.ctx);
  // A signal during that wait ends the start like a close of the window.
  if (env.ctx.Done()) return {};
  base::Result<std::unique_ptr<instance::Guard>> guard = instance::Acquire();
  if (!guard.ok()) return guard.error();
  // Released by the command entry after a failure has been presented.
  std::shared_ptr<instance::Guard> held = std::move(*guard);
  env.invocation.close_guard = [held] { return held->Close(); };
  update::CleanupExecutable();

  std::string config;
  base::FlagSet flags{"gui"};
  flags.String(&config, "config", DefaultClientConfig(), "client configuration");
  if (base::Error err = flags.Parse(env.args)) return err;

  base::Result<app::Config> cfg = app::LoadOrCreateConfig(config);
  if (!cfg.ok()) return base::Errorf("读取客户端配置失败：%w", cfg.error());
  return desktop::Run(env.ctx, std::move(*cfg));
}

}  // namespace pellmora::cmd
