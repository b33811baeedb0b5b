/*
 * Checks fingerprint parsing, the pin check and bearer extraction without any network. MakeCert
 * builds real certificates with chosen validity bounds, PinOf derives the matching pin, and
 * CheckPin takes the time as an argument, so the boundary cases do not depend on the system clock.
 * Most checks run from tables whose failure output names the row or input.
 */
#include "internal/shared/fleet/pin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <vector>

namespace pellmora::fleet {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using Clock = system_clock::time_point;

constexpr char kLower[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A self-signed P-256 certificate valid from not_before to not_after (seconds since the epoch).
std::vector<uint8_t> MakeCert(int64_t not_before, int64_t not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers in X.509 start at zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("relay"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // The signature covers the fields set above, so signing has to come last.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into the
  // vector before OPENSSL_free releases it.
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Dereferences the result unchecked, which works because CertFingerprint yields 64 hex digits for
// any input.
Fingerprint PinOf(std::span<const uint8_t> der) { return *ParseFingerprint(CertFingerprint(der)); }

TEST(ParseFingerprint, AcceptedForms) {
  Fingerprint want = *ParseFingerprint(kLower);
  EXPECT_EQ(FingerprintHex(want), kLower);
  std::string upper_pairs;
  // Builds the form AA:BB:..., 32 upper-case pairs joined by 31 colons, 95 characters in all.
  for (size_t i = 0; i < 64; i += 2) {
    if (i) upper_pairs += ':';
    upper_pairs += static_cast<char>(toupper(kLower[i]));
    upper_pairs += static_cast<char>(toupper(kLower[i + 1]));
  }
  for (std::string text : {std::string(kLower), upper_pairs, "  SHA256:" + upper_pairs + " \t",
                           "sha256:" + std::string(kLower), "Sha256:" + std::string(kLower)}) {
    auto got = ParseFingerprint(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseFingerprint, Refusals) {
  std::string lower(kLower);
  // Wrong lengths are 31 bytes, 33 bytes, none at all and an odd 63 digits. The "g" and "0x" texts
  // have the right 64 characters and fail on a character that is not hex; the doubled prefix fails
  // because only one is removed.
  for (std::string text : {lower.substr(0, 62), lower + "00", std::string("sha256:"),
                           std::string(""), lower.substr(0, 63) + "g", lower.substr(0, 63),
                           "sha256:sha256:" + lower, "0x" + lower.substr(2)}) {
    auto got = ParseFingerprint(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(base::Is(got.error(), ErrBadFingerprint));
    EXPECT_EQ(got.error().Message(), "certificate fingerprint must be 64 hex digits");
  }
}

TEST(CertFingerprint, KnownDigest) {
  // SHA-256 of the three bytes "abc".
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(CertFingerprint(abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CheckPin, Cases) {
  const int64_t t0 = 1'800'000'000;  // 2027-01-15
  auto der = MakeCert(t0, t0 + 86400);
  // This bound is about 2.5e20 nanoseconds after the epoch, beyond the 9.2e18 a signed 64-bit
  // count can hold. It would overflow if CheckPin converted it to nanoseconds.
  auto far = MakeCert(t0, 253402300799);  // 9999-12-31T23:59:59Z
  Fingerprint pin = PinOf(der);
  Fingerprint other = pin;
  // Flips one bit in the last byte, so a comparison that stopped early would miss the difference.
  other[31] ^= 1;
  // Not a certificate, but the table pins its own digest. The row thereby passes the comparison
  // and reaches the parser, whose failure is reported as not currently valid.
  std::vector<uint8_t> junk = {1, 2, 3, 4};
  auto at = [](int64_t s) { return Clock(seconds(s)); };

  struct Case {
    const char* name;
    Fingerprint pin;
    std::vector<uint8_t> der;
    Clock now;
    const char* want;  // nullptr: accepted
  };
  // Both ends of the validity are accepted, while one second before the start and one nanosecond
  // after the end are refused.
  const Case cases[] = {
      {"inside", pin, der, at(t0 + 3600), nullptr},
      {"at not before", pin, der, at(t0), nullptr},
      {"at not after", pin, der, at(t0 + 86400), nullptr},
      {"before", pin, der, at(t0 - 1), "server certificate is not currently valid"},
      {"just after", pin, der, at(t0 + 86400) + std::chrono::nanoseconds(1),
       "server certificate is not currently valid"},
      {"expired", pin, der, at(t0 + 90 * 86400), "server certificate is not currently valid"},
      {"far future bound", PinOf(far), far, at(t0 + 3600), nullptr},
      {"other pin", other, der, at(t0 + 3600), "server certificate fingerprint mismatch"},
      {"no certificate", pin, {}, at(t0 + 3600), "server presented no certificate"},
      {"pinned junk", PinOf(junk), junk, at(t0), "server certificate is not currently valid"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckPin(c.pin, c.der, c.now);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
  // The table compares message text; these three check that callers can tell the errors apart with
  // base::Is.
  EXPECT_TRUE(base::Is(CheckPin(other, der, at(t0)), ErrFingerprintMismatch));
  EXPECT_TRUE(base::Is(CheckPin(pin, {}, at(t0)), ErrNoCertificate));
  EXPECT_TRUE(base::Is(CheckPin(pin, der, at(t0 - 1)), ErrCertificateNotValid));
}

TEST(Bearer, HeaderValues) {
  // "Bearer " with nothing after it fails the length test, while "Bearer" followed by four spaces
  // passes it and is then trimmed to nothing. Both give the empty text.
  const struct {
    const char* header;
    const char* want;
  } cases[] = {
      {"BEARER  abc  ", "abc"}, {"Bearer tok", "tok"}, {"bearer\ttok", ""}, {"Basic abc", ""},
      {"Bearer", ""},           {"Bearer ", ""},       {"Bearer    ", ""},  {"", ""},
      {"Bearerx tok", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bearer(std::string_view(c.header)), c.want) << c.header;

  namespace http = boost::beast::http;
  // Goes through the template overload; a request without the field must give the empty text.
  http::request<http::string_body> req;
  EXPECT_EQ(Bearer(req), "");
  req.insert(http::field::authorization, "Bearer first");
  // insert adds a second field with the same name instead of replacing the first, so this shows
  // that the first one wins.
  req.insert(http::field::authorization, "Bearer second");
  EXPECT_EQ(Bearer(req), "first");
}

}  // namespace
}  // namespace pellmora::fleet
