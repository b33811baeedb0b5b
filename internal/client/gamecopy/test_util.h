// Helpers shared by this folder's tests.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_TEST_UTIL_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pellmora::gamecopy::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gamecopy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only folders left by a test must not stop the cleanup.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// This package's source folder: from the test runner's PELLMORA_SOURCE_DIR when set (compilers
// behind ccache may see relative source paths), else from this file's own path.
inline std::string PackageSourceDir() {
  if (const char* src = ::getenv("PELLMORA_SOURCE_DIR"); src && *src) {
    return std::string(src) + "/internal/client/gamecopy";
  }
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace pellmora::gamecopy::testing

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_TEST_UTIL_H_
