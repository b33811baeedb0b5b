// The coordinator run: "coordinator".
#include <cstdio>

#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/config_files.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/server/coord/coord.h"

namespace pellmora::cmd {

// Flag parsing, the configuration and the construction of the server each end the command on
// failure, so serving starts only with a file that decoded without error. The command context is
// passed on to the server, and what ListenAndServe returns becomes the command's result.
base::Error RunCoordinator(CommandEnv& env) {
  base::FlagSet flags("coordinator");
  std::string config;
  flags.String(&config, "config", "coordinator.json", "coordinator configuration");
  if (base::Error err = flags.Parse(env.args)) return err;
  coord::Config cfg;
  if (base::Error err = ReadJSON(config, &cfg)) return err;
  base::Logger log = base::Logger::Json(stdout, base::Level::kInfo);
  auto server = coord::Server::New(std::move(cfg), nullptr, log);
  if (!server.ok()) return server.error();
  return (*server)->ListenAndServe(env.ctx);
}

}  // namespace pellmora::cmd
