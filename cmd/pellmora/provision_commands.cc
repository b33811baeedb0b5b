// The provisioning commands: init-server and init-coordinator.
#include "cmd/pellmora/commands.h"

namespace pellmora::cmd {

base::Error RunInitServer(CommandEnv&) { return NotAvailable("init-server"); }
base::Error RunInitCoordinator(CommandEnv&) { return NotAvailable("init-coordinator"); }

}  // namespace pellmora::cmd
