/*
 * Provides real time through one shared object made on first use; a sleep waits on the context, so
 * cancelling that context ends it early.
 */
#include "internal/client/app/clock.h"

namespace pellmora::app {

namespace {

class System : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  base::Error Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    if (ctx.WaitFor(d)) return ctx.Err();
    return {};
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<System>();
  return clock;
}

}  // namespace pellmora::app
