// The relay node run: "server".
#include "cmd/pellmora/commands.h"
#include "internal/base/flags.h"

namespace pellmora::cmd {

base::Error RunServer(CommandEnv& env) {
  base::FlagSet flags("server");
  std::string config;
  flags.String(&config, "config", "server.json", "server configuration");
  if (base::Error err = flags.Parse(env.args)) return err;
  return NotAvailable("server");
}

}  // namespace pellmora::cmd
