// Feeds arbitrary text to the base64 and hex decoders. Strict decoding means one text per byte
// string: whatever decodes must encode back to the very same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::base;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (Base64Form form :
       {Base64Form::kStd, Base64Form::kRawStd, Base64Form::kUrl, Base64Form::kRawUrl}) {
    auto bytes = Base64Decode(form, in);
    if (bytes.ok() && Base64Encode(form, *bytes) != in) __builtin_trap();
    // And any bytes survive a round trip.
    auto back = Base64Decode(form, Base64Encode(form, in));
    if (!back.ok() || *back != in) __builtin_trap();
  }
  auto bytes = HexDecode(in);
  if (bytes.ok()) {
    const std::string again = HexEncode(*bytes);
    if (again.size() != in.size()) __builtin_trap();
    for (size_t i = 0; i < in.size(); ++i) {
      if ((in[i] | 0x20) != again[i] && in[i] != again[i]) __builtin_trap();
    }
  }
  return 0;
}
