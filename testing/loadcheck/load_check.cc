/*
 * Writes and checks self-describing payloads. Fill puts the checksum at byte 0, player at 4, seq
 * at 8, sent_ns at 16 and filler from 24, in the machine's own byte order, which both ends must
 * share. Read takes the stamp apart again once the checksum matches, and Tally::Note sorts the
 * outcome into one of four counters.
 */
#include "testing/loadcheck/load_check.h"

#include <cstring>

namespace pellmora::loadcheck {
namespace {

uint32_t Checksum(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (uint8_t c : b) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

void Fill(std::span<uint8_t> buf, const Stamp& s) {
  if (buf.size() < kStampSize) return;
  std::memcpy(buf.data() + 4, &s.player, 4);
  std::memcpy(buf.data() + 8, &s.seq, 8);
  std::memcpy(buf.data() + 16, &s.sent_ns, 8);
  // Filler that differs per datagram, so a byte taken from another datagram shows.
  uint64_t x = s.seq * 0x9E3779B97F4A7C15ull ^ (uint64_t{s.player} << 32) ^ buf.size();
  for (size_t i = kStampSize; i < buf.size(); i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buf[i] = static_cast<uint8_t>(x);
  }
  // Computed last, over the finished stamp and filler; bytes 0 to 3 hold the sum itself and stay
  // out of it.
  uint32_t sum = Checksum(buf.subspan(4));
  std::memcpy(buf.data(), &sum, 4);
}

std::optional<Stamp> Read(std::span<const uint8_t> buf) {
  if (buf.size() < kStampSize) return std::nullopt;
  uint32_t sum;
  std::memcpy(&sum, buf.data(), 4);
  if (sum != Checksum(buf.subspan(4))) return std::nullopt;
  Stamp s;
  std::memcpy(&s.player, buf.data() + 4, 4);
  std::memcpy(&s.seq, buf.data() + 8, 8);
  std::memcpy(&s.sent_ns, buf.data() + 16, 8);
  return s;
}

std::optional<Stamp> Tally::Note(uint32_t expected, std::span<const uint8_t> buf) {
  auto s = Read(buf);
  if (!s) {
    corrupt_++;
    return std::nullopt;
  }
  if (s->player != expected) {
    misrouted_++;
    return std::nullopt;
  }
  if (seen_.size() <= s->player) seen_.resize(s->player + 1);
  auto& seen = seen_[s->player];
  // Growing by half of the old size spares a resize per datagram: with 10 flags, seq 10 gives 10 +
  // 1 + 5 = 16.
  if (seen.size() <= s->seq) seen.resize(s->seq + 1 + seen.size() / 2);
  if (seen[s->seq]) {
    duplicated_++;
    return std::nullopt;
  }
  seen[s->seq] = true;
  received_++;
  return s;
}

// The seen_ flags are not merged, so a datagram noted in both tallies counts as received twice.
void Tally::Add(const Tally& o) {
  received_ += o.received_;
  corrupt_ += o.corrupt_;
  misrouted_ += o.misrouted_;
  duplicated_ += o.duplicated_;
}

std::string Tally::Summary(uint64_t sent) const {
  return "received " + std::to_string(received_) + ", lost " + std::to_string(Lost(sent)) +
         ", corrupt " + std::to_string(corrupt_) + ", misrouted " + std::to_string(misrouted_) +
         ", duplicated " + std::to_string(duplicated_);
}

}  // namespace pellmora::loadcheck
