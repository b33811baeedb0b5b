/*
 * Folds and trims UTF-8 text one code point at a time, with DecodeUtf8 as the shared reader.
 * Malformed input does not stop the work, since the decoder reports U+FFFD with length 1 and a
 * caller can move on by one byte. Lower-casing writes that replacement out, while trimming keeps
 * the bytes and returns a view into the caller's text, which must outlive it.
 */
#include "internal/client/lobby/text.h"

#include <algorithm>

#include "internal/base/utf8.h"

namespace pellmora::lobby {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The binary search needs kLowerRuns sorted by first.
uint32_t LowerRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const internal::LowerRun* begin = internal::kLowerRuns;
  const internal::LowerRun* end = begin + internal::kLowerRunCount;
  // The last run starting at or before cp.
  auto it = std::upper_bound(begin, end, cp,
                             [](uint32_t v, const internal::LowerRun& r) { return v < r.first; });
  if (it == begin) return cp;
  --it;
  uint32_t off = cp - it->first;
  // In a run with first 0x100 and stride 2, 0x102 has offset 2 and index 1, while 0x101 falls
  // between the steps and stays unchanged.
  if (off % it->stride != 0 || off / it->stride >= it->count) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + it->delta);
}

bool IsSpace(uint32_t cp) { return base::IsUnicodeSpace(cp); }

}  // namespace

// Requires i < s.size(), because the first byte is read before the length check.
uint32_t DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  uint32_t cp;
  // The narrowed range applies to the second byte only and shuts out overlong forms, surrogates
  // and values above U+10FFFF: E0 80 80 fails because 80 is below A0.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  if (i + n > s.size()) return kReplacement;
  if (b(1) < lo || b(1) > hi) return kReplacement;
  cp = (cp << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  *len = n;
  return cp;
}

void AppendUtf8(std::string* out, uint32_t cp) { base::AppendRune(*out, cp); }

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp = DecodeUtf8(s, i, &len);
    AppendUtf8(&out, LowerRune(cp));
    i += len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    uint32_t cp = DecodeUtf8(s, start, &len);
    if (!IsSpace(cp) || (cp == 0xFFFD && len == 1)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    size_t len;
    uint32_t cp = DecodeUtf8(s, k, &len);
    // The sequence must end exactly at end; otherwise the tail is malformed and trimming stops.
    if (k + len != end || !IsSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace pellmora::lobby
