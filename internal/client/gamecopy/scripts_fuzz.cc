// Fuzz target for the script check: any bytes as the scripts archive must give a result or a
// failure, never a crash or a read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/client/gamecopy/scripts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora;
  int fd = ::memfd_create("scripts.zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += n;
  }
  if (done == size) {
    (void)gamecopy::VerifyScripts(base::Context::Background(),
                                  "/proc/self/fd/" + std::to_string(fd),
                                  gamecopy::RequiredScriptLines());
  }
  ::close(fd);
  return 0;
}
