/*
 * Builds and checks signed tickets, reads their keys from base64 and remembers which ticket ids
 * were used. Sign joins version, encoded claims and signature with dots; Verify takes them apart
 * again and trusts no claim before the signature holds. Verify does not consult Replay, so a
 * caller that wants single use passes the returned jti and exp to Replay::Use afterwards. Both
 * work in whole seconds and end a ticket's life at the same bound, exp plus the grace. Replay
 * holds the only changing state, under its mutex.
 */
#include "internal/shared/ticket/ticket.h"

#include <limits>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace pellmora::ticket {

const base::Error ErrInvalidTicket = base::NewError("invalid ticket");
const base::Error ErrTicketExpired = base::NewError("ticket expired");

namespace {

constexpr std::string_view kVersion = "v1";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whole seconds of t (rounded down), so that comparisons with whole-second bounds are exact:
// t < b holds exactly when Seconds(t) < b for a whole-second b.
int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// exp comes out of the ticket and can be any 64-bit value. With exp at the int64 maximum, adding
// 30 stays at the maximum instead of wrapping to a negative time that would look long past.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

base::Result<std::string> NewID() {
  // 18 bytes are 144 bits, exactly 24 characters of 6 bits, so no padding arises.
  base::Result<std::string> raw = base::RandomBytes(18);
  if (!raw.ok()) return raw.error();
  return base::Base64RawUrlEncode(*raw);
}

base::Result<std::string> Sign(std::string_view private_key, const Claims& claims) {
  if (private_key.size() != base::kEd25519PrivateKeySize) {
    return base::NewError("invalid ticket signing key");
  }
  if (claims.sub.empty() || claims.node.empty() || claims.ip.empty() || claims.jti.empty() ||
      claims.exp == 0) {
    return base::NewError("incomplete ticket claims");
  }
  // The signature covers the version and the encoded claims as text, including the dot between
  // them.
  std::string text =
      std::string(kVersion) + "." + base::Base64RawUrlEncode(base::EncodeJson(claims));
  base::Result<std::string> sig = base::Ed25519Sign(private_key, text);
  if (!sig.ok()) return sig.error();
  text += ".";
  text += base::Base64RawUrlEncode(*sig);
  return text;
}

base::Result<Claims> Verify(std::string_view public_key, std::string_view text,
                            std::chrono::system_clock::time_point now) {
  if (public_key.size() != base::kEd25519PublicKeySize || text.size() > kMaxTicketLength) {
    return ErrInvalidTicket;
  }
  const size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return ErrInvalidTicket;
  const size_t dot2 = text.find('.', dot1 + 1);
  // Exactly two dots are allowed; a third one anywhere refuses the text.
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return ErrInvalidTicket;
  }
  if (text.substr(0, dot1) != kVersion) return ErrInvalidTicket;
  base::Result<std::string> sig = base::Base64RawUrlDecode(text.substr(dot2 + 1));
  if (!sig.ok()) return ErrInvalidTicket;
  // The check runs over the characters as received, not over re-encoded claims, so another
  // spelling of the same claims fails.
  if (!base::Ed25519Verify(public_key, text.substr(0, dot2), *sig)) return ErrInvalidTicket;

  base::Result<std::string> body = base::Base64RawUrlDecode(text.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!body.ok()) return ErrInvalidTicket;
  Claims claims;
  if (base::DecodeJson(*body, &claims)) return ErrInvalidTicket;
  // An empty ip is let through and left to the caller to compare.
  if (claims.sub.empty() || claims.node.empty() || claims.jti.empty()) return ErrInvalidTicket;

  const int64_t now_s = Seconds(now);
  // With exp = 1060, second 1089 still passes and 1090 is expired.
  if (now_s >= SaturatingAdd(claims.exp, kExpiryGrace.count())) return ErrTicketExpired;
  // With now = 1000, exp = 1150 is the furthest accepted and 1151 is refused.
  if (SaturatingAdd(claims.exp, -kMaxLifetime.count()) > now_s) return ErrInvalidTicket;
  return claims;
}

base::Result<std::string> DecodeAny(std::string_view text) {
  std::string_view s = TrimSpace(text);
  for (base::Base64Form form : {base::Base64Form::kStd, base::Base64Form::kRawStd,
                                base::Base64Form::kUrl, base::Base64Form::kRawUrl}) {
    base::Result<std::string> out = base::Base64Decode(form, s);
    if (out.ok()) return out;
  }
  return base::NewError("invalid base64");
}

base::Result<std::string> ParsePublicKey(std::string_view text) {
  base::Result<std::string> key = DecodeAny(text);
  if (!key.ok() || key->size() != base::kEd25519PublicKeySize) {
    return base::NewError("ticket public key must be 32 bytes of base64");
  }
  return key;
}

base::Result<std::string> ParsePrivateKey(std::string_view text) {
  base::Result<std::string> key = DecodeAny(text);
  if (!key.ok()) return base::NewError("ticket private key must be base64");
  // The length alone tells the two kinds apart: a seed is expanded to the 64-byte key, so callers
  // get the same size either way.
  if (key->size() == base::kEd25519SeedSize) {
    base::Result<base::Ed25519KeyPair> pair = base::Ed25519FromSeed(*key);
    if (!pair.ok()) return pair.error();
    return std::move(pair->private_key);
  }
  if (key->size() == base::kEd25519PrivateKeySize) return key;
  return base::NewError("ticket private key must be a 32-byte seed");
}

std::string EncodeKey(std::string_view key) { return base::Base64StdEncode(key); }

bool Replay::Use(std::string_view id, int64_t exp, std::chrono::system_clock::time_point now) {
  const int64_t now_s = Seconds(now);
  // The lock spans lookup and insertion; otherwise two threads with the same id could both be
  // admitted.
  std::lock_guard lock(mu_);
  if (used_.size() > kSweepAbove) {
    std::erase_if(used_, [&](const auto& kv) { return kv.second <= now_s; });
  }
  std::string key(id);
  auto it = used_.find(key);
  // A stale entry that no sweep has removed yet does not block its id; the line below overwrites
  // it. This test and the sweep agree on the edge: at now_s equal to the stored second the entry
  // no longer counts.
  if (it != used_.end() && now_s < it->second) return false;
  used_[std::move(key)] = SaturatingAdd(exp, kExpiryGrace.count());
  return true;
}

size_t Replay::Size() const {
  std::lock_guard lock(mu_);
  return used_.size();
}

}  // namespace pellmora::ticket
