/*
 * Turns fingerprint text into 32 raw bytes and back, and decides whether a peer's leaf certificate
 * matches a pin and is within its validity. ParseFingerprint supplies the pin that CheckPin
 * compares with the SHA-256 of the DER bytes; the dates are read only after that match. Bearer
 * separately extracts a token from an Authorization value. The functions keep no state between
 * calls.
 */
#include "internal/shared/fleet/pin.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace pellmora::fleet {

const base::Error ErrBadFingerprint =
    base::NewError("certificate fingerprint must be 64 hex digits");
const base::Error ErrNoCertificate = base::NewError("server presented no certificate");
const base::Error ErrFingerprintMismatch =
    base::NewError("server certificate fingerprint mismatch");
const base::Error ErrCertificateNotValid =
    base::NewError("server certificate is not currently valid");

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, which keeps the result independent of the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Seconds since the epoch of an ASN.1 time; false when it cannot be read.
bool Asn1Seconds(const ASN1_TIME* t, int64_t* out) {
  // ASN1_TIME_to_tm reads a null time as the current time, so null has to be refused first.
  if (t == nullptr) return false;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

}  // namespace

base::Result<Fingerprint> ParseFingerprint(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Removes one prefix at most, and before the colons go, since the prefix is recognised by its
  // own colon. A second "sha256:" stays in the digits and fails to decode.
  if (s.size() > 6 && EqualFold(s.substr(0, 7), "sha256:")) s.remove_prefix(7);
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != ':') digits.push_back(c);
  }
  base::Result<std::string> raw = base::HexDecode(digits);
  // 64 hex digits decode to 32 bytes; this size check also guards the copy into the fixed array.
  if (!raw.ok() || raw->size() != 32) return ErrBadFingerprint;
  Fingerprint fp{};
  std::copy(raw->begin(), raw->end(), fp.begin());
  return fp;
}

std::string FingerprintHex(const Fingerprint& fp) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(fp.data()), fp.size()));
}

std::string CertFingerprint(std::span<const uint8_t> der) { return base::Sha256Hex(AsText(der)); }

base::Error CheckPin(const Fingerprint& pin, std::span<const uint8_t> leaf_der,
                     std::chrono::system_clock::time_point now) {
  if (leaf_der.empty()) return ErrNoCertificate;
  base::Sha256Digest got = base::Sha256(AsText(leaf_der));
  if (!base::ConstantTimeEqual(
          base::DigestBytes(got),
          std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size()))) {
    return ErrFingerprintMismatch;
  }

  // d2i_X509 advances the pointer it is given, hence the separate p. Parsing comes after the
  // digest check, so bytes that do not match the pin never reach the parser.
  const unsigned char* p = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())), &X509_free);
  if (!cert) return ErrCertificateNotValid;
  int64_t not_before = 0, not_after = 0;
  if (!Asn1Seconds(X509_get0_notBefore(cert.get()), &not_before) ||
      !Asn1Seconds(X509_get0_notAfter(cert.get()), &not_after)) {
    return ErrCertificateNotValid;
  }
  // Compare in whole seconds plus a remainder: certificate times reach past the range of a
  // nanosecond clock (notAfter 9999-12-31 is common).
  auto since_epoch = now.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t now_s = secs.count();
  bool has_fraction = since_epoch > secs;
  if (now_s < not_before) return ErrCertificateNotValid;
  // With not_after at 100, a time of exactly 100 s passes and 100 s plus 1 ns fails. Flooring
  // alone would accept the rest of that last second.
  if (now_s > not_after || (now_s == not_after && has_fraction)) return ErrCertificateNotValid;
  return {};
}

std::string Bearer(std::string_view authorization) {
  // "Bearer " is exactly 7 characters and holds no token. The seventh must be a space; a tab there
  // does not count.
  if (authorization.size() <= 7 || !EqualFold(authorization.substr(0, 7), "bearer ")) return "";
  return std::string(TrimSpace(authorization.substr(7)));
}

}  // namespace pellmora::fleet
