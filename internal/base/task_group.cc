/*
 * Runs tasks on detached threads and tracks them by a count instead of by thread handles. Add
 * raises the count and Finish lowers it; at zero, Finish wakes the blocked waiters and runs the
 * OnIdle callbacks. Both forms of Close set closing, then cancel, then wait, and because Add tests
 * closing under the same mutex, no task can join after that.
 */
#include "internal/base/task_group.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pellmora::base {

struct TaskGroup::Shared {
  void Finish(const Error& err) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err && !Is(err, ErrCanceled) && !Is(err, ErrDeadlineExceeded)) errors.push_back(err);
      if (--running == 0) {
        // Taken out under the lock but run after it is released, so a callback may call back into
        // the group without deadlocking on mu.
        waiters.swap(idle_waiters);
        cv.notify_all();
      }
    }
    for (auto& w : waiters) w();
  }

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;            // guarded by mu
  bool closing = false;       // guarded by mu
  bool gave_up = false;       // guarded by mu; the last bounded Close left tasks running
  std::vector<Error> errors;  // guarded by mu
  std::vector<std::function<void()>> idle_waiters;  // guarded by mu
};

TaskGroup::TaskGroup(const Context& parent) : shared_(std::make_shared<Shared>()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  bool gave_up;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    gave_up = shared_->gave_up;
  }
  // Waiting here could block on the tasks already given up on. A later wait that sees them all end
  // clears the flag, and the destructor then closes normally.
  if (gave_up) {
    cancel_();
    return;
  }
  Close();
}

bool TaskGroup::Go(std::function<Error(const Context&)> fn) {
  // Counted before the thread exists, so a Close right after Go already waits for this task.
  if (!Add()) return false;
  // The thread holds its own references: it may outlive the group after a bounded Close.
  std::thread([shared = shared_, ctx = ctx_, fn = std::move(fn)] {
    Error err;
    try {
      err = fn(ctx);
    } catch (...) {
      err = CurrentExceptionError();
    }
    shared->Finish(err);
  }).detach();
  return true;
}

bool TaskGroup::Add() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->closing) return false;
  ++shared_->running;
  return true;
}

void TaskGroup::Finish(const Error& err) { shared_->Finish(err); }

void TaskGroup::OnIdle(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->running > 0) {
      shared_->idle_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void TaskGroup::Cancel() { cancel_(); }

int TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->running;
}

Error TaskGroup::Close() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->closing = true;
  }
  cancel_();
  return Wait();
}

TaskGroup::Closed TaskGroup::Close(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->closing = true;
  }
  cancel_();
  std::unique_lock<std::mutex> lock(shared_->mu);
  Closed out;
  // Returns the condition's final value, so false means that tasks were still running at the
  // deadline.
  out.finished = shared_->cv.wait_until(lock, deadline, [&] { return shared_->running == 0; });
  shared_->gave_up = !out.finished;
  out.err = Join(shared_->errors);
  return out;
}

Error TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
  shared_->gave_up = false;
  // errors is not cleared, so a repeated call returns the same failures.
  return Join(shared_->errors);
}

Error CurrentExceptionError() {
  try {
    // Rethrows the current exception so the handlers can sort it by type; with none in flight this
    // would terminate the process.
    throw;
  } catch (const std::exception& e) {
    return Errorf("panic: %s", e.what());
  } catch (...) {
    return NewError("panic: unknown exception");
  }
}

}  // namespace pellmora::base
