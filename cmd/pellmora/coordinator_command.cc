// The coordinator run: "coordinator".
#include "cmd/pellmora/commands.h"
#include "internal/base/flags.h"

namespace pellmora::cmd {

base::Error RunCoordinator(CommandEnv& env) {
  base::FlagSet flags("coordinator");
  std::string config;
  flags.String(&config, "config", "coordinator.json", "coordinator configuration");
  if (base::Error err = flags.Parse(env.args)) return err;
  return NotAvailable("coordinator");
}

}  // namespace pellmora::cmd
