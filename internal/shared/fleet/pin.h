// Certificate fingerprints and the pin check that every pinned TLS connection runs.
//
// The relay, the coordinator and the clients trust a peer by the SHA-256 of its leaf
// certificate alone (no chain, no host name). The check is written once here over the leaf's DER
// bytes so that the QUIC (GnuTLS) and the HTTPS (OpenSSL) layers share it.
#ifndef PELLMORA_INTERNAL_SHARED_FLEET_PIN_H_
#define PELLMORA_INTERNAL_SHARED_FLEET_PIN_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::fleet {

// The SHA-256 of a certificate's DER bytes.
using Fingerprint = std::array<uint8_t, 32>;

// "certificate fingerprint must be 64 hex digits"
extern const base::Error ErrBadFingerprint;
// "server presented no certificate"
extern const base::Error ErrNoCertificate;
// "server certificate fingerprint mismatch"
extern const base::Error ErrFingerprintMismatch;
// "server certificate is not currently valid"
extern const base::Error ErrCertificateNotValid;

// Parses a fingerprint text: surrounding white space, a "sha256:" prefix in any letter case and
// ":" separators are allowed around 64 hex digits of either case. Fails with ErrBadFingerprint.
// Thread-safe.
base::Result<Fingerprint> ParseFingerprint(std::string_view text);

// The lowercase hex SHA-256 (64 characters) of a certificate's DER bytes. Thread-safe.
std::string CertFingerprint(std::span<const uint8_t> der);

// Lowercase hex text of a fingerprint (64 characters).
std::string FingerprintHex(const Fingerprint& fp);

// Checks a peer's leaf certificate (DER; empty when the peer sent none) against a pin at `now`:
// ErrNoCertificate when it is empty, ErrFingerprintMismatch when its SHA-256 differs from `pin`
// (compared in constant time), ErrCertificateNotValid when `now` lies outside
// [NotBefore, NotAfter] (both inclusive) or the validity cannot be read. Empty error on success.
// Thread-safe.
base::Error CheckPin(const Fingerprint& pin, std::span<const uint8_t> leaf_der,
                     std::chrono::system_clock::time_point now);

// The bearer token of an Authorization header value: when it is longer than 7 characters and
// begins with "bearer " in any letter case, the rest with surrounding white space removed; else
// the empty text. Thread-safe.
std::string Bearer(std::string_view authorization);

// Bearer of a request's first Authorization header (any request type whose operator[] takes a
// field name, such as Beast's).
template <typename Request>
requires requires(const Request& r) { r["Authorization"]; }
std::string Bearer(const Request& request) {
  auto value = request["Authorization"];
  return Bearer(std::string_view(value.data(), value.size()));
}

}  // namespace pellmora::fleet

#endif  // PELLMORA_INTERNAL_SHARED_FLEET_PIN_H_
