// Helpers for the controller's tests: a private home folder for every test, fixture files and
// bounded polls.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_TEST_UTIL_H_
#define PELLMORA_INTERNAL_CLIENT_APP_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/clock.h"

namespace pellmora::app::testutil {

// A fresh folder that HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME point into for the scope's
// duration, so nothing a test does reaches the real user's folders. Removed at the end.
class TestHome {
 public:
  TestHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellmora-app-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    Swap("HOME", path_ + "/home");
    Swap("XDG_CONFIG_HOME", path_ + "/config");
    Swap("XDG_CACHE_HOME", path_ + "/cache");
    std::filesystem::create_directories(path_ + "/home");
  }
  ~TestHome() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Where the default configuration file lives for this home.
  std::string DefaultConfig() const { return path_ + "/config/Pellmora/client.json"; }

 private:
  void Swap(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file of the package's testdata folder.
inline std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELLMORA_SOURCE_DIR");
  return ReadText(std::string(src ? src : ".") + "/internal/client/app/testdata/" + name);
}

// The permission bits of path.
inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls pred every 5 ms until it holds or timeout passes; returns its last answer.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A manual clock for the controller's watchers and monitor, at a fixed calendar time.
inline std::shared_ptr<base::LoopClock> ManualClock() {
  return base::LoopClock::Manual(base::Clock::now(),
                                 base::WallClock::time_point(std::chrono::hours(24 * 365 * 56)));
}

// Waits until at least n waiters sleep on clock.
inline bool AwaitSleepers(const base::LoopClock& clock, int n) {
  return WaitUntil([&] { return clock.Waiting() >= n; });
}

}  // namespace pellmora::app::testutil

#endif  // PELLMORA_INTERNAL_CLIENT_APP_TEST_UTIL_H_
