// The provisioning commands: init-server and init-coordinator.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/provision.h"

namespace pellmora::cmd {

// Copies the command's words into the vector that InitServer takes, then wires results to standard
// output and flag messages to standard error; the returned error is the command's outcome.
base::Error RunInitServer(CommandEnv& env) {
  return InitServer(std::vector<std::string>(env.args.begin(), env.args.end()), std::cout,
                    std::cerr);
}

base::Error RunInitCoordinator(CommandEnv& env) {
  return InitCoordinator(std::vector<std::string>(env.args.begin(), env.args.end()), std::cout,
                         std::cerr);
}

}  // namespace pellmora::cmd
