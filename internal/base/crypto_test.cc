/*
 * Checks hashing, comparison, randomness and Ed25519 against published answers and against damaged
 * input. Expected values are written as hex and pass through Unhex where raw bytes are needed. The
 * reference vectors fix the derived public key, the private key layout and the exact signature.
 * The refusal tests then start from a working key pair and change single bits, lengths or the key
 * itself.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace pellmora::base {
namespace {

// Malformed hex is recorded as a test failure and gives an empty string, so a failed result is
// never dereferenced and the calling test goes on.
std::string Unhex(std::string_view text) {
  auto b = HexDecode(text);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}

TEST(Sha256Test, KnownDigestsOneShotAndStreaming) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& [data, hex] : cases) {
    EXPECT_EQ(Sha256Hex(data), hex);
    EXPECT_EQ(Sha256Bytes(data), Unhex(hex));
    // Uneven pieces must hash like the whole.
    Sha256Hasher h;
    // The 1000-byte input goes in as 142 pieces of 7 bytes and a last one of 6, which substr
    // shortens by itself. "abc" fits in a single piece.
    for (size_t i = 0; i < data.size(); i += 7) h.Update(std::string_view(data).substr(i, 7));
    EXPECT_EQ(HexEncode(DigestBytes(h.Finish())), hex);
    // Finish starts over.
    h.Update(data);
    // The same digest a second time shows that nothing of the first round stayed in the hasher.
    EXPECT_EQ(HexEncode(DigestBytes(h.Finish())), hex);
  }
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The strings with an embedded NUL are given a length of 3. Without it both would end at the NUL
  // as "a" and compare equal, and the row would not show that bytes after a NUL count.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret2", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "/" << c.b;
}

TEST(RandomBytesTest, GivesFreshBytesOfTheAskedLength) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two random 32-byte strings are equal with a chance of 1 in 2^256, so a match would mean the
  // source repeats itself.
  EXPECT_NE(*a, *b);
  // Asking for zero bytes is a valid request and succeeds with an empty string.
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Vector {
  // Every field is hex text, two digits to a byte: 64 digits for a seed or public key, 128 for a
  // signature. The message "72" is therefore the single byte 0x72.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
constexpr Ed25519Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Test, MatchesReferenceVectors) {
  for (const auto& v : kVectors) {
    auto pair = Ed25519FromSeed(Unhex(v.seed));
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_EQ(HexEncode(pair->public_key), v.pub);
    // Pins the layout of the private key, seed first and public key second, which Ed25519Sign
    // relies on when it splits the key.
    EXPECT_EQ(pair->private_key, Unhex(v.seed) + Unhex(v.pub));
    const std::string msg = Unhex(v.msg);
    // The 64-byte key and the bare seed sign alike; Ed25519 is deterministic.
    for (const std::string& key : {pair->private_key, Unhex(v.seed)}) {
      auto sig = Ed25519Sign(key, msg);
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_EQ(HexEncode(*sig), v.sig);
    }
    EXPECT_TRUE(Ed25519Verify(pair->public_key, msg, Unhex(v.sig)));
  }
}

TEST(Ed25519Test, VerifyRefusesAnyChange) {
  auto pair = Ed25519GenerateKey();
  ASSERT_TRUE(pair.ok());
  const std::string msg = "v1.eyJ0aWNrZXQiOjF9";
  auto sig = Ed25519Sign(pair->private_key, msg);
  ASSERT_TRUE(sig.ok());
  // The unchanged triple has to verify first, or the refusals below would prove nothing.
  ASSERT_TRUE(Ed25519Verify(pair->public_key, msg, *sig));

  std::string bad_sig = *sig;
  bad_sig[10] ^= 1;
  std::string bad_msg = msg;
  // XOR with 1 flips the lowest bit, so the final '9' (0x39) becomes '8' (0x38) and the length
  // stays the same.
  bad_msg.back() ^= 1;
  std::string bad_pub = pair->public_key;
  // The changed key may fail to load or may load as a different key; the answer must be false
  // either way.
  bad_pub[0] ^= 1;
  auto other = Ed25519GenerateKey();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->public_key, pair->public_key);
  struct Case {
    std::string pub, msg, sig;
  };
  // The rows with a 63-byte signature, a 65-byte signature and a 31-byte key are refused by length
  // before OpenSSL sees them. Those with a flipped bit have correct lengths and get past that
  // check.
  const Case cases[] = {
      {pair->public_key, msg, bad_sig},
      {pair->public_key, bad_msg, *sig},
      {bad_pub, msg, *sig},
      {other->public_key, msg, *sig},
      {pair->public_key, msg, sig->substr(0, 63)},
      {pair->public_key, msg, *sig + "x"},
      {pair->public_key.substr(1), msg, *sig},
      {std::string(32, '\0'), msg, std::string(64, '\0')},
  };
  for (const Case& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig));
}

TEST(Ed25519Test, RefusesMalformedPrivateKeys) {
  auto pair = Ed25519FromSeed(Unhex(kVectors[0].seed));
  ASSERT_TRUE(pair.ok());
  std::string mismatched = pair->private_key;
  // Index 40 lies in the public half, which covers bytes 32 to 63. The length is still 64, so only
  // the comparison with the derived public key can refuse it.
  mismatched[40] ^= 1;  // public half no longer derived from the seed
  // The other keys have 31, 48 and 0 bytes, none of which is one of the two accepted lengths, 32
  // and 64.
  for (const std::string& key :
       {mismatched, std::string(31, 'k'), std::string(48, 'k'), std::string()}) {
    EXPECT_FALSE(Ed25519Sign(key, "m").ok()) << key.size();
  }
  // One byte too many is refused, not cut down to 32.
  EXPECT_FALSE(Ed25519FromSeed(std::string(33, 's')).ok());
  EXPECT_FALSE(Ed25519FromSeed("").ok());
}

}  // namespace
}  // namespace pellmora::base
