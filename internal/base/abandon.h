// Waiting for a blocking call that cannot be cancelled (a name lookup, say) no longer than the
// caller's context allows.
#ifndef PELLMORA_INTERNAL_BASE_ABANDON_H_
#define PELLMORA_INTERNAL_BASE_ABANDON_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace pellmora::base {

// Runs fn on a thread of its own and waits for its result or the end of ctx, whichever comes
// first. When ctx ends first, ctx.Err() comes back at once and fn is left to finish on its thread,
// where its result is then destroyed; so fn must own (capture by value) everything it uses.
// Thread-safe.
template <typename T>
Result<T> RunAbandonable(const Context& ctx, std::function<Result<T>()> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;  // guarded by mu
  };
  if (ctx.Done()) return ctx.Err();
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn = std::move(fn)] {
    Result<T> r = fn();
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  DoneRegistration on_done = ctx.OnDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->result.has_value() || ctx.Done(); });
  if (shared->result) return std::move(*shared->result);
  return ctx.Err();
}

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_ABANDON_H_
