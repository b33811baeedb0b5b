// The client commands doctor and probe (gui and login have their own files).
#include <iostream>

#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/config_files.h"
#include "cmd/pellmora/diagnose.h"
#include "internal/base/flags.h"
#include "internal/client/app/config.h"

namespace pellmora::cmd {

namespace {

// Parses the client commands' one flag into *config.
base::Error ParseClientFlags(CommandEnv& env, std::string_view name, std::string* config) {
  base::FlagSet flags{std::string(name)};
  flags.String(config, "config", DefaultClientConfig(), "client configuration");
  return flags.Parse(env.args);
}

// doctor and probe: the configuration file must exist; nothing is created.
base::Error RunDiagnostics(CommandEnv& env, std::string_view name, bool probe) {
  std::string path;
  if (base::Error err = ParseClientFlags(env, name, &path)) return err;
  auto cfg = app::LoadConfig(path);
  if (!cfg.ok()) return base::Errorf("读取客户端配置失败：%w", cfg.error());
  return Diagnose(env.ctx, probe, *cfg, std::cout);
}

}  // namespace

base::Error RunDoctor(CommandEnv& env) { return RunDiagnostics(env, "doctor", false); }
base::Error RunProbe(CommandEnv& env) { return RunDiagnostics(env, "probe", true); }

}  // namespace pellmora::cmd
