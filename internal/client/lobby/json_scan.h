// A small validating JSON scanner over bytes in memory: finds where each value ends without
// building a tree, so a large listing can be walked one record at a time.
#ifndef PELLMORA_INTERNAL_CLIENT_LOBBY_JSON_SCAN_H_
#define PELLMORA_INTERNAL_CLIENT_LOBBY_JSON_SCAN_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// Walks the members of the object that starts exactly at s[pos], calling
// fn(string_view raw_key, string_view value) with the key literal (quotes included) and the
// value's text. Returns the offset just after the object, or kFail when it is not one
// well-formed object or fn returns false.
template <typename Fn>
size_t WalkObject(std::string_view s, size_t pos, Fn&& fn) {
  if (pos >= s.size() || s[pos] != '{') return kFail;
  size_t p = SkipWs(s, pos + 1);
  if (p < s.size() && s[p] == '}') return p + 1;
  for (;;) {
    if (p >= s.size() || s[p] != '"') return kFail;
    size_t key_end = ScanValue(s, p);
    if (key_end == kFail) return kFail;
    std::string_view key = s.substr(p, key_end - p);
    p = SkipWs(s, key_end);
    if (p >= s.size() || s[p] != ':') return kFail;
    p = SkipWs(s, p + 1);
    size_t end = ScanValue(s, p);
    if (end == kFail) return kFail;
    if (!fn(key, s.substr(p, end - p))) return kFail;
    p = SkipWs(s, end);
    if (p >= s.size()) return kFail;
    if (s[p] == '}') return p + 1;
    if (s[p] != ',') return kFail;
    p = SkipWs(s, p + 1);
  }
}

// WalkObject over the whole text obj, white space around allowed.
template <typename Fn>
bool ForEachMember(std::string_view obj, Fn&& fn) {
  size_t end = WalkObject(obj, SkipWs(obj, 0), std::forward<Fn>(fn));
  return end != kFail && SkipWs(obj, end) == obj.size();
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
