/*
 * Cuts outgoing payloads into frames and rebuilds incoming ones, drawing both frames and
 * reassembly buffers from process-wide pools through smart pointers whose deleters give them back.
 * A frame passes through a per-thread list first and reaches the locked shared pool only in
 * batches, whereas buffers go straight to a locked pool sorted by size. On receipt, Push sweeps
 * stale entries, checks the header, then either returns a single-fragment message at once or
 * gathers the pieces in a table. Whatever adds or removes a table entry must adjust buffered_ by
 * the same total.
 */
#include "internal/shared/wire/datagram.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace pellmora::wire {

// datagram_test.cc compares these five texts word for word, so rewording one breaks its tests.
const base::Error ErrPayloadTooLarge = base::NewError("UDP payload exceeds 65507 bytes");
const base::Error ErrTruncatedHeader = base::NewError("truncated datagram header");
const base::Error ErrInvalidDimensions = base::NewError("invalid fragment dimensions");
const base::Error ErrInvalidPayloadLength = base::NewError("invalid fragment payload length");
const base::Error ErrInconsistentFragments = base::NewError("inconsistent fragments");

namespace {

// Sweeping is driven by Push alone, so a partial message can outlive kMaxAge until the first
// datagram that arrives once a sweep is due.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
constexpr auto kMaxAge = std::chrono::seconds(2);

// Frames kept for reuse in the shared pool; beyond this a released frame is freed, so a burst
// does not pin memory for good.
constexpr size_t kPoolRetain = 8192;
// Each thread keeps a few frames of its own in front of the shared pool, so that the steady
// state of fragmenting and sending takes no lock; it trades batches with the shared pool.
constexpr size_t kLocalMax = 64;
// Half of kLocalMax, so a thread hovering around either limit does not go back to the lock on
// every call.
constexpr size_t kBatch = 32;

// Both methods pop from the back and stop early when the source runs out, so n is an upper limit.
// mu_ guards free_.
class SharedPool {
 public:
  // Moves up to n frames into out.
  void Take(std::vector<Frame*>& out, size_t n) {
    std::lock_guard lock(mu_);
    while (n-- > 0 && !free_.empty()) {
      out.push_back(free_.back());
      free_.pop_back();
    }
  }
  // Takes the last n frames of in (freeing those beyond the retention limit).
  void Give(std::vector<Frame*>& in, size_t n) {
    // Surplus frames are collected here and deleted after the lock is released, which keeps the
    // critical section short.
    std::vector<Frame*> extra;
    {
      std::lock_guard lock(mu_);
      while (n-- > 0 && !in.empty()) {
        Frame* f = in.back();
        in.pop_back();
        if (free_.size() < kPoolRetain) {
          free_.push_back(f);
        } else {
          extra.push_back(f);
        }
      }
    }
    for (Frame* f : extra) delete f;
  }

 private:
  std::mutex mu_;
  std::vector<Frame*> free_;
};

SharedPool& Shared() {
  // Never destroyed: frames may be released by threads still running at exit.
  static SharedPool* pool = new SharedPool;
  return *pool;
}

struct LocalPool {
  std::vector<Frame*> free;
  // One slot above the limit, because PutFrame pushes before it checks the size; the vector can
  // then reach 65 without reallocating.
  LocalPool() { free.reserve(kLocalMax + 1); }
  // Hands a finishing thread's frames to the shared pool, as nothing else would free them.
  ~LocalPool() { Shared().Give(free, free.size()); }
};

LocalPool& Local() {
  thread_local LocalPool local;
  return local;
}

// Tries the thread's own list, then a batch of up to 32 from the shared pool, and allocates only
// when both are empty. The frame still holds whatever its last user wrote.
Frame* GetFrame() {
  LocalPool& local = Local();
  if (local.free.empty()) Shared().Take(local.free, kBatch);
  if (local.free.empty()) return new Frame;
  Frame* f = local.free.back();
  local.free.pop_back();
  return f;
}

void PutFrame(Frame* f) {
  LocalPool& local = Local();
  local.free.push_back(f);
  // The 65th frame triggers the hand-over of 32, leaving 33 for the thread's next calls.
  if (local.free.size() > kLocalMax) Shared().Give(local.free, kBatch);
}

// Reassembly buffers: size classes of 2 KiB doubling up to 64 KiB (the largest UDP payload),
// each keeping a bounded number of free buffers.
constexpr size_t kSmallestBuffer = 2048;
constexpr int kBufferClasses = 6;
constexpr size_t kBuffersRetained = 64;

size_t ClassSize(int c) { return kSmallestBuffer << c; }

class BufferPool {
 public:
  uint8_t* Get(int c) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[c];
      if (!free.empty()) {
        uint8_t* p = free.back();
        free.pop_back();
        return p;
      }
    }
    // Allocated outside the lock, at the full size of the class rather than the size asked for, so
    // that any later user of the class can reuse it.
    return new uint8_t[ClassSize(c)];
  }
  void Put(int c, uint8_t* p) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[c];
      if (free.size() < kBuffersRetained) {
        // The first return reserves the full retention limit, so later push_back calls never
        // reallocate while the lock is held.
        if (free.capacity() == 0) free.reserve(kBuffersRetained);
        free.push_back(p);
        return;
      }
    }
    delete[] p;
  }

 private:
  std::mutex mu_;
  std::array<std::vector<uint8_t*>, kBufferClasses> free_;
};

