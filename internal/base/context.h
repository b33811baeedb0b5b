// Context: cancellation and deadlines that flow from a caller to the work it starts.
//
// A Context is a cheap handle; copies share state. It ends once: by its cancel function, by its
// deadline, or when its parent ends. Err() then gives ErrCanceled or ErrDeadlineExceeded (or the
// parent's error). All operations are thread-safe.
#ifndef PELLMORA_INTERNAL_BASE_CONTEXT_H_
#define PELLMORA_INTERNAL_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace pellmora::base {

// "context canceled": the context's cancel function was called.
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

namespace internal {
struct ContextState;
class CallbackHandle;
}  // namespace internal

// Unregisters a callback from Context::OnDone when destroyed. If the callback is running on another
// thread, destruction waits for it to return; from inside the callback itself it does not wait.
class DoneRegistration {
 public:
  DoneRegistration();
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  // Unregisters now (idempotent).
  void Reset();

 private:
  friend class Context;
  explicit DoneRegistration(std::unique_ptr<internal::CallbackHandle> h);
  std::unique_ptr<internal::CallbackHandle> handle_;
};

class Context {
 public:
  // The background context.
  Context();
  // The background context: never ends.
  static Context Background();

  // Empty while the context is live; ErrCanceled, ErrDeadlineExceeded or the parent's error after.
  Error Err() const;
  bool Done() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends: at once on this thread if it already has, else on the
  // thread that ends it. Keep fn short; it must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // True when both name the same context (copies of one another).
  bool SameAs(const Context& other) const { return state_ == other.state_; }

  // Blocks the calling thread until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes; returns true when the context ended.
  bool WaitFor(Clock::duration d) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> Detached(const Context&, Clock::duration);
  friend std::pair<Context, CancelFunc> Merge(const Context&, const Context&);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// A child that ends when cancel is called or the parent ends. Call cancel when done with the
// child to release it from the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (the earlier of its own and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A context that does not end with parent but after its own limit: for work that must outlive its
// caller (a final report, a cleanup). A zero or negative limit means no limit.
std::pair<Context, CancelFunc> Detached(const Context& parent, Clock::duration limit);
// A context that ends when either a or b ends, with the error of the first to end.
std::pair<Context, CancelFunc> Merge(const Context& a, const Context& b);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_CONTEXT_H_
