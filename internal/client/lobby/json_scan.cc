/*
 * Finds where JSON values end in a text held in memory, and turns string literals into UTF-8. The
 * scanners take an offset and return the offset just after what they matched, or kFail, so they
 * chain without copying. They check only their own piece: text left over behind it is for the
 * caller to refuse. Decoding first runs the string scanner over the literal and then relies on
 * that check when it reads escapes.
 */
#include "internal/client/lobby/json_scan.h"

#include <cstdint>
#include <cstring>

#include "internal/client/lobby/text.h"

namespace pellmora::lobby::json {
namespace {

inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 doubles as the validity test, so a value may be used in arithmetic only once the digit is
// known to be good.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans a string literal starting at s[pos] == '"'.
size_t ScanString(std::string_view s, size_t pos) {
  const size_t n = s.size();
  // Steps over the opening quote without looking at it; callers have tested it.
  ++pos;
  while (pos < n) {
    // Skip eight plain bytes at a time: none a quote, a backslash or a control byte.
    while (pos + 8 <= n) {
      // Copied with memcpy because the address need not be aligned for a 64-bit read.
      uint64_t w;
      std::memcpy(&w, s.data() + pos, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      // XOR turns a wanted byte into 0, and (x - 1) & ~x then sets its top bit: a quote gives
      // 0xFF, while 'a' gives 0x43 and then 0x42 & 0xBC = 0. The last term marks bytes below 0x20.
      // A borrow can wrongly mark a neighbour of a real hit, which only ends the fast loop early;
      // the byte-wise code below decides.
      uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
      if (special & kHigh) break;
      pos += 8;
    }
    if (pos >= n) break;
    // Unsigned, or bytes from 0x80 up could be negative and look like control bytes. Whether they
    // form valid UTF-8 is not checked here.
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return kFail;
    if (c != '\\') {
      ++pos;
      continue;
    }
    if (pos + 1 >= n) return kFail;
    switch (s[pos + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos += 2;
        break;
      case 'u':
        if (pos + 6 > n) return kFail;
        for (size_t k = 2; k < 6; ++k) {
          if (HexValue(s[pos + k]) < 0) return kFail;
        }
        pos += 6;
        break;
      default:
        return kFail;
    }
  }
  return kFail;
}

size_t ScanNumber(std::string_view s, size_t pos) {
  const size_t n = s.size();
  if (pos < n && s[pos] == '-') ++pos;
  if (pos >= n) return kFail;
  // A leading zero ends the integer part. For "012" the scan stops after the 0, and the caller
  // then fails on the leftover "12".
  if (s[pos] == '0') {
    ++pos;
  } else if (s[pos] >= '1' && s[pos] <= '9') {
    while (pos < n && IsDigit(s[pos])) ++pos;
  } else {
    return kFail;
  }
  if (pos < n && s[pos] == '.') {
    ++pos;
    // At least one digit must follow the point, so "1." is refused; the exponent has the same
    // rule.
    if (pos >= n || !IsDigit(s[pos])) return kFail;
    while (pos < n && IsDigit(s[pos])) ++pos;
  }
  if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= n || !IsDigit(s[pos])) return kFail;
    while (pos < n && IsDigit(s[pos])) ++pos;
  }
  return pos;
}

size_t ScanLiteral(std::string_view s, size_t pos, std::string_view word) {
  // substr stops at the end of the text, so a cut-off word simply compares unequal.
  if (s.substr(pos, word.size()) != word) return kFail;
  return pos + word.size();
}

}  // namespace

size_t SkipWs(std::string_view s, size_t pos) {
  while (pos < s.size() && IsWs(s[pos])) ++pos;
  return pos;
}

size_t ScanValue(std::string_view s, size_t pos) {
  // Open containers, innermost last: '{' or '['.
  std::string stack;
  const size_t n = s.size();
  // Each pass reads one scalar or opens one container. The explicit stack replaces recursion, so
  // deep nesting costs one byte per level instead of a call frame.
  for (;;) {
    if (pos >= n) return kFail;
    // One value (or the start of a container).
    switch (s[pos]) {
      case '{':
        pos = SkipWs(s, pos + 1);
        // An empty object is finished at once and never pushed, so it does not count towards
        // kMaxDepth.
        if (pos < n && s[pos] == '}') {
          ++pos;
          break;
        }
        if (stack.size() >= kMaxDepth) return kFail;
        stack.push_back('{');
        // Key and colon are consumed here, so the next pass always starts at a member's value.
        if (pos >= n || s[pos] != '"' || (pos = ScanString(s, pos)) == kFail) return kFail;
        pos = SkipWs(s, pos);
        if (pos >= n || s[pos] != ':') return kFail;
        pos = SkipWs(s, pos + 1);
        continue;
      case '[':
        pos = SkipWs(s, pos + 1);
        if (pos < n && s[pos] == ']') {
          ++pos;
          break;
        }
        if (stack.size() >= kMaxDepth) return kFail;
        stack.push_back('[');
        continue;
      case '"':
        pos = ScanString(s, pos);
        break;
      case 't':
        pos = ScanLiteral(s, pos, "true");
        break;
      case 'f':
        pos = ScanLiteral(s, pos, "false");
        break;
      case 'n':
        pos = ScanLiteral(s, pos, "null");
        break;
      default:
        pos = ScanNumber(s, pos);
        break;
    }
    if (pos == kFail) return kFail;
    // After a complete value: close containers or move to the next element or member.
    for (;;) {
      // The outermost value is complete. White space behind it is left for the caller.
      if (stack.empty()) return pos;
      pos = SkipWs(s, pos);
      if (pos >= n) return kFail;
      char top = stack.back();
      // A closer of the wrong kind does not match here and fails the comma test below.
      if ((top == '{' && s[pos] == '}') || (top == '[' && s[pos] == ']')) {
        stack.pop_back();
        ++pos;
        continue;
      }
      if (s[pos] != ',') return kFail;
      // A trailing comma is refused later: in "[1,]" the next pass meets ']' as a value, and in an
      // object the quote of a key is missing.
      pos = SkipWs(s, pos + 1);
      if (top == '{') {
        if (pos >= n || s[pos] != '"' || (pos = ScanString(s, pos)) == kFail) return kFail;
        pos = SkipWs(s, pos);
        if (pos >= n || s[pos] != ':') return kFail;
        pos = SkipWs(s, pos + 1);
      }
      break;
    }
  }
}

bool IsValue(std::string_view s) {
  size_t p = SkipWs(s, 0);
  size_t end = ScanValue(s, p);
  return end != kFail && SkipWs(s, end) == s.size();
}

bool DecodeString(std::string_view q, std::string* out) {
  // Cleared before anything is read, so a false result leaves *out empty, and q must not point
  // into *out.
  out->clear();
  if (q.size() < 2 || q.front() != '"' || ScanString(q, 0) != q.size()) return false;
  std::string_view body = q.substr(1, q.size() - 2);
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD.
  out->reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '\\') {
      char e = body[i + 1];
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          auto hex4 = [&](size_t at) {
            uint32_t v = 0;
            for (size_t k = 0; k < 4; ++k) v = v * 16 + HexValue(body[at + k]);
            return v;
          };
          uint32_t cp = hex4(i + 2);
          // Moves past this escape before looking for its second half.
          i += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' &&
              body[i + 1] == 'u') {
            bool hex_ok = true;
            for (size_t k = 2; k < 6; ++k) hex_ok = hex_ok && HexValue(body[i + k]) >= 0;
            uint32_t lo = hex_ok ? hex4(i + 2) : 0;
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // If the second escape is not a low half, i stays on it and the next pass decodes it
            // by itself.
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
          continue;
        }
        default:
          out->push_back(e);
          break;  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out->push_back(c);
      ++i;
      continue;
    }
    size_t len;
    DecodeUtf8(body, i, &len);
    // A valid character outside ASCII takes at least two bytes, so a length of 1 means a bad byte;
    // it is replaced and decoding goes on with the next one.
    if (len == 1) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out->append(body.substr(i, len));
    }
    i += len;
  }
  return true;
}

}  // namespace pellmora::lobby::json
