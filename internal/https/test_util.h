// Helpers shared by the package's tests.
#ifndef PELLMORA_INTERNAL_HTTPS_TEST_UTIL_H_
#define PELLMORA_INTERNAL_HTTPS_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace pellmora::https::testutil

#endif  // PELLMORA_INTERNAL_HTTPS_TEST_UTIL_H_
