// Helpers of the tests that run the built executable.
#ifndef PELLMORA_CMD_PELLMORA_TEST_UTIL_H_
#define PELLMORA_CMD_PELLMORA_TEST_UTIL_H_

#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/paths.h"

namespace pellmora::cmd::testutil {

// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pellmora executable, built beside the test program.
inline std::string Executable() {
  auto self = base::ExecutablePath();
  if (!self.ok()) return "pellmora";
  return self->substr(0, self->find_last_of('/') + 1) + "pellmora";
}

}  // namespace pellmora::cmd::testutil

#endif  // PELLMORA_CMD_PELLMORA_TEST_UTIL_H_
