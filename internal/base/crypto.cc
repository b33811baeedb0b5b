/*
 * Wraps OpenSSL's digests, Ed25519 keys and random generator in functions that take byte strings
 * and return errors as values. Key generation draws a seed through FillRandom and hands it to
 * Ed25519FromSeed, which builds the 64-byte private key that Ed25519Sign later splits and checks.
 * Random, key and signing failures go through OpenSslError, which empties this thread's OpenSSL
 * error queue. Ed25519Verify clears the queue itself and answers only true or false.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/base/encoding.h"

namespace pellmora::base {

namespace {

// The newest OpenSSL error of this thread as an error value; the queue is cleared.
Error OpenSslError(std::string_view what) {
  // The code must be read before the queue is cleared. It is 0 when OpenSSL recorded no reason,
  // and the message is then just "ed25519: sign failed", for example.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, std::string_view(buf));
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  // EVP_Digest with SHA-256 cannot fail short of memory exhaustion inside OpenSSL.
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// DigestBytes only views the temporary digest, so the copy into a string has to happen within this
// one expression.
std::string Sha256Bytes(std::string_view data) { return std::string(DigestBytes(Sha256(data))); }

std::string Sha256Hex(std::string_view data) { return HexEncode(DigestBytes(Sha256(data))); }

struct Sha256Hasher::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  // Initialising again starts a new hash in the same context, without a new allocation.
  void Reset() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->Reset(); }
// The destructor and moves are defined here because unique_ptr needs the complete State. A
// moved-from hasher holds no state and may only be destroyed or assigned to.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256Hasher::Update(const void* data, size_t size) {
  // Skipping empty input keeps the null pointer of a default string_view away from OpenSSL.
  if (size > 0) EVP_DigestUpdate(state_->ctx.get(), data, size);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &len);
  // A finalised context takes no more data until it is initialised again, so this must come before
  // the next Update.
  state_->Reset();
  return d;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp goes through all bytes wherever the first difference lies, while memcmp may stop
  // early and so reveal its position through timing.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests are split: INT_MAX + 5 bytes become one
    // chunk of INT_MAX and one of 5. If a later chunk fails, the buffer is partly filled and must
    // not be used.
    const int chunk = n > size_t(INT_MAX) ? INT_MAX : int(n);
    if (RAND_bytes(p, chunk) != 1) return OpenSslError("crypto/rand");
    p += chunk;
    n -= size_t(chunk);
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = FillRandom(out.data(), n)) return err;
  return out;
}

Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Errorf("ed25519: bad seed length: %d", seed.size());
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return OpenSslError("ed25519: load seed");
  std::string pub(kEd25519PublicKeySize, '\0');
  // len goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check after the call.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kEd25519PublicKeySize) {
    return OpenSslError("ed25519: derive public key");
  }
  Ed25519KeyPair pair;
  // With all 64 bytes reserved, the appends do not reallocate and leave a copy of the seed in
  // freed memory.
  pair.private_key.reserve(kEd25519PrivateKeySize);
  pair.private_key.append(seed);
  pair.private_key.append(pub);
  // The move must follow the append above, which still needs the contents of pub.
  pair.public_key = std::move(pub);
  return pair;
}

Result<Ed25519KeyPair> Ed25519GenerateKey() {
  std::string seed(kEd25519SeedSize, '\0');
  if (Error err = FillRandom(seed.data(), seed.size())) return err;
  auto pair = Ed25519FromSeed(seed);
  // OPENSSL_cleanse is not optimised away as a plain memset could be. It runs whether or not the
  // derivation worked, because the result is held in pair first.
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize && private_key.size() != kEd25519SeedSize) {
    return Errorf("ed25519: bad private key length: %d", private_key.size());
  }
  // Both accepted lengths begin with the seed, so a 32-byte key is taken whole and a 64-byte key
  // gives its first half.
  const std::string_view seed = private_key.substr(0, kEd25519SeedSize);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return OpenSslError("ed25519: load private key");
  if (private_key.size() == kEd25519PrivateKeySize) {
    // A mismatched public half would yield signatures that verify under no published key.
    unsigned char pub[kEd25519PublicKeySize];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) {
      return OpenSslError("ed25519: derive public key");
    }
    if (!ConstantTimeEqual(std::string_view(reinterpret_cast<char*>(pub), len),
                           private_key.substr(kEd25519SeedSize))) {
      return NewError("ed25519: private key does not match its public key");
    }
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message is signed in one call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return OpenSslError("ed25519: sign");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return OpenSslError("ed25519: sign");
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(public_key.data()),
                                          public_key.size()));
  if (!key) {
    // A refused key is an ordinary false here. An entry left in the queue could be reported by
    // OpenSslError as the cause of a later, unrelated failure.
    ERR_clear_error();
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (rc != 1) ERR_clear_error();
  // Only 1 means valid; 0 and negative results both count as refusal.
  return rc == 1;
}

}  // namespace pellmora::base
