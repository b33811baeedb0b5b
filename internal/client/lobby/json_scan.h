// A small validating JSON scanner over bytes in memory: finds where each value ends without
// building a tree, so a large listing can be walked one record at a time.
#ifndef PELLMORA_INTERNAL_CLIENT_LOBBY_JSON_SCAN_H_
#define PELLMORA_INTERNAL_CLIENT_LOBBY_JSON_SCAN_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace pellmora::lobby::json {

inline constexpr size_t kFail = std::string_view::npos;
// Deeper nesting is refused, as a bound on work for hostile input.
inline constexpr size_t kMaxDepth = 10000;

// The first offset at or after pos that is not JSON white space.
size_t SkipWs(std::string_view s, size_t pos);
// Scans the complete JSON value that starts exactly at pos; returns the offset just after it, or
// kFail when it is not one well-formed value.
size_t ScanValue(std::string_view s, size_t pos);
// Decodes a JSON string literal (quotes included). Invalid UTF-8 and lone surrogates become
// U+FFFD. False when the text is not exactly one string literal.
bool DecodeString(std::string_view quoted, std::string* out);
// The text is one JSON value with nothing but white space around it.
bool IsValue(std::string_view s);

// Walks the members of the object text obj (white space around allowed), calling
// fn(string_view raw_key, string_view value) with the key literal (quotes included) and the
// value's text. Returns false when obj is not one well-formed object or fn returns false.
template <typename Fn>
bool ForEachMember(std::string_view obj, Fn&& fn) {
  size_t p = SkipWs(obj, 0);
  if (p >= obj.size() || obj[p] != '{') return false;
  p = SkipWs(obj, p + 1);
  if (p < obj.size() && obj[p] == '}') return SkipWs(obj, p + 1) == obj.size();
  for (;;) {
    if (p >= obj.size() || obj[p] != '"') return false;
    size_t key_end = ScanValue(obj, p);
    if (key_end == kFail) return false;
    std::string_view key = obj.substr(p, key_end - p);
    p = SkipWs(obj, key_end);
    if (p >= obj.size() || obj[p] != ':') return false;
    p = SkipWs(obj, p + 1);
    size_t end = ScanValue(obj, p);
    if (end == kFail) return false;
    if (!fn(key, obj.substr(p, end - p))) return false;
    p = SkipWs(obj, end);
    if (p >= obj.size()) return false;
    if (obj[p] == '}') return SkipWs(obj, p + 1) == obj.size();
    if (obj[p] != ',') return false;
    p = SkipWs(obj, p + 1);
  }
}

// Walks the elements of the array text arr, calling fn(string_view value). Returns false when arr
// is not one well-formed array or fn returns false.
template <typename Fn>
bool ForEachElement(std::string_view arr, Fn&& fn) {
  size_t p = SkipWs(arr, 0);
  if (p >= arr.size() || arr[p] != '[') return false;
  p = SkipWs(arr, p + 1);
  if (p < arr.size() && arr[p] == ']') return SkipWs(arr, p + 1) == arr.size();
  for (;;) {
    size_t end = ScanValue(arr, p);
    if (end == kFail) return false;
    if (!fn(arr.substr(p, end - p))) return false;
    p = SkipWs(arr, end);
    if (p >= arr.size()) return false;
    if (arr[p] == ']') return SkipWs(arr, p + 1) == arr.size();
    if (arr[p] != ',') return false;
    p = SkipWs(arr, p + 1);
  }
}

}  // namespace pellmora::lobby::json

#endif  // PELLMORA_INTERNAL_CLIENT_LOBBY_JSON_SCAN_H_