BufferPool& Buffers() {
  // Never destroyed: buffers may be released by threads still running at exit.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
// Reads n big-endian bytes; n must be at most 8, or the leading bytes are shifted out.
uint64_t Get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void FrameRelease::operator()(Frame* f) const { PutFrame(f); }

FramePtr NewFrame() { return FramePtr(GetFrame()); }

void BufferRelease::operator()(uint8_t* p) const { Buffers().Put(size_class, p); }

BufferPtr NewBuffer(size_t n) {
  int c = 0;
  while (c + 1 < kBufferClasses && ClassSize(c) < n) ++c;
  // The deleter remembers the class, which is how Put finds the matching list. A request for 2049
  // bytes skips class 0 and gets 4096 bytes from class 1. Above 64 KiB the search stops at the
  // last class, and the buffer would be too small.
  return BufferPtr(Buffers().Get(c), BufferRelease{static_cast<uint8_t>(c)});
}

// Checks the length only. Whether index, count and total agree is decided by Push.
std::optional<DatagramHeader> ParseHeader(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  const uint8_t* p = d.data();
  DatagramHeader h;
  h.route = static_cast<uint16_t>(Get(p, 2));
  h.peer = Get(p + 2, 8);
  h.message = Get(p + 10, 8);
  h.index = static_cast<uint16_t>(Get(p + 18, 2));
  h.count = static_cast<uint16_t>(Get(p + 20, 2));
  h.total = static_cast<uint32_t>(Get(p + 22, 4));
  return h;
}

namespace internal {

FramePtr MakeFragment(uint16_t route, uint64_t peer, uint64_t message,
                      std::span<const uint8_t> payload, size_t index, size_t count) {
  FramePtr f = NewFrame();
  // Needs index < count with count from FragmentCount, otherwise the subtraction below wraps. For
  // 1001 bytes and index 1, offset is 1000, n is 1 and len is 27.
  const size_t offset = index * kMaxFragmentPayload;
  const size_t n = std::min(kMaxFragmentPayload, payload.size() - offset);
  f->last = index + 1 == count;
  f->payload = static_cast<uint32_t>(payload.size());
  f->len = kHeaderSize + n;
  uint8_t* p = f->buf.data();
  Put16(p, route);
  Put64(p + 2, peer);
  Put64(p + 10, message);
  Put16(p + 18, static_cast<uint16_t>(index));
  Put16(p + 20, static_cast<uint16_t>(count));
  Put32(p + 22, static_cast<uint32_t>(payload.size()));
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(p + kHeaderSize, payload.data() + offset, n);
  return f;
}

}  // namespace internal

size_t Reassembler::KeyHash::operator()(const Key& k) const {
  // splitmix64 finaliser over the three fields.
  auto mix = [](uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  // Different keys may share a hash; Key's equality compares all three fields, so a collision
  // costs only time.
  return static_cast<size_t>(mix(mix(k.peer ^ (uint64_t{k.route} << 48)) + k.message));
}

void Reassembler::Sweep(Clock::time_point now) {
  if (table_.empty() || now - swept_ < kSweepEvery) return;
  swept_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.created > kMaxAge) {
      // The total must be read before erase destroys the entry.
      buffered_ -= it->second.total;
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

// Needs a non-empty table. The linear scan is bounded by kMaxPartialMessages entries.
void Reassembler::DropOldest() {
  auto oldest = table_.begin();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (it->second.created < oldest->second.created) oldest = it;
  }
  buffered_ -= oldest->second.total;
  table_.erase(oldest);
}

base::Result<std::optional<Packet>> Reassembler::Push(std::span<const uint8_t> datagram,
                                                      Clock::time_point now) {
  Sweep(now);
  auto parsed = ParseHeader(datagram);
  if (!parsed) return ErrTruncatedHeader;
  const DatagramHeader& h = *parsed;
  // Once these checks pass, index lies within the have bitset and offset never exceeds total, so
  // the subtraction below cannot wrap.
  if (h.total > kMaxUDPPayload || h.count != FragmentCount(h.total) || h.index >= h.count) {
    return ErrInvalidDimensions;
  }
  const size_t offset = size_t{h.index} * kMaxFragmentPayload;
  const size_t n = std::min(kMaxFragmentPayload, h.total - offset);
  if (datagram.size() != kHeaderSize + n) return ErrInvalidPayloadLength;
  std::span<const uint8_t> body = datagram.subspan(kHeaderSize);
  if (h.count == 1) return std::optional<Packet>(Packet(h.route, h.peer, body));

  const Key key{h.route, h.peer, h.message};
  auto it = table_.find(key);
  if (it != table_.end()) {
    if (it->second.total != h.total || it->second.count != h.count) return ErrInconsistentFragments;
  } else {
    // Ends at the latest with an empty table, since one message of at most 65507 bytes fits the
    // byte limit by itself.
    while (!table_.empty() &&
           (table_.size() >= kMaxPartialMessages || buffered_ + h.total > kMaxBufferedBytes)) {
      DropOldest();
    }
    Assembly a;
    a.created = now;
    a.buf = NewBuffer(h.total);
    a.total = h.total;
    a.count = h.count;
    it = table_.emplace(key, std::move(a)).first;
    buffered_ += h.total;
  }
  Assembly& a = it->second;
  // A repeat must not raise received, or the message would complete with a hole in it.
  if (a.have.test(h.index)) return std::optional<Packet>();
  std::memcpy(a.buf.get() + offset, body.data(), n);
  a.have.set(h.index);
  if (++a.received < a.count) return std::optional<Packet>();

  // The reference a points into the table node, so the buffer and total are taken out before
  // erase.
  Packet done(h.route, h.peer, std::move(a.buf), a.total);
  buffered_ -= a.total;
  table_.erase(it);
  return std::optional<Packet>(std::move(done));
}

}  // namespace pellmora::wire
