// Helpers shared by the package's tests, and by tests of its users that need a name lookup that
// hangs.
#ifndef PELLMORA_INTERNAL_HTTPS_TEST_UTIL_H_
#define PELLMORA_INTERNAL_HTTPS_TEST_UTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace pellmora::https::testutil {

// Polls cond every 5 ms until it holds or limit passes; its last answer.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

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
  std::function<base::Result<std::vector<std::string>>(const std::string&)> Lookup() const {
    return [gate = gate_, name = name_](const std::string& host) {
      if (host == name) {
        std::unique_lock lock(gate->mu);
        ++gate->entered;
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
      }
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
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
    return Eventually([&] { return held_.expired(); });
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

// A TCP port on 127.0.0.1 that listens and never accepts: where a late lookup answer points, so
// a test can tell whether anything connected to it after the request was given up.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // Zero when the socket could not be set up.
  uint16_t port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool Connected() const {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

}  // namespace pellmora::https::testutil

#endif  // PELLMORA_INTERNAL_HTTPS_TEST_UTIL_H_
