// fleetdemo PELLMORA: runs a coordinator and a relay on loopback and shows a player's session
// through them, one line per step. Exit 0 on success, 1 with the failing step's error.
#include <cstdio>
#include <string>

#include "testing/fleetdemo/demo.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fleetdemo PATH-OF-PELLMORA\n");
    return 2;
  }
  pellmora::base::Error err = pellmora::fleetdemo::RunDemo(argv[1], [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (err) {
    std::fprintf(stderr, "demo failed: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("demo passed\n");
  return 0;
}
