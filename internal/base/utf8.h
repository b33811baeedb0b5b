// UTF-8 decoding and Unicode white space, shared by the parsers that read outside text.
#ifndef PELLMORA_INTERNAL_BASE_UTF8_H_
#define PELLMORA_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace pellmora::base {

struct Rune {
  char32_t cp;  // U+FFFD when the bytes are not valid UTF-8
  size_t len;   // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence at s[i] (i < s.size()). Overlong forms, surrogates and values past
// U+10FFFF are invalid. Thread-safe.
Rune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of cp; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t cp);

// Unicode white space as Go's unicode.IsSpace: the ASCII space characters, U+0085, U+00A0 and
// the space separators.
bool IsUnicodeSpace(char32_t r);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_UTF8_H_
