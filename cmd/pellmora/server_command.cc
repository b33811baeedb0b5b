// The relay node run: "server".
#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/config_files.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/server/relay/server.h"

namespace pellmora::cmd {

base::Error RunServer(CommandEnv& env) {
  base::FlagSet flags("server");
  std::string config;
  flags.String(&config, "config", "server.json", "server configuration");
  if (base::Error err = flags.Parse(env.args)) return err;
  relay::Config cfg;
  if (base::Error err = ReadJSON(config, &cfg)) return err;
  auto server = relay::Server::Start(env.ctx, base::Logger::Json(stdout), std::move(cfg));
  if (!server.ok()) {
    // A signal that cut the start short ends it like one after it: a stop, not a failure.
    if (env.ctx.Done() && base::Is(server.error(), env.ctx.Err())) return {};
    return server.error();
  }
  auto [either, cancel] = base::Merge(env.ctx, (*server)->Done());
  either.Wait();
  cancel();
  if (env.ctx.Done()) {
    (*server)->Close();
    return {};
  }
  base::Error err = (*server)->Err();
  (*server)->Close();
  return err;
}

}  // namespace pellmora::cmd
