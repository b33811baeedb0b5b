// Time values of the relay's bookkeeping. Every table takes "now" from its caller so that tests
// can drive it with their own clock.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_

#include <chrono>

namespace pellmora::relay {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The zero time means "never".
inline bool IsZero(Time t) { return t == Time{}; }

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_CLOCK_H_
