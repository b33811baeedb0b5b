// The demo flow over a local fleet: provisioning, status, a session with a ticket, a UDP round
// trip through the room port, the admin listing and close, and a clean stop.
#ifndef PELLMORA_TESTING_FLEETDEMO_DEMO_H_
#define PELLMORA_TESTING_FLEETDEMO_DEMO_H_

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace pellmora::fleetdemo {

// Runs every step against the pellmora executable at `pellmora`, calling `step` with one short
// line per step done. Returns the failing step's error (its name first); the fleet folder is
// then kept for its logs and named in the error. Every wait is bounded.
base::Error RunDemo(const std::string& pellmora,
                    const std::function<void(const std::string&)>& step);

}  // namespace pellmora::fleetdemo

#endif  // PELLMORA_TESTING_FLEETDEMO_DEMO_H_
