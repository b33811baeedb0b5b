#include "internal/base/asio_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

namespace pellmora::base {

namespace asio = boost::asio;

// Touched only on the executor, so the flag and the signal need no lock.
struct ContextCancel::State {
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  bool fired = false;
};

namespace {
void PostEmit(const std::shared_ptr<ContextCancel::State>& s) {
  asio::post(s->ex, [s] {
    s->fired = true;
    s->signal.emit(asio::cancellation_type::all);
  });
}
}  // namespace

ContextCancel::ContextCancel(const Context& ctx, asio::any_io_executor ex)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  std::weak_ptr<State> weak = state_;
  reg_ = ctx.OnDone([weak] {
    if (auto s = weak.lock()) PostEmit(s);
  });
}

ContextCancel::~ContextCancel() {
  reg_.Reset();
  // Detach any handler still installed: the posted emit may run after we are gone.
  state_->signal.slot().clear();
}

asio::cancellation_slot ContextCancel::Slot() {
  // Already ended: cancel the operation that is about to start, right after it starts.
  if (state_->fired) PostEmit(state_);
  return state_->signal.slot();
}

ContextCancel& ContextCancelCache::For(const Context& ctx, const asio::any_io_executor& ex) {
  if (!cancel_ || !ctx_->SameAs(ctx) || ex_ != ex) {
    cancel_.reset();
    ctx_ = ctx;
    ex_ = ex;
    cancel_ = std::make_unique<ContextCancel>(ctx, ex);
  }
  return *cancel_;
}

Error AsioError(const Context& ctx, const boost::system::error_code& ec, std::string_view what) {
  if (Error e = ctx.Err()) return e;
  return Errorf("%s: %s", what, ec.message());
}

asio::awaitable<Error> Sleep(const Context& ctx, Clock::duration d) {
  if (Error e = ctx.Err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  ContextCancel cancel(ctx, ex);
  if (ctx.Done()) co_return ctx.Err();
  co_await timer.async_wait(cancel.Bind(asio::as_tuple(asio::use_awaitable)));
  co_return ctx.Err();
}

asio::awaitable<Error> WaitDone(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  ContextCancel cancel(ctx, ex);
  while (!ctx.Done()) {
    co_await timer.async_wait(cancel.Bind(asio::as_tuple(asio::use_awaitable)));
  }
  co_return ctx.Err();
}

namespace {
// Shared by a wait and the thread it waits for. While the coroutine waits, the thread wakes it
// through its executor; once the wait is given up the thread touches neither, since the loop (and
// the timer) may be gone.
struct PendingWork {
  std::mutex mu;
  bool done = false;                            // guarded by mu
  std::optional<asio::any_io_executor> waiter;  // guarded by mu; set while a coroutine waits
  asio::steady_timer* wake = nullptr;           // guarded by mu; the waiter's
};
}  // namespace

asio::awaitable<Error> AwaitOnThread(Context ctx, std::function<void()> work) {
  if (Error e = ctx.Err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingWork>();
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  pending->waiter = ex;
  pending->wake = &wake;
  // However the coroutine ends (its frame may also be destroyed unfinished), the thread posts
  // nothing after it.
  struct GiveUp {
    std::shared_ptr<PendingWork> pending;
    ~GiveUp() {
      std::lock_guard lock(pending->mu);
      pending->waiter.reset();
      pending->wake = nullptr;
    }
  } give_up{pending};
  std::thread([pending, work = std::move(work)] {
    work();
    std::lock_guard lock(pending->mu);
    pending->done = true;
    if (!pending->waiter) return;
    asio::post(*pending->waiter, [pending] {
      std::lock_guard lock(pending->mu);
      if (pending->wake) pending->wake->expires_at(asio::steady_timer::time_point::min());
    });
  }).detach();

  ContextCancel cancel(ctx, ex);
  for (;;) {
    if (Error e = ctx.Err()) co_return e;
    bool done;
    {
      std::lock_guard lock(pending->mu);
      done = pending->done;
    }
    if (done) co_return Error();
    // Ends when the thread's wake-up moves the expiry or ctx ends.
    co_await wake.async_wait(cancel.Bind(asio::as_tuple(asio::use_awaitable)));
  }
}

void Spawn(TaskGroup& group, asio::any_io_executor ex,
           std::function<asio::awaitable<Error>(Context)> fn) {
  if (!group.Add()) return;
  Context ctx = group.context();
  asio::co_spawn(
      ex, [fn = std::move(fn), ctx]() -> asio::awaitable<Error> { co_return co_await fn(ctx); },
      [&group](std::exception_ptr ep, Error err) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (...) {
            err = CurrentExceptionError();
          }
        }
        group.Finish(err);
      });
}

asio::awaitable<void> AwaitIdle(TaskGroup& group) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The waiter may run on any thread: hop to our executor before touching the timer.
  group.OnIdle([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  for (;;) {
    // Woken or cancelled alike, the expiry says whether the group went idle.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (timer->expiry() == asio::steady_timer::time_point::min()) break;
  }
}

}  // namespace pellmora::base
