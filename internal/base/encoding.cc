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
  const std::string_view alphabet = IsUrl(form) ? kUrlAlphabet : kStdAlphabet;
  const bool pad = IsPadded(form);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint8_t(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(data[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out.append("==");
  }
  return out;
}

Result<std::string> Base64Decode(Base64Form form, std::string_view text) {
  const auto& reverse = IsUrl(form) ? kUrlReverse : kStdReverse;
  size_t n = text.size();
  if (IsPadded(form)) {
    if (n % 4 != 0) return BadByte(n - n % 4);
    // At most two "=" and only at the very end.
    if (n >= 1 && text[n - 1] == '=') {
      --n;
      if (n >= 1 && text[n - 1] == '=') --n;
    }
  } else if (n % 4 == 1) {
    return BadByte(n - 1);
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t d = reverse[static_cast<uint8_t>(text[i])];
    if (d < 0) return BadByte(i);
    acc = acc << 6 | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits & 0xff));
    }
  }
  // The bits left over must be zero, else two texts would name the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return BadByte(n - 1);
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
    if (HexDigit(text.back()) < 0) return Errorf("%w at input byte %d", ErrHex, text.size() - 1);
    return Errorf("%w: odd length", ErrHex);
  }
  return out;
}

}  // namespace pellmora::base
