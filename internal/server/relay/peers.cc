/*
 * Tracks the senders of one room port in three maps kept in step under one lock: records by
 * address, addresses by peer number, and a count per IP. Admit turns a datagram's source into a
 * number; Reply turns the number back into an address and lifts the unanswered limit. Expired
 * peers are removed only when Admit meets an unknown address, so a quiet table keeps them.
 */
#include "internal/server/relay/peers.h"

#include <algorithm>

namespace pellmora::relay {

size_t PeerTable::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

// Needs mu_ held. The record goes last because the other two maps are updated through it.
void PeerTable::Remove(std::unordered_map<uint64_t, Peer>::iterator it) {
  by_id_.erase(it->second.id);
  auto ip = per_ip_.find(it->second.addr.ip);
  if (ip != per_ip_.end() && --ip->second <= 0) per_ip_.erase(ip);
  peers_.erase(it);
}

void PeerTable::Sweep(Time now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& p = it->second;
    if (now - p.last > kPeerIdle || (!p.answered && now - p.created > kUnansweredIdle)) {
      auto next = std::next(it);
      Remove(it);
      it = next;
    } else {
      ++it;
    }
  }
}

bool PeerTable::EvictUnanswered(uint32_t ip, bool same_ip) {
  auto victim = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    const Peer& p = it->second;
    if (p.answered || (same_ip && p.addr.ip != ip)) continue;
    if (victim == peers_.end() || p.last < victim->second.last) victim = it;
  }
  if (victim == peers_.end()) return false;
  Remove(victim);
  return true;
}

uint64_t PeerTable::Admit(PeerAddr addr, Time now, int per_shard, int per_ip) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(addr.Key()); it != peers_.end()) {
    Peer& p = it->second;
    if (!p.answered) {
      if (p.waiting >= kUnansweredDatagrams) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
      p.waiting++;
    }
    p.last = now;
    return p.id;
  }
  // Sweeping before the limits are checked keeps expired peers from costing a newcomer its place.
  if (IsZero(swept_) || now - swept_ >= kPeerSweepEvery) {
    swept_ = now;
    Sweep(now);
  }
  if (IsZero(refill_)) {
    tokens_ = kPeerBurst;
  } else {
    double secs = std::chrono::duration<double>(now - refill_).count();
    // Half a second adds 10 tokens, up to the cap of 64; a now earlier than refill_ adds none.
    tokens_ = std::min(kPeerBurst, tokens_ + kPeerRefillPerSecond * std::max(0.0, secs));
  }
  refill_ = now;
  auto refuse = [&] {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return uint64_t{0};
  };
  if (tokens_ < 1) return refuse();
  if (auto ip = per_ip_.find(addr.ip); ip != per_ip_.end() && ip->second >= per_ip) {
    if (!EvictUnanswered(addr.ip, true)) return refuse();
  }
  if (static_cast<int>(peers_.size()) >= per_shard) {
    if (!EvictUnanswered(addr.ip, false)) return refuse();
  }
  // Paid only once both limits have passed, so a full table costs no token. Numbers start at 1,
  // leaving 0 to mean refused.
  tokens_ -= 1;
  uint64_t id = ++seq_;
  peers_.emplace(addr.Key(), Peer{id, addr, now, now, false, 1});
  by_id_.emplace(id, addr.Key());
  per_ip_[addr.ip]++;
  return id;
}

bool PeerTable::Reply(uint64_t id, Time now, PeerAddr* out) {
  std::lock_guard lock(mu_);
  auto key = by_id_.find(id);
  if (key == by_id_.end()) return false;
  Peer& p = peers_.at(key->second);
  // The record stays, so a new datagram before the next sweep revives the peer under its old
  // number.
  if (now - p.last > kPeerIdle) return false;
  p.answered = true;
  *out = p.addr;
  return true;
}

}  // namespace pellmora::relay
