// The pellmora executable.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/pellmora/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const pellmora::base::Error err = pellmora::cmd::RunWithPresenter(
      args, [&args](const pellmora::base::Error& e) { pellmora::cmd::Present(args, e); });
  // Like os.Exit: tasks the command left behind end with the process, unwound by nobody.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
