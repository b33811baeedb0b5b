#include "internal/base/task_group.h"

#include <exception>
#include <thread>

namespace pellmora::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  if (!Add()) return;
  std::thread([this, fn = std::move(fn)] {
    Error err;
    try {
      err = fn(ctx_);
    } catch (...) {
      err = CurrentExceptionError();
    }
    Finish(err);
  }).detach();
}

bool TaskGroup::Add() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return false;
  ++running_;
  return true;
}

void TaskGroup::Finish(const Error& err) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err && !Is(err, ErrCanceled) && !Is(err, ErrDeadlineExceeded)) errors_.push_back(err);
    if (--running_ == 0) {
      waiters.swap(idle_waiters_);
      cv_.notify_all();
    }
  }
  for (auto& w : waiters) w();
}

void TaskGroup::OnIdle(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ > 0) {
      idle_waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void TaskGroup::Cancel() { cancel_(); }

Error TaskGroup::Joined() { return Join(errors_); }

Error TaskGroup::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cancel_();
  return Wait();
}

Error TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  return Joined();
}

Error CurrentExceptionError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Errorf("panic: %s", e.what());
  } catch (...) {
    return NewError("panic: unknown exception");
  }
}

}  // namespace pellmora::base
