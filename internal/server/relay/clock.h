// Time values of the relay's bookkeeping. Every table takes "now" from its caller so that tests
// can drive it with their own clock; the node's timed loops read and wait on a LoopClock.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_

#include <chrono>

#include "internal/base/clock.h"

namespace pellmora::relay {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The zero time means "never".
inline bool IsZero(Time t) { return t == Time{}; }

// The time of the node's timed loops (heartbeat, sweep of paused rooms).
using LoopClock = base::LoopClock;

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_
