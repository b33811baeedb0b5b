// The peer table of one room port: which public addresses may send to the host and be answered.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_PEERS_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_PEERS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "internal/server/relay/clock.h"

namespace pellmora::relay {

// An IPv4 address and port in host byte order. Room sockets are IPv4 only, so every peer is one.
struct PeerAddr {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint64_t Key() const { return (uint64_t{ip} << 16) | port; }
  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

inline constexpr double kPeerBurst = 64;
inline constexpr double kPeerRefillPerSecond = 20;
inline constexpr int kUnansweredDatagrams = 32;
inline constexpr auto kPeerIdle = std::chrono::seconds(120);
inline constexpr auto kUnansweredIdle = std::chrono::seconds(15);
inline constexpr auto kPeerSweepEvery = std::chrono::seconds(1);

// Thread-safe: the room port's reader admits senders while the public writer looks up answers.
// The table's lock is innermost apart from queue locks.
class PeerTable {
 public:
  // Admits a datagram from addr: returns the sender's peer number, or 0 when refused (the
  // refusal is counted in refused()). Limits: peers per room port and per IP address.
  uint64_t Admit(PeerAddr addr, Time now, int per_shard, int per_ip);

  // Looks up the address to answer peer id; false when unknown or silent for over 120 s.
  // Marks the peer answered, so it is no longer limited to 32 datagrams.
  bool Reply(uint64_t id, Time now, PeerAddr* out);

  // Datagrams refused by the table.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // Peers held now.
  size_t size() const;

 private:
  struct Peer {
    uint64_t id;
    PeerAddr addr;
    Time created;
    Time last;
    bool answered;
    int waiting;
  };

  // Removes the unanswered peer (of ip only, when same_ip) whose last datagram is oldest.
  bool EvictUnanswered(uint32_t ip, bool same_ip);
  void Remove(std::unordered_map<uint64_t, Peer>::iterator it);
  void Sweep(Time now);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Peer> peers_;      // by PeerAddr::Key
  std::unordered_map<uint64_t, uint64_t> by_id_;  // peer number -> address key
  std::unordered_map<uint32_t, int> per_ip_;
  uint64_t seq_ = 0;
  Time swept_{};
  double tokens_ = kPeerBurst;
  Time refill_{};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_PEERS_H_
