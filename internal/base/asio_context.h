// Bridges Context to Boost.Asio: operations, timers and socket waits end with the context's error.
//
// Include only in network code: it pulls in Asio.
#ifndef PELLMORA_INTERNAL_BASE_ASIO_CONTEXT_H_
#define PELLMORA_INTERNAL_BASE_ASIO_CONTEXT_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"

namespace pellmora::base {

// Cancels the Asio operation bound through Bind() when the context ends. One operation at a time
// may be bound. The cancellation is posted to the executor, so it is safe whichever thread ends
// the context. Use it from the executor that runs the operation (a single-threaded io_context or
// a strand). Typical use in a coroutine:
//   ContextCancel cancel(ctx, co_await asio::this_coro::executor);
//   auto [ec, n] = co_await sock.async_read_some(buf,
//   cancel.Bind(asio::as_tuple(asio::use_awaitable))); if (ec) co_return AsioError(ctx, ec,
//   "read");
class ContextCancel {
 public:
  ContextCancel(const Context& ctx, boost::asio::any_io_executor ex);
  ~ContextCancel();
  ContextCancel(const ContextCancel&) = delete;
  ContextCancel& operator=(const ContextCancel&) = delete;

  // The slot to bind to one operation. When the context has already ended, the operation is
  // cancelled right after it starts.
  boost::asio::cancellation_slot Slot();

  template <typename Token>
  auto Bind(Token&& token) {
    return boost::asio::bind_cancellation_slot(Slot(), std::forward<Token>(token));
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
  DoneRegistration reg_;
};

// One ContextCancel kept across the waits of a loop, so a wait with the same context and executor
// as the one before registers nothing new (no allocation per wait). Owned by the one task that
// waits; not thread-safe.
class ContextCancelCache {
 public:
  ContextCancel& For(const Context& ctx, const boost::asio::any_io_executor& ex);

 private:
  std::optional<Context> ctx_;
  boost::asio::any_io_executor ex_;
  std::unique_ptr<ContextCancel> cancel_;
};

// Turns an Asio failure into an Error: the context's own error when it has ended (so a cancelled
// caller sees ErrCanceled or ErrDeadlineExceeded), else "<what>: <system text>".
Error AsioError(const Context& ctx, const boost::system::error_code& ec, std::string_view what);

// Waits d on the current executor; returns the context's error if it ends first, else empty.
boost::asio::awaitable<Error> Sleep(const Context& ctx, Clock::duration d);

// Waits until the context ends; returns its error.
boost::asio::awaitable<Error> WaitDone(const Context& ctx);

// Runs work on a thread of its own and waits, without holding the executor's thread, until it
// returns or ctx ends, whichever comes first: empty, or ctx's error (then work is not started if
// ctx had already ended). A wait that ends first leaves work to finish on its thread, which then
// touches nothing of the waiter; so work must own (capture by value) everything it uses. For
// blocking calls that cannot be cancelled (a system name lookup, say).
boost::asio::awaitable<Error> AwaitOnThread(Context ctx, std::function<void()> work);

// RunAbandonable (abandon.h) for a coroutine: fn's result, or ctx's error when ctx ends first.
template <typename T>
boost::asio::awaitable<Result<T>> AwaitAbandonable(Context ctx, std::function<Result<T>()> fn) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  // Named, not a temporary of the co_await: g++ 12 mishandles a lambda's captures there.
  std::function<void()> work = [out, fn = std::move(fn)] { out->emplace(fn()); };
  Error e = co_await AwaitOnThread(std::move(ctx), std::move(work));
  if (e) co_return e;
  co_return std::move(**out);
}

// Starts a coroutine task of group on ex; fn gets the group's context. A throwing task is caught
// and reported by the group's Close. Does nothing once Close has begun.
void Spawn(TaskGroup& group, boost::asio::any_io_executor ex,
           std::function<boost::asio::awaitable<Error>(Context)> fn);

// Waits (without blocking the thread) until group has no running task; call after group.Cancel()
// to close from inside an executor.
boost::asio::awaitable<void> AwaitIdle(TaskGroup& group);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_ASIO_CONTEXT_H_
