// The pellmora executable.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/pellmora/entry.h"
#include "internal/client/launcher/launcher.h"

int main(int argc, char** argv) {
  // A game guardian owns the whole process: it writes nothing and only sets the exit status.
  const pellmora::launcher::GuardianOutcome guardian =
      pellmora::launcher::RunGuardianIfRequested(argc, argv);
  if (guardian.handled) std::_Exit(guardian.err ? 1 : 0);

  std::vector<std::string> args(argv + 1, argv + argc);
  const pellmora::base::Error err = pellmora::cmd::RunWithPresenter(
      args, [&args](const pellmora::base::Error& e) { pellmora::cmd::Present(args, e); });
  // Like os.Exit: tasks the command left behind end with the process, unwound by nobody.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
