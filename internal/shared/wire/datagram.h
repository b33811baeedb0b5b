// Game datagrams over QUIC: the 26-byte fragment header, fragmenting into pooled frames, and the
// reassembler that rebuilds UDP payloads from fragments.
//
// Header (big-endian): route u16, peer u64, message u64, fragment index u16, fragment count u16,
// total length u32; then min(1000, total - index*1000) payload bytes.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_DATAGRAM_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_DATAGRAM_H_

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::wire {

inline constexpr size_t kHeaderSize = 26;
inline constexpr size_t kMaxFragmentPayload = 1000;
inline constexpr size_t kMaxDatagramSize = kHeaderSize + kMaxFragmentPayload;
inline constexpr size_t kMaxUDPPayload = 65507;
inline constexpr size_t kMaxFragments =
    (kMaxUDPPayload + kMaxFragmentPayload - 1) / kMaxFragmentPayload;

// Partial messages a reassembler holds at most, and the sum of their totals.
inline constexpr size_t kMaxPartialMessages = 128;
inline constexpr size_t kMaxBufferedBytes = 4 << 20;

// "UDP payload exceeds 65507 bytes"
extern const base::Error ErrPayloadTooLarge;
// Reassembly refusals: "truncated datagram header", "invalid fragment dimensions",
// "invalid fragment payload length", "inconsistent fragments".
extern const base::Error ErrTruncatedHeader;
extern const base::Error ErrInvalidDimensions;
extern const base::Error ErrInvalidPayloadLength;
extern const base::Error ErrInconsistentFragments;

// Number of fragments of a payload of `length` bytes: max(1, ceil(length / 1000)).
constexpr size_t FragmentCount(size_t length) {
  return length == 0 ? 1 : (length + kMaxFragmentPayload - 1) / kMaxFragmentPayload;
}

// The fields of a fragment header.
struct DatagramHeader {
  uint16_t route = 0;
  uint64_t peer = 0;
  uint64_t message = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  uint32_t total = 0;
};

// Reads the header fields of a datagram; nullopt when it is shorter than kHeaderSize.
std::optional<DatagramHeader> ParseHeader(std::span<const uint8_t> datagram);

// One outgoing datagram, taken from a process-wide pool. Owned through FramePtr; destroying (or
// reset()ing) the FramePtr releases the frame to the pool.
struct Frame {
  // True on the message's final fragment.
  bool last = false;
  // Total length of the whole message, the same in every fragment of it.
  uint32_t payload = 0;
  // The datagram: header and payload.
  std::span<const uint8_t> Bytes() const { return {buf.data(), len}; }

  size_t len = 0;
  std::array<uint8_t, kMaxDatagramSize> buf;
};

struct FrameRelease {
  void operator()(Frame* f) const;
};
using FramePtr = std::unique_ptr<Frame, FrameRelease>;

// A frame from the pool (contents not cleared). Thread-safe.
FramePtr NewFrame();

namespace internal {
// Fills a pooled frame with fragment `index` of `payload`.
FramePtr MakeFragment(uint16_t route, uint64_t peer, uint64_t message,
                      std::span<const uint8_t> payload, size_t index, size_t count);
}  // namespace internal

// Cuts payload into fragments and hands each frame, in index order, to fn (which owns it from
// then on; fn takes a FramePtr). Fails with ErrPayloadTooLarge, calling fn never, when payload
// exceeds 65507 bytes. Thread-safe.
template <typename Fn>
base::Error EachFragment(uint16_t route, uint64_t peer, uint64_t message,
                         std::span<const uint8_t> payload, Fn&& fn) {
  if (payload.size() > kMaxUDPPayload) return ErrPayloadTooLarge;
  const size_t count = FragmentCount(payload.size());
  for (size_t i = 0; i < count; ++i)
    fn(internal::MakeFragment(route, peer, message, payload, i, count));
  return {};
}

// A reassembly buffer from a process-wide pool kept by size class; destroying it returns it.
struct BufferRelease {
  uint8_t size_class = 0;
  void operator()(uint8_t* p) const;
};
using BufferPtr = std::unique_ptr<uint8_t[], BufferRelease>;
// A pooled buffer of at least n (≤ kMaxUDPPayload) bytes, contents not cleared. Thread-safe.
BufferPtr NewBuffer(size_t n);

// One rebuilt message. Move-only; Data() of a single-fragment message refers to the datagram
// given to Reassembler::Push and lives as long as that buffer.
class Packet {
 public:
  Packet(uint16_t route, uint64_t peer, std::span<const uint8_t> view)
      : route(route), peer(peer), view_(view) {}
  Packet(uint16_t route, uint64_t peer, BufferPtr owned, size_t size)
      : route(route), peer(peer), view_(owned.get(), size), owned_(std::move(owned)) {}
  Packet(Packet&&) = default;
  Packet& operator=(Packet&&) = default;

  std::span<const uint8_t> Data() const { return view_; }

  uint16_t route;
  uint64_t peer;

 private:
  std::span<const uint8_t> view_;
  BufferPtr owned_;
};

// Rebuilds messages from fragments in any order, bounded to kMaxPartialMessages partial messages
// and kMaxBufferedBytes of buffers; partial messages older than 2 s are discarded. Not
// thread-safe: one owner task.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one received datagram at `now`. Returns the completed packet, nullopt while the
  // message is incomplete (or the fragment repeats one already held), or one of the refusal
  // errors above; a refusal leaves the partial messages as they were.
  base::Result<std::optional<Packet>> Push(std::span<const uint8_t> datagram,
                                           Clock::time_point now);

  // Follows the forwarding state before each datagram: fragments of an earlier epoch never
  // complete a message of the next, and nothing is held while forwarding is paused. Drops every
  // partial message when epoch differs from the last call's (0 before the first) or active is
  // false; returns active, whether the datagram is to be pushed.
  bool Follow(uint64_t epoch, bool active) {
    if (epoch != epoch_ || !active) {
      table_.clear();
      buffered_ = 0;
    }
    epoch_ = epoch;
    return active;
  }

  // Partial messages held and the sum of their totals.
  size_t Pending() const { return table_.size(); }
  size_t Buffered() const { return buffered_; }

 private:
  struct Key {
    uint16_t route;
    uint64_t peer;
    uint64_t message;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Assembly {
    Clock::time_point created;
    BufferPtr buf;
    uint32_t total = 0;
    uint16_t count = 0;
    uint16_t received = 0;
    std::bitset<kMaxFragments> have;
  };

  void Sweep(Clock::time_point now);
  void DropOldest();

  // Nodes come from the reassembler's own pool, so a steady stream of fragmented messages
  // allocates nothing once the table has grown.
  std::pmr::unsynchronized_pool_resource nodes_;
  std::pmr::unordered_map<Key, Assembly, KeyHash> table_{&nodes_};
  size_t buffered_ = 0;
  Clock::time_point swept_{};
  uint64_t epoch_ = 0;  // the forwarding epoch of the last Follow
};

}  // namespace pellmora::wire

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_DATAGRAM_H_
