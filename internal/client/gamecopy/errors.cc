/*
 * Defines the shared unsupported-build error and checks the room ports: count and distinctness
 * first, then each port's lower limit.
 */
#include "internal/client/gamecopy/errors.h"

namespace pellmora::gamecopy {

const base::Error ErrUnsupportedBuild = base::NewError("unsupported or unverified DST build");

base::Error ValidPorts(const std::vector<uint16_t>& ports) {
  if (ports.size() != 2 || ports[0] == ports[1]) {
    return base::NewError("exactly two distinct Master/Caves ports are required");
  }
  for (uint16_t p : ports) {
    // The upper limit needs no test, as uint16_t ends at 65535.
    if (!ValidGamePort(p)) {
      return base::Errorf("dynamic game ports must be between %d and %d", kMinGamePort, 65535);
    }
  }
  return {};
}

}  // namespace pellmora::gamecopy
