// Fuzzes the launcher's readers of outside text: the process listing, lsof output, Steam's
// libraryfolders.vdf, the guardian's description and status records, and the proxy URL. The first
// byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/tree.h"

using namespace pellmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      for (const launcher::ProcessInfo& p : launcher::ParsePS(text)) {
        if (p.pid <= 0) __builtin_trap();
      }
      break;
    case 1: {
      const std::vector<uint16_t> expected = {10999, 10998, 0, 10999, 12000};
      auto found = launcher::ParseLSOFPorts(text, {1, 42, 100}, expected);
      if (found.size() > 3) __builtin_trap();
      break;
    }
    case 2:
      for (const std::string& path : launcher::LibraryFolderPaths(text)) {
        if (path.empty()) __builtin_trap();
      }
      break;
    case 3: {
      launcher::GuardianStatus status;
      (void)base::DecodeJson(text, &status);
      break;
    }
    case 4: {
      launcher::ProcessDescription desc;
      (void)base::DecodeJson(text, &desc);
      break;
    }
    case 5:
      (void)launcher::GameEnvironment({"A=1", "http_proxy=x"}, std::string(text));
      break;
  }
  return 0;
}
