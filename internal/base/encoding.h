// Byte-string encodings: base64 in the standard and URL-safe alphabets, padded and unpadded, and
// hexadecimal text.
//
// Bytes travel as std::string (any byte value). Decoders are strict: they accept only the exact
// form of their encoding (no white space or line breaks, padding exactly as the form requires,
// unused trailing bits zero), so every byte string has one text and every text one byte string.
// All functions are pure and thread-safe.
#ifndef PELLMORA_INTERNAL_BASE_ENCODING_H_
#define PELLMORA_INTERNAL_BASE_ENCODING_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::base {

// One of the four base64 forms.
enum class Base64Form {
  kStd,     // alphabet A-Z a-z 0-9 + /, padded with "="
  kRawStd,  // standard alphabet, no padding
  kUrl,     // alphabet A-Z a-z 0-9 - _, padded with "="
  kRawUrl,  // URL-safe alphabet, no padding
};

// Every base64 decoding failure wraps this value: "illegal base64 data".
extern const Error ErrBase64;
// Every hexadecimal decoding failure wraps this value: "invalid hex data".
extern const Error ErrHex;

std::string Base64Encode(Base64Form form, std::string_view data);
// Fails (wrapping ErrBase64, naming the offset of the first bad input byte) on anything that is
// not exactly the form's encoding of some byte string.
Result<std::string> Base64Decode(Base64Form form, std::string_view text);

// Shorthands for the four forms.
inline std::string Base64StdEncode(std::string_view d) { return Base64Encode(Base64Form::kStd, d); }
inline std::string Base64RawStdEncode(std::string_view d) {
  return Base64Encode(Base64Form::kRawStd, d);
}
inline std::string Base64UrlEncode(std::string_view d) { return Base64Encode(Base64Form::kUrl, d); }
inline std::string Base64RawUrlEncode(std::string_view d) {
  return Base64Encode(Base64Form::kRawUrl, d);
}
inline Result<std::string> Base64StdDecode(std::string_view t) {
  return Base64Decode(Base64Form::kStd, t);
}
inline Result<std::string> Base64RawStdDecode(std::string_view t) {
  return Base64Decode(Base64Form::kRawStd, t);
}
inline Result<std::string> Base64UrlDecode(std::string_view t) {
  return Base64Decode(Base64Form::kUrl, t);
}
inline Result<std::string> Base64RawUrlDecode(std::string_view t) {
  return Base64Decode(Base64Form::kRawUrl, t);
}

// Lowercase hexadecimal text, two digits per byte.
std::string HexEncode(std::string_view data);
// Accepts digits of either letter case; fails (wrapping ErrHex) on an odd length or a non-digit.
Result<std::string> HexDecode(std::string_view text);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_ENCODING_H_
