// Errors and port rules shared by every step of the private game copy.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_ERRORS_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_ERRORS_H_

#include <cstdint>
#include <vector>

#include "internal/base/error.h"

namespace pellmora::gamecopy {

// "unsupported or unverified DST build": wrapped by every failure that means the installed game is
// not a build this program knows. Match it with base::Is.
extern const base::Error ErrUnsupportedBuild;

// Lowest port that may serve as a room port on this computer.
inline constexpr uint32_t kMinGamePort = 10000;

// True when port may serve as a dynamic game (room) port: at least 10000.
inline bool ValidGamePort(uint32_t port) { return port >= kMinGamePort; }

// Checks the room ports, Master first: exactly two, distinct, each a valid game port. The failures
// do not wrap ErrUnsupportedBuild.
base::Error ValidPorts(const std::vector<uint16_t>& ports);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_ERRORS_H_
