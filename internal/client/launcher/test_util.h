// Helpers for the launcher's tests.
#ifndef PELLMORA_INTERNAL_CLIENT_LAUNCHER_TEST_UTIL_H_
#define PELLMORA_INTERNAL_CLIENT_LAUNCHER_TEST_UTIL_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace pellmora::launcher::testutil {

// A fresh folder removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "pellmora-launcher-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Polls pred every 10 ms until it holds or timeout passes; returns its last answer.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The stand-in game's JSON report, once written. The bound is generous: a loaded machine may
// take seconds to start the game under its guardian.
inline boost::json::object ReadReport(const std::string& path) {
  WaitUntil([&] { return std::filesystem::exists(path); }, std::chrono::seconds(30));
  return boost::json::parse(ReadText(path)).as_object();
}

// True while pid runs (a zombie counts as ended).
inline bool Alive(int pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

inline std::string BinaryDir() {
  const char* dir = std::getenv("PELLMORA_BINARY_DIR");
  return dir != nullptr ? dir : PELLMORA_TEST_BINARY_DIR;
}

inline std::string FakeGamePath() { return BinaryDir() + "/testing/fakegame/pellmora-fakegame"; }
inline std::string FakeSteamPath() { return BinaryDir() + "/testing/fakesteam/steam"; }

// The built program, which the guardian tests run as the guardian when it exists (else this test
// program plays the guardian).
inline std::string GuardianProgram() {
  std::string path = BinaryDir() + "/cmd/pellmora/pellmora";
  return std::filesystem::exists(path) ? path : "";
}

// Environment variable that makes the test program play a helper role instead of running tests.
inline constexpr char kRoleVariable[] = "PELLMORA_LAUNCHER_TEST_ROLE";

}  // namespace pellmora::launcher::testutil

#endif  // PELLMORA_INTERNAL_CLIENT_LAUNCHER_TEST_UTIL_H_
