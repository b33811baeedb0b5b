// A name lookup for tests of callers that must not wait for a hanging one.
#ifndef PELLMORA_INTERNAL_BASE_LOOKUP_TEST_UTIL_H_
#define PELLMORA_INTERNAL_BASE_LOOKUP_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/lookup.h"

namespace pellmora::base::testutil {

// A name lookup that never answers for one name until released, as with a DNS server that does
// not answer, and then answers 127.0.0.1; every other name is 127.0.0.1 at once. The wait is
// bounded (10 s), so a caller that waits for the answer fails its test instead of hanging it.
class HangingLookup {
 public:
  explicit HangingLookup(std::string name)
      : gate_(std::make_shared<Gate>()), held_(gate_), name_(std::move(name)) {}
  ~HangingLookup() { Release(); }
  HangingLookup(const HangingLookup&) = delete;
  HangingLookup& operator=(const HangingLookup&) = delete;

  // The lookup; every copy shares this gate.
  HostLookup Lookup() const {
    return [gate = gate_, name = name_](const std::string& host) {
      if (host == name) {
        std::unique_lock lock(gate->mu);
        ++gate->entered;
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
      }
      return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
    };
  }

  // How many lookups of the name have begun.
  int Entered() const {
    std::lock_guard lock(gate_->mu);
    return gate_->entered;
  }

  // Lets every lookup of the name answer, now and later.
  void Release() {
    if (!gate_) return;
    std::lock_guard lock(gate_->mu);
    gate_->released = true;
    gate_->cv.notify_all();
  }

  // Releases, then waits (bounded) until no copy of the lookup is left: every lookup thread has
  // returned and dropped its own. The caller must have dropped the copies it gave out.
  bool ReleaseAndAwaitReturn() {
    Release();
    gate_.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held_.expired() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return held_.expired();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;        // guarded by mu
    bool released = false;  // guarded by mu
  };
  std::shared_ptr<Gate> gate_;
  std::weak_ptr<Gate> held_;
  std::string name_;
};

}  // namespace pellmora::base::testutil

#endif  // PELLMORA_INTERNAL_BASE_LOOKUP_TEST_UTIL_H_
