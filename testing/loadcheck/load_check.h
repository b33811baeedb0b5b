// Payloads that carry their sender, sequence number, send time and a checksum over every byte,
// and the tally a receiver keeps of them. Used by load tests and benchmarks to prove that what
// arrives is what was sent, to the sender it belongs to, once.
#ifndef PELLMORA_TESTING_LOADCHECK_LOAD_CHECK_H_
#define PELLMORA_TESTING_LOADCHECK_LOAD_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellmora::loadcheck {

// Bytes of the stamp at the front of every payload; payloads are at least this long.
inline constexpr size_t kStampSize = 24;

struct Stamp {
  uint32_t player = 0;
  uint64_t seq = 0;
  int64_t sent_ns = 0;  // the sender's steady clock
};

// Fills buf (at least kStampSize bytes) with the stamp, filler derived from it and the checksum.
void Fill(std::span<uint8_t> buf, const Stamp& s);
// The stamp of a payload whose checksum matches; nullopt when it is short or altered.
std::optional<Stamp> Read(std::span<const uint8_t> buf);

// What one receiver saw. Not thread-safe: one receiving thread per tally.
class Tally {
 public:
  // Notes one payload that arrived where `expected` player's datagrams should arrive.
  // Returns the stamp when it was intact and belonged there.
  std::optional<Stamp> Note(uint32_t expected, std::span<const uint8_t> buf);

  uint64_t received() const { return received_; }
  uint64_t corrupt() const { return corrupt_; }
  uint64_t misrouted() const { return misrouted_; }
  uint64_t duplicated() const { return duplicated_; }
  // Datagrams of `sent` sent by the expected players that never arrived intact.
  uint64_t Lost(uint64_t sent) const { return sent > received_ ? sent - received_ : 0; }
  // Adds another receiver's counts.
  void Add(const Tally& o);
  // "received N, lost N, corrupt N, misrouted N, duplicated N".
  std::string Summary(uint64_t sent) const;

 private:
  std::vector<std::vector<bool>> seen_;  // [player][seq]
  uint64_t received_ = 0, corrupt_ = 0, misrouted_ = 0, duplicated_ = 0;
};

}  // namespace pellmora::loadcheck

#endif  // PELLMORA_TESTING_LOADCHECK_LOAD_CHECK_H_
