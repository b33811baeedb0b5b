/*
 * Passes results between threads under one mutex: Deliver blocks on a condition variable until
 * there is space, Take frees space and wakes senders, and Done empties the queue and releases
 * them. The error helpers combine task failures and name the exception being handled, while Signal
 * latches a flag for its waiters.
 */
#include "internal/client/desktop/tasks.h"

#include <cxxabi.h>

#include <cstdlib>
#include <thread>
#include <typeinfo>

namespace pellmora::desktop {

ResultQueue::ResultQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void ResultQueue::Deliver(TaskResult r) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (done_) return;
    ++waiting_;
    cv_.wait(lock, [&] { return done_ || items_.size() < kCapacity; });
    --waiting_;
    if (done_) return;
    items_.push_back(std::move(r));
    // Copied under the lock because SetWake may replace wake_ from another thread.
    wake = wake_;
  }
  // Called outside the lock: the library's frame request may take its own locks. Done raised in
  // between is harmless: the window only asks for a frame it will not draw.
  if (wake && !IsDone()) wake();
}

std::vector<TaskResult> ResultQueue::Take(size_t max) {
  std::vector<TaskResult> out;
  {
    std::lock_guard lock(mu_);
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
  }
  // One Take can free several places, so every waiting sender is woken and rechecks for room.
  cv_.notify_all();
  return out;
}

void ResultQueue::Done() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    // Clearing also makes room, but a woken sender tests done_ before pushing, so nothing is
    // queued afterwards.
    items_.clear();
  }
  cv_.notify_all();
}

bool ResultQueue::IsDone() {
  std::lock_guard lock(mu_);
  return done_;
}

void ResultQueue::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

int ResultQueue::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

base::Error JoinTasks(base::TaskGroup& tasks, std::chrono::steady_clock::duration limit) {
  const base::TaskGroup::Closed closed = tasks.Close(std::chrono::steady_clock::now() + limit);
  if (closed.finished) return closed.err;
  return MergeErrors(closed.err, base::Errorf("desktop background tasks did not finish: %w",
                                              base::ErrDeadlineExceeded));
}

base::Error MergeErrors(const base::Error& a, const base::Error& b) {
  if (!a) return b;
  if (!b) return a;
  if (base::Is(a, b)) return a;
  if (base::Is(b, a)) return b;
  return base::Join(a, b);
}

base::Error PanicFailure(const std::string& name, const std::string& type) {
  return base::Errorf("desktop %s failed unexpectedly (%T)", name, type);
}

std::string CurrentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t->name();
  // The demangled name is allocated with malloc, hence free; after a failure it is null, which
  // free accepts.
  std::free(name);
  return out;
}

void Signal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::Raised() {
  std::lock_guard lock(mu_);
  return raised_;
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a Raise that came before the wait.
  return cv_.wait_until(lock, deadline, [&] { return raised_; });
}

}  // namespace pellmora::desktop
