/*
 * Checks the base64 and hex functions against fixed texts, round trips and malformed input. The
 * failure cases compare the whole message, so they pin the reported offset and the order in which
 * the decoders run their checks, as well as the refusal itself.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace pellmora::base {
namespace {

using F = Base64Form;

TEST(Base64Test, KnownVectorsInEveryForm) {
  struct Case {
    std::string data, std, raw_std, url, raw_url;
  };
  // The rows cover tails of 0, 1 and 2 bytes. "\xfb\xff" yields indexes 62, 63 and 60, so it
  // reaches both letters in which the alphabets differ.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two letters.
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA", "AAAAAA==", "AAAAAA"},
  };
  for (const Case& c : cases) {
    const std::pair<F, std::string> forms[] = {
        {F::kStd, c.std}, {F::kRawStd, c.raw_std}, {F::kUrl, c.url}, {F::kRawUrl, c.raw_url}};
    for (const auto& [form, text] : forms) {
      EXPECT_EQ(Base64Encode(form, c.data), text) << int(form);
      auto back = Base64Decode(form, text);
      // Must stop the test on failure, since the next line reads the value.
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
      EXPECT_EQ(*back, c.data) << text;
    }
  }
}

// Uses all 256 byte values, so every alphabet letter and both high and low bits take part.
TEST(Base64Test, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  for (F form : {F::kStd, F::kRawStd, F::kUrl, F::kRawUrl}) {
    // Lengths run from 256 down to 253, leaving tails of 1, 0, 2 and 1 bytes. Each cut also shifts
    // how the bytes fall into groups of three.
    for (size_t cut = 0; cut < 4; ++cut) {  // every tail length
      const std::string data = all.substr(cut);
      auto back = Base64Decode(form, Base64Encode(form, data));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(Base64Test, StrictDecodingRefusesEverythingButTheExactForm) {
  struct Case {
    F form;
    std::string text;
    std::string message;
  };
  // Length is checked before content, so "Zm9v\n" is refused for its five characters and names
  // byte 4, the start of the incomplete group. In "Z===" only two "=" are stripped, and the third
  // is then met as a bad character at byte 1.
  const Case cases[] = {
      {F::kStd, "Zg", "illegal base64 data at input byte 0"},        // padding missing
      {F::kStd, "Zg=", "illegal base64 data at input byte 0"},       // padding short
      {F::kStd, "Z===", "illegal base64 data at input byte 1"},      // too much padding
      {F::kStd, "Zg==Zg==", "illegal base64 data at input byte 2"},  // padding inside
      {F::kStd, "Zh==", "illegal base64 data at input byte 1"},      // unused bits set
      {F::kStd, "Zm9v\n", "illegal base64 data at input byte 4"},    // no line breaks
      {F::kStd, " Zm9", "illegal base64 data at input byte 0"},
      {F::kStd, "-_8=", "illegal base64 data at input byte 0"},  // other alphabet
      {F::kUrl, "+/8=", "illegal base64 data at input byte 0"},
      {F::kRawStd, "Zg==", "illegal base64 data at input byte 2"},   // padding in a raw form
      {F::kRawUrl, "Zm9vY", "illegal base64 data at input byte 4"},  // impossible length
      {F::kRawUrl, "Zm8", ""},                                       // control: valid
      {F::kRawUrl, "Zm9", "illegal base64 data at input byte 2"},    // unused bits set
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.form, c.text);
    // An empty message marks a row that must decode. It differs from the row after it only in the
    // last character, whose spare bits are zero in "8" and not in "9".
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_TRUE(Is(got.error(), ErrBase64)) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
  }
}

TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  for (const char* text : {"0001abff", "0001ABFF", "0001aBfF"}) {
    auto got = HexDecode(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, std::string("\x00\x01\xab\xff", 4));
  }
}

TEST(HexTest, RefusesBadText) {
  // A bad digit is reported ahead of an odd length: "abg" and "ab cd" both have odd lengths, yet
  // the message names byte 2. Only "abc", with good digits throughout, gets the length message.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "invalid hex data: odd length"},      {"0g", "invalid hex data at input byte 1"},
      {"abg", "invalid hex data at input byte 2"},  {"ab cd", "invalid hex data at input byte 2"},
      {"0x12", "invalid hex data at input byte 1"},
  };
  for (const auto& [text, message] : cases) {
    auto got = HexDecode(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(Is(got.error(), ErrHex));
    EXPECT_EQ(got.error().Message(), message);
  }
}

}  // namespace
}  // namespace pellmora::base
