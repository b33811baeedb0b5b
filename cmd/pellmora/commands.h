// The command table. Each command lives in its own file.
#ifndef PELLMORA_CMD_PELLMORA_COMMANDS_H_
#define PELLMORA_CMD_PELLMORA_COMMANDS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmora/entry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmora::cmd {

// What a command gets: the command context (cancelled by SIGINT and SIGTERM), the invocation
// (for the single-instance guard) and the arguments after the command word.
struct CommandEnv {
  const base::Context& ctx;
  Invocation& invocation;
  std::span<const std::string> args;
};

using CommandFunc = base::Error (*)(CommandEnv& env);

struct Command {
  std::string_view name;
  CommandFunc run;
};

// Every command, matched exactly and case-sensitively by its name.
const std::vector<Command>& CommandTable();

base::Error RunGui(CommandEnv& env);
base::Error RunDoctor(CommandEnv& env);
base::Error RunProbe(CommandEnv& env);
base::Error RunLogin(CommandEnv& env);
base::Error RunServer(CommandEnv& env);
base::Error RunCoordinator(CommandEnv& env);
base::Error RunInitServer(CommandEnv& env);
base::Error RunInitCoordinator(CommandEnv& env);
base::Error RunVersion(CommandEnv& env);
base::Error RunHelp(CommandEnv& env);

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_COMMANDS_H_
