// Feeds arbitrary bytes to the browser address check: what it passes on is an http or https
// address free of quotes, blanks and control characters, and checking it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/client/desktop/platform_glue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pellmora::desktop::SafeBrowserURL;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pellmora::base::Result<std::string> url = SafeBrowserURL(in);
  if (!url.ok()) return 0;
  const std::string& out = *url;
  if (out.rfind("https://", 0) != 0 && out.rfind("http://", 0) != 0) __builtin_trap();
  for (unsigned char c : out) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`') __builtin_trap();
  }
  pellmora::base::Result<std::string> again = SafeBrowserURL(out);
  if (!again.ok() || *again != out) __builtin_trap();
  return 0;
}
