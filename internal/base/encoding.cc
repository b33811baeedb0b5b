/*
 * Turns byte strings into base64 or hexadecimal text and back. Both base64 directions take an
 * alphabet and a padding rule from the form, then move 24 bits at a time, three bytes against four
 * characters, with a separate step for a shorter tail. A decoder stops at the first check that
 * fails and returns an error wrapping ErrBase64 or ErrHex, so no partial output reaches the
 * caller.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

namespace pellmora::base {

const Error ErrBase64 = NewError("illegal base64 data");
const Error ErrHex = NewError("invalid hex data");

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit index in the alphabet, or to -1 when it is not there. "=" is
// in neither alphabet, so padding that was not stripped beforehand is refused like any other bad
// byte.
constexpr std::array<int8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}

constexpr std::array<int8_t, 256> kStdReverse = ReverseTable(kStdAlphabet);
constexpr std::array<int8_t, 256> kUrlReverse = ReverseTable(kUrlAlphabet);

bool IsUrl(Base64Form f) { return f == Base64Form::kUrl || f == Base64Form::kRawUrl; }
bool IsPadded(Base64Form f) { return f == Base64Form::kStd || f == Base64Form::kUrl; }

Error BadByte(size_t offset) { return Errorf("%w at input byte %d", ErrBase64, offset); }

}  // namespace

std::string Base64Encode(Base64Form form, std::string_view data) {
  const char* alphabet = IsUrl(form) ? kUrlAlphabet.data() : kStdAlphabet.data();
  const bool pad = IsPadded(form);
  const size_t full = data.size() / 3;
  const size_t rest = data.size() % 3;
  // A tail of 1 or 2 bytes needs 2 or 3 characters, and padding fills it up to 4. Five bytes give
  // 4 + 4 = 8 characters padded and 4 + 3 = 7 unpadded.
  const size_t size = full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(size, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 3, o += 4) {
    const uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return out;
  // The tail sits at the top of the 24 bits with zeros below, which leaves the last character's
  // spare bits zero as Base64Decode demands. "f" is 0x66, so v is 0x660000 and the indexes are 25
  // and 32, "Zg".
  uint32_t v = uint32_t(in[0]) << 16;
  if (rest == 2) v |= uint32_t(in[1]) << 8;
  o[0] = alphabet[v >> 18 & 63];
  o[1] = alphabet[v >> 12 & 63];
  if (rest == 2) {
    o[2] = alphabet[v >> 6 & 63];
    if (pad) o[3] = '=';
  } else if (pad) {
    o[2] = '=';
    o[3] = '=';
  }
  return out;
}

Result<std::string> Base64Decode(Base64Form form, std::string_view text) {
  const auto& reverse = IsUrl(form) ? kUrlReverse : kStdReverse;
  size_t n = text.size();
  if (IsPadded(form)) {
    // Names the start of the incomplete group: 3 characters give offset 0, 5 give offset 4.
    if (n % 4 != 0) return BadByte(n - n % 4);
    // At most two "=" and only at the very end.
    if (n >= 1 && text[n - 1] == '=') {
      --n;
      if (n >= 1 && text[n - 1] == '=') --n;
    }
  } else if (n % 4 == 1) {
    // One leftover character holds 6 bits, too few for a byte.
    return BadByte(n - 1);
  }
  const size_t full = n / 4;
  const size_t rest = n % 4;  // 0, 2 or 3 characters left for 0, 1 or 2 bytes
  // rest is never 1 here: the raw forms refused it above, and a padded length is a multiple of
  // four less at most two. So rest - 1 is 1 or 2 bytes.
  std::string out(full * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 4, o += 3) {
    const int32_t a = reverse[in[0]], b = reverse[in[1]], c = reverse[in[2]], d = reverse[in[3]];
    // -1 has its sign bit set, so one test on the combined value covers four lookups. The loop
    // then finds which character to name.
    if ((a | b | c | d) < 0) {
      for (size_t k = 0; k < 4; ++k) {
        if (reverse[in[k]] < 0) return BadByte(i * 4 + k);
      }
    }
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = char(v >> 16);
    o[1] = char(v >> 8);
    o[2] = char(v);
  }
  if (rest == 0) return out;
  uint32_t v = 0;
  for (size_t k = 0; k < rest; ++k) {
    const int8_t d = reverse[in[k]];
    if (d < 0) return BadByte(full * 4 + k);
    v |= uint32_t(d) << (18 - 6 * k);
  }
  // The bits past the last whole byte must be zero, else two texts would name the same bytes.
  const uint32_t unused = rest == 2 ? v & 0xffff : v & 0xff;
  // "Zh==" ends in index 33, whose low four bits are 0001, so unused is 0x1000 and the text is
  // refused. The padding is already off n, which makes the offset 1, the "h".
  if (unused != 0) return BadByte(n - 1);
  o[0] = char(v >> 16);
  if (rest == 3) o[1] = char(v >> 8);
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    if (hi < 0) return Errorf("%w at input byte %d", ErrHex, i);
    const int lo = HexDigit(text[i + 1]);
    if (lo < 0) return Errorf("%w at input byte %d", ErrHex, i + 1);
    out[i / 2] = char(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    // The loop above checks whole pairs only, so the last character of an odd text is tested here.
    // "abg" names byte 2, while "abc" has good digits and fails for its length.
    if (HexDigit(text.back()) < 0) return Errorf("%w at input byte %d", ErrHex, text.size() - 1);
    return Errorf("%w: odd length", ErrHex);
  }
  return out;
}

}  // namespace pellmora::base
