// Entry function of the ticket fuzzer, shared by the libFuzzer program and the test that replays
// its seed corpus. Takes arbitrary bytes, must never crash, and traps when an invariant breaks.
#ifndef PELLMORA_INTERNAL_SHARED_TICKET_FUZZ_TARGETS_H_
#define PELLMORA_INTERNAL_SHARED_TICKET_FUZZ_TARGETS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/shared/ticket/ticket.h"

namespace pellmora::ticket::fuzz {

// The seeds are signed with the key of this seed, for this moment.
inline constexpr char kSeedByte = '\x07';
inline constexpr int64_t kNow = 1'800'000'000;

// Ticket parsing and verification, key parsing and the replay register over one input text.
inline int Tickets(const uint8_t* data, size_t size) {
  static const base::Ed25519KeyPair keys = *base::Ed25519FromSeed(std::string(32, kSeedByte));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

  auto claims = Verify(keys.public_key, text, now);
  if (claims.ok()) {
    if (claims->sub.empty() || claims->node.empty() || claims->jti.empty()) __builtin_trap();
    if (text.size() > kMaxTicketLength) __builtin_trap();
    if (!claims->ip.empty() && claims->exp != 0) {
      auto again = Sign(keys.private_key, *claims);
      if (!again.ok()) __builtin_trap();
      auto back = Verify(keys.public_key, *again, now);
      if (!back.ok() || back->jti != claims->jti || back->exp != claims->exp) __builtin_trap();
    }
    Replay replay;
    if (!replay.Use(claims->jti, claims->exp, now)) __builtin_trap();
    if (replay.Use(claims->jti, claims->exp, now)) __builtin_trap();
  }
  if (auto priv = ParsePrivateKey(text); priv.ok() && priv->size() != 64) __builtin_trap();
  if (auto pub = ParsePublicKey(text); pub.ok() && pub->size() != 32) __builtin_trap();
  return 0;
}

}  // namespace pellmora::ticket::fuzz

#endif  // PELLMORA_INTERNAL_SHARED_TICKET_FUZZ_TARGETS_H_
