/*
 * Keeps each context as a shared state that ends once, with an error, when it is cancelled, its
 * deadline passes or a parent ends. All three go through ContextState::Cancel, which records the
 * error and then requests stop on the source, running the registered callbacks, including the
 * links that end child contexts. One detached thread serves the deadlines. Links, timer entries
 * and cancel functions hold a state weakly, so they do not keep it alive.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace pellmora::base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace internal {

using Callback = std::stop_callback<std::function<void()>>;

// A std::stop_callback can be neither copied nor moved, so it sits in this holder, whose
// unique_ptr can change hands.
class CallbackHandle {
 public:
  CallbackHandle(std::stop_token tok, std::function<void()> fn)
      : cb_(std::move(tok), std::move(fn)) {}

 private:
  Callback cb_;
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable_any cv;
  Error err;  // set once, before source.request_stop()
  std::optional<Clock::time_point> deadline;
  std::vector<std::unique_ptr<CallbackHandle>> parent_links;  // released when this one ends
  // Guarded by the DeadlineTimer's mutex, not by mu; set only while the timer holds an entry for
  // this state.
  std::optional<std::multimap<Clock::time_point, std::weak_ptr<ContextState>>::iterator>
      timer_entry;
  bool never_ends = false;

  // Ends the context with e; later calls do nothing.
  void Cancel(const Error& e);
};

namespace {

// One thread ends contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  void Add(const std::shared_ptr<ContextState>& s, Clock::time_point when) {
    std::lock_guard<std::mutex> lock(mu_);
    s->timer_entry = entries_.emplace(when, s);
    cv_.notify_one();
  }

  void Remove(ContextState* s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s->timer_entry) {
      entries_.erase(*s->timer_entry);
      s->timer_entry.reset();
    }
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Add's notification also lands here: asleep until 5 s when an entry for 2 s arrives, the
      // loop starts over and waits for 2 s.
      if (Clock::now() < first->first) {
        // A copy: the entry may be removed while the lock is released during the wait.
        const Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<ContextState> s = first->second.lock();
      // Reset before the entry is erased, so a later Remove does not use a dead iterator. A state
      // that is already gone just loses its entry.
      if (s) s->timer_entry.reset();
      entries_.erase(first);
      if (s) {
        // Cancel calls Remove, which takes mu_, and runs callbacks that may add new deadlines.
        lock.unlock();
        s->Cancel(ErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
};

std::shared_ptr<ContextState> BackgroundState() {
  static std::shared_ptr<ContextState> s = [] {
    auto st = std::make_shared<ContextState>();
    st->never_ends = true;
    return st;
  }();
  return s;
}

}  // namespace

void ContextState::Cancel(const Error& e) {
  std::vector<std::unique_ptr<CallbackHandle>> links;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first error stays: a deadline that passes after an explicit cancel changes nothing and
    // runs no callback again.
    if (err) return;
    err = e;
    links.swap(parent_links);
  }
  DeadlineTimer::Get().Remove(this);
  source.request_stop();  // runs OnDone callbacks on this thread
  cv.notify_all();
  // Dropping the links unregisters from the parents; done outside the lock since a parent may be
  // running the very callback that got here.
  links.clear();
}

}  // namespace internal

using internal::ContextState;

DoneRegistration::DoneRegistration() = default;
DoneRegistration::DoneRegistration(std::unique_ptr<internal::CallbackHandle> h)
    : handle_(std::move(h)) {}
DoneRegistration::DoneRegistration(DoneRegistration&&) noexcept = default;
DoneRegistration& DoneRegistration::operator=(DoneRegistration&&) noexcept = default;
DoneRegistration::~DoneRegistration() = default;
// Waits for the callback if it is running on another thread, so afterwards what it uses may be
// destroyed. Called from inside the callback itself, it does not wait.
void DoneRegistration::Reset() { handle_.reset(); }

Context::Context() : state_(internal::BackgroundState()) {}

Context Context::Background() { return Context(internal::BackgroundState()); }

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

// Cancel sets err before it requests stop, so once this is true Err is not empty.
bool Context::Done() const { return state_->source.stop_requested(); }

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  return DoneRegistration(
      std::make_unique<internal::CallbackHandle>(state_->source.get_token(), std::move(fn)));
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
}

namespace {

// Makes a child of the given parents with an optional deadline.
std::pair<Context, CancelFunc> MakeChild(std::vector<std::shared_ptr<ContextState>> parents,
                                         std::optional<Clock::time_point> deadline,
                                         Context (*wrap)(std::shared_ptr<ContextState>)) {
  auto child = std::make_shared<ContextState>();
  for (auto& p : parents) {
    std::lock_guard<std::mutex> lock(p->mu);
    // The earliest deadline wins: with a parent at 5 s, a request for 8 s becomes 5 s, and no
    // request inherits 5 s.
    if (p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
  }
  child->deadline = deadline;
  std::weak_ptr<ContextState> weak = child;
  for (auto& p : parents) {
    if (p->never_ends) continue;
    // Runs at once, on this thread, if the parent has already ended, so neither state's mutex may
    // be held here. The raw pointer is good because the callback runs either now, while parents
    // holds the state, or within the parent's own Cancel.
    auto link =
        std::make_unique<internal::CallbackHandle>(p->source.get_token(), [weak, praw = p.get()] {
          Error perr;
          {
            std::lock_guard<std::mutex> lock(praw->mu);
            perr = praw->err;
          }
          if (auto c = weak.lock()) c->Cancel(perr);
        });
    std::lock_guard<std::mutex> lock(child->mu);
    // A child that has ended has already given up its links, so a late one is dropped here, after
    // the lock is released.
    if (!child->err) child->parent_links.push_back(std::move(link));
  }
  if (deadline) {
    // Covers a zero or negative timeout too. If a parent had already ended, its error is already
    // in place and Cancel leaves it there.
    if (*deadline <= Clock::now()) {
      child->Cancel(ErrDeadlineExceeded);
    } else {
      internal::DeadlineTimer::Get().Add(child, *deadline);
    }
  }
  // Does nothing once the last Context of this state is gone.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {wrap(child), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return MakeChild({parent.state_}, std::nullopt,
                   [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeChild({parent.state_}, deadline,
                   [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> Detached(const Context& parent, Clock::duration limit) {
  std::optional<Clock::time_point> deadline;
  // A zero or negative limit means no deadline, leaving only the CancelFunc to end it; the
  // parent's end and deadline have no effect.
  if (limit > Clock::duration::zero()) deadline = Clock::now() + limit;
  return MakeChild({}, deadline,
                   [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> Merge(const Context& a, const Context& b) {
  // Ends with the error of whichever parent ends first, and takes the earlier of their deadlines.
  return MakeChild({a.state_, b.state_}, std::nullopt,
                   [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

}  // namespace pellmora::base
