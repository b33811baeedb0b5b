// Hashing, comparison, signatures and randomness on OpenSSL 3.
//
// Keys, digests and signatures travel as std::string byte strings. Every function is thread-safe;
// a Sha256Hasher object is not (use one per task).
#ifndef PELLMORA_INTERNAL_BASE_CRYPTO_H_
#define PELLMORA_INTERNAL_BASE_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::base {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// SHA-256 of data.
Sha256Digest Sha256(std::string_view data);
// The digest as a 32-byte string.
std::string Sha256Bytes(std::string_view data);
// The digest as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
inline std::string_view DigestBytes(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Streaming SHA-256 for data that arrives in pieces (files, downloads).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  void Update(const void* data, size_t size);
  // The digest of everything given so far; the hasher then starts over empty.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reports whether a and b are equal, in time that depends only on their lengths. Unequal lengths
// give false.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the operating system's cryptographic random source. Fails only when the source
// does; callers must not fall back to weaker randomness.
Result<std::string> RandomBytes(size_t n);
// Fills buf with cryptographic random bytes; same failure as RandomBytes.
Error FillRandom(void* buf, size_t n);

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
// Private keys are the seed followed by the public key, 64 bytes in all.
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string public_key;   // 32 bytes
  std::string private_key;  // 64 bytes: seed, then public key
};

// A fresh key pair from the cryptographic random source.
Result<Ed25519KeyPair> Ed25519GenerateKey();
// The key pair derived from a 32-byte seed; fails on any other length.
Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);
// Signs message (plain Ed25519: no prehash, no context) with a 64-byte private key, or a 32-byte
// seed. Fails on another length, or when a 64-byte key's public half does not belong to its seed.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// Reports whether signature is a valid plain Ed25519 signature of message under the 32-byte
// public key. Wrong lengths give false.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_CRYPTO_H_
