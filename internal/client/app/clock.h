// The controller's clock: wall-clock time and waits, passed in so that tests can advance time.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_CLOCK_H_
#define PELLMORA_INTERNAL_CLIENT_APP_CLOCK_H_

#include <chrono>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmora::app {

using Time = std::chrono::system_clock::time_point;

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time now.
  virtual Time Now() = 0;
  // Blocks until d has passed on this clock or ctx ends; returns ctx's error when it ended first.
  virtual base::Error Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The system's clock; Sleep waits real time.
std::shared_ptr<Clock> SystemClock();

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_CLOCK_H_
