// Admission tickets: short Ed25519-signed texts that the coordinator issues for one session and a
// relay checks offline, once.
//
// Text: "v1." + base64url(claims JSON) + "." + base64url(signature of the text before it), both
// unpadded; at most 2048 characters.
#ifndef PELLMORA_INTERNAL_SHARED_TICKET_TICKET_H_
#define PELLMORA_INTERNAL_SHARED_TICKET_TICKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

namespace pellmora::ticket {

inline constexpr size_t kMaxTicketLength = 2048;
// Grace after exp for clock differences; also how long a used id is remembered past exp.
inline constexpr std::chrono::seconds kExpiryGrace{30};
// The furthest exp may lie ahead of the verifier's clock.
inline constexpr std::chrono::seconds kMaxLifetime{150};

// "invalid ticket"
extern const base::Error ErrInvalidTicket;
// "ticket expired"
extern const base::Error ErrTicketExpired;

struct Claims {
  std::string sub;   // account id
  std::string name;  // account display name
  std::string node;  // relay node that must admit it
  std::string ip;    // public IPv4 address for the room
  int64_t exp = 0;   // expiry, seconds since the epoch
  std::string jti;   // ticket id (NewID)
  int lim = 0;       // simultaneous sessions allowed to the account
  int64_t rate = 0;  // bytes per second per direction; 0: none

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("sub", &Claims::sub), JsonField("name", &Claims::name, kOmitEmpty),
        JsonField("node", &Claims::node), JsonField("ip", &Claims::ip),
        JsonField("exp", &Claims::exp), JsonField("jti", &Claims::jti),
        JsonField("lim", &Claims::lim, kOmitEmpty), JsonField("rate", &Claims::rate, kOmitEmpty));
  }
};

// 18 random bytes as unpadded base64url: always 24 characters. Fails only when the system's
// random source does. Thread-safe.
base::Result<std::string> NewID();

// Signs claims with a 64-byte Ed25519 private key. Fails with "invalid ticket signing key" for
// another key length and "incomplete ticket claims" when sub, node, ip or jti is empty or exp is
// zero. Thread-safe.
base::Result<std::string> Sign(std::string_view private_key, const Claims& claims);

// Checks a ticket with a 32-byte public key at `now` and returns its claims. Fails with
// ErrInvalidTicket (bad key, length, form, signature or claims; exp more than 150 s ahead) or
// ErrTicketExpired (now not earlier than exp + 30 s). Thread-safe.
base::Result<Claims> Verify(std::string_view public_key, std::string_view text,
                            std::chrono::system_clock::time_point now);

// A 32-byte public key from base64 in any of the four forms; else "ticket public key must be
// 32 bytes of base64".
base::Result<std::string> ParsePublicKey(std::string_view text);

// A 64-byte private key from base64 in any of the four forms: 32 bytes are a seed, 64 bytes the
// key itself. Fails with "ticket private key must be base64" or "ticket private key must be a
// 32-byte seed".
base::Result<std::string> ParsePrivateKey(std::string_view text);

// Bytes of base64 text with surrounding white space removed, trying standard padded, standard
// unpadded, URL-safe padded and URL-safe unpadded in that order; else "invalid base64".
base::Result<std::string> DecodeAny(std::string_view text);

// Standard padded base64: the form in which keys are written to files.
std::string EncodeKey(std::string_view key);

// The register of ticket ids a relay has admitted. Thread-safe.
class Replay {
 public:
  // True when id may be used now (it is then remembered until exp + 30 s); false when it was
  // used and is still remembered. Stale ids are dropped once more than 1024 are held.
  bool Use(std::string_view id, int64_t exp, std::chrono::system_clock::time_point now);
  // Ids held now.
  size_t Size() const;

 private:
  static constexpr size_t kSweepAbove = 1024;
  mutable std::mutex mu_;
  // id -> seconds since the epoch until which it counts as used.
  std::unordered_map<std::string, int64_t> used_;
};

}  // namespace pellmora::ticket

#endif  // PELLMORA_INTERNAL_SHARED_TICKET_TICKET_H_
