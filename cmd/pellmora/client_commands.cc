// The client commands gui, doctor and probe (login has its own file).
#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/config_files.h"
#include "internal/base/flags.h"

namespace pellmora::cmd {

namespace {

// Parses the client commands' one flag into *config.
base::Error ParseClientFlags(CommandEnv& env, std::string_view name, std::string* config) {
  base::FlagSet flags{std::string(name)};
  flags.String(config, "config", DefaultClientConfig(), "client configuration");
  return flags.Parse(env.args);
}

base::Error RunClientCommand(CommandEnv& env, std::string_view name) {
  std::string config;
  if (base::Error err = ParseClientFlags(env, name, &config)) return err;
  return NotAvailable(name);
}

}  // namespace

base::Error RunGui(CommandEnv& env) { return RunClientCommand(env, "gui"); }
base::Error RunDoctor(CommandEnv& env) { return RunClientCommand(env, "doctor"); }
base::Error RunProbe(CommandEnv& env) { return RunClientCommand(env, "probe"); }

}  // namespace pellmora::cmd
