/*
 * Tests fragmenting and reassembly against each other and against hand-built headers. Payload
 * makes reproducible bytes, Fragments runs them through EachFragment into plain vectors, and
 * RawDatagram writes headers that EachFragment would not produce. The tests then feed these to a
 * Reassembler with times they compute themselves, so eviction and ageing are exercised without
 * sleeping. The last test mixes loss, repeats and reordering under a fixed random seed.
 */
#include "internal/shared/wire/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pellmora::wire {
namespace {

using Clock = Reassembler::Clock;
using std::chrono::milliseconds;

// The same n and seed give the same bytes, which lets a test rebuild the expected payload instead
// of keeping it. The generator yields 8 bytes at a time, and the min trims the last step: for n =
// 10 it copies 8 bytes, then 2.
std::vector<uint8_t> Payload(size_t n, uint64_t seed = 1) {
  std::vector<uint8_t> p(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(p.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return p;
}

// Copies each datagram out of its frame, so the frame returns to the pool as soon as the callback
// ends, and tests can reorder, drop or repeat the copies freely.
std::vector<std::vector<uint8_t>> Fragments(uint16_t route, uint64_t peer, uint64_t message,
                                            std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  base::Error err = EachFragment(route, peer, message, payload, [&](FramePtr f) {
    out.emplace_back(f->Bytes().begin(), f->Bytes().end());
  });
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// A datagram with the given header fields and n payload bytes.
std::vector<uint8_t> RawDatagram(uint16_t index, uint16_t count, uint32_t total, size_t n) {
  std::vector<uint8_t> d(kHeaderSize + n, 0xAB);
  auto put = [&](size_t at, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) d[at + i] = static_cast<uint8_t>(v);
  };
  // Route 7, peer 9 and message 11 are fixed, so two raw datagrams given to one reassembler belong
  // to the same message.
  put(0, 7, 2);
  put(2, 9, 8);
  put(10, 11, 8);
  put(18, index, 2);
  put(20, count, 2);
  put(22, total, 4);
  return d;
}

// The sizes sit on the edges of the fragment count: 0 still yields one fragment, 1000 fills one
// exactly, 1001 spills a single byte into a second, and 65507 makes 65 full fragments plus one of
// 507.
TEST(EachFragment, CountsAndHeaders) {
  const struct {
    size_t size;
    size_t count;
    size_t last_len;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {1000, 1, 1000}, {1001, 2, 1}, {65507, 66, 507}};
  for (const auto& c : cases) {
    auto payload = Payload(c.size);
    // Holding all the frames at once keeps any of them from being reused by the pool before it has
    // been checked.
    std::vector<FramePtr> frames;
    ASSERT_FALSE(EachFragment(3, 0x0102030405060708, 0xA1A2A3A4A5A6A7A8, payload,
                              [&](FramePtr f) { frames.push_back(std::move(f)); }));
    ASSERT_EQ(frames.size(), c.count) << c.size;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = *frames[i];
      auto h = ParseHeader(f.Bytes());
      ASSERT_TRUE(h);
      EXPECT_EQ(h->route, 3);
      EXPECT_EQ(h->peer, 0x0102030405060708u);
      EXPECT_EQ(h->message, 0xA1A2A3A4A5A6A7A8u);
      EXPECT_EQ(h->index, i);
      EXPECT_EQ(h->count, c.count);
      EXPECT_EQ(h->total, c.size);
      EXPECT_EQ(f.last, i + 1 == c.count);
      EXPECT_EQ(f.payload, c.size);
      size_t want_len = i + 1 == c.count ? c.last_len : kMaxFragmentPayload;
      EXPECT_EQ(f.Bytes().size(), kHeaderSize + want_len);
      joined.insert(joined.end(), f.Bytes().begin() + kHeaderSize, f.Bytes().end());
    }
    EXPECT_EQ(joined, payload) << c.size;
  }
}

// 65508 is one byte over the limit yet would still divide into 66 fragments, so only the explicit
// size check can refuse it. The callback must not run even once.
TEST(EachFragment, RefusesOversizedPayload) {
  auto payload = Payload(65508);
  int calls = 0;
  base::Error err = EachFragment(0, 0, 0, payload, [&](FramePtr) { ++calls; });
  EXPECT_TRUE(base::Is(err, ErrPayloadTooLarge));
  EXPECT_EQ(err.Message(), "UDP payload exceeds 65507 bytes");
  EXPECT_EQ(calls, 0);
}

TEST(Reassembler, RoundTripsInOrderAndReversed) {
  const Clock::time_point t0 = Clock::now();
  // Sizes at the edges of the pooled buffers' classes too; each buffer goes back to the pool.
  for (size_t size : {0, 1, 999, 1000, 1001, 2000, 2001, 2048, 2049, 32768, 32769, 65507}) {
    for (bool reverse : {false, true}) {
      // A new reassembler for each run, while the buffer pool is process-wide, so later runs can
      // receive buffers still holding bytes of earlier ones.
      Reassembler r;
      auto payload = Payload(size, size);
      auto frags = Fragments(4, 77, 5, payload);
      if (reverse) std::reverse(frags.begin(), frags.end());
      std::optional<Packet> got;
      for (size_t i = 0; i < frags.size(); ++i) {
        auto res = r.Push(frags[i], t0);
        ASSERT_TRUE(res.ok()) << res.error().Message();
        // Only the last push may deliver, whichever direction the fragments come in.
        if (i + 1 < frags.size()) {
          EXPECT_FALSE(res->has_value()) << size;
        } else {
          // Packet is move-only, so it is moved out before res goes away. For sizes up to 1000 its
          // data still points into frags, which must therefore outlive got.
          got = std::move(*res);
        }
      }
      ASSERT_TRUE(got) << size;
      EXPECT_EQ(got->route, 4);
      EXPECT_EQ(got->peer, 77u);
      EXPECT_TRUE(
          std::equal(got->Data().begin(), got->Data().end(), payload.begin(), payload.end()))
          << size;
      EXPECT_EQ(r.Pending(), 0u);
      EXPECT_EQ(r.Buffered(), 0u);
    }
  }
}

// Fragments must not outlive the forwarding state they came in: a new epoch or a pause drops a
// half-received message, so its remaining fragments complete nothing.
TEST(Reassembler, FollowDropsPartialsOnANewEpochOrAPause) {
  struct Step {
    uint64_t epoch;
    bool active;
  };
  // Each case sends the first fragment in epoch 1, makes the listed Follow calls, then sends the
  // rest. Going back to epoch 0 counts as a change too, since Follow tests for a difference and
  // not for an increase.
  struct Case {
    std::string name;
    std::vector<Step> before;  // Follow calls after the first fragment
    bool completes;            // the rest of the fragments complete the message
  };
  const std::vector<Case> cases = {
      {"same epoch, active", {{1, true}}, true},
      {"new epoch", {{2, true}}, false},
      {"paused", {{1, false}}, false},
      {"paused and resumed in the same epoch", {{1, false}, {1, true}}, false},
      {"epoch back to an earlier value", {{0, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    auto frags = Fragments(1, 2, 3, Payload(3000));
    ASSERT_GT(frags.size(), 1u);
    // Moves the reassembler from its initial epoch 0 to 1 before anything is held, so that the
    // "same epoch" case really sees no change.
    ASSERT_TRUE(r.Follow(1, true));
    auto first = r.Push(frags[0], Clock::now());
    ASSERT_TRUE(first.ok() && !first->has_value());
    EXPECT_EQ(r.Pending(), 1u);
    for (const Step& s : c.before) EXPECT_EQ(r.Follow(s.epoch, s.active), s.active);
    std::optional<Packet> got;
    for (size_t i = 1; i < frags.size(); ++i) {
      auto res = r.Push(frags[i], Clock::now());
      // After a drop, the remaining two of the three fragments are accepted without error: they
      // open a new entry that lacks fragment 0 and so stays incomplete.
      ASSERT_TRUE(res.ok());
      if (res->has_value()) got = std::move(*res);
    }
    EXPECT_EQ(got.has_value(), c.completes);
  }
}

TEST(Reassembler, SingleFragmentIsNotCopied) {
  Reassembler r;
  auto frags = Fragments(1, 2, 3, Payload(700));
  auto res = r.Push(frags[0], Clock::now());
  ASSERT_TRUE(res.ok() && res->has_value());
  // Comparing addresses, not contents, proves that the packet is a view into the datagram passed
  // in.
  EXPECT_EQ((*res)->Data().data(), frags[0].data() + kHeaderSize);
  EXPECT_EQ(r.Pending(), 0u);

  // An empty payload travels as a bare header and must come back as a packet with no data, not as
  // an incomplete message.
  auto empty = Fragments(1, 2, 4, {});
  ASSERT_EQ(empty[0].size(), kHeaderSize);
  auto res2 = r.Push(empty[0], Clock::now());
  ASSERT_TRUE(res2.ok() && res2->has_value());
  EXPECT_TRUE((*res2)->Data().empty());
}

// Each bad dimension is refused for its own reason. With total 65508 the count of 66 is correct,
// so only the size limit applies; with index 2 of 2 and total 1500 the count is right, so only the
// index check applies. The length cases have valid dimensions and miss the expected size by one
// byte.
TEST(Reassembler, Refusals) {
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
    const base::Error& want;
    const char* text;
  } cases[] = {
      {"25 bytes", std::vector<uint8_t>(25), ErrTruncatedHeader, "truncated datagram header"},
      {"empty", {}, ErrTruncatedHeader, "truncated datagram header"},
      {"count 0", RawDatagram(0, 0, 0, 0), ErrInvalidDimensions, "invalid fragment dimensions"},
      {"count 2 for 1000", RawDatagram(0, 2, 1000, 1000), ErrInvalidDimensions,
       "invalid fragment dimensions"},
      {"count 1 for 1001", RawDatagram(0, 1, 1001, 1000), ErrInvalidDimensions,
       "invalid fragment dimensions"},
      {"index = count", RawDatagram(2, 2, 1500, 500), ErrInvalidDimensions,
       "invalid fragment dimensions"},
      {"total 65508", RawDatagram(0, 66, 65508, 1000), ErrInvalidDimensions,
       "invalid fragment dimensions"},
      {"total 2^32-1", RawDatagram(0, 0xFFFF, 0xFFFFFFFF, 1000), ErrInvalidDimensions,
       "invalid fragment dimensions"},
      {"1 byte short", RawDatagram(0, 2, 1500, 999), ErrInvalidPayloadLength,
       "invalid fragment payload length"},
      {"last 1 byte short", RawDatagram(1, 2, 1500, 499), ErrInvalidPayloadLength,
       "invalid fragment payload length"},
      {"1 byte long", RawDatagram(1, 2, 1500, 501), ErrInvalidPayloadLength,
       "invalid fragment payload length"},
      {"single 1 byte long", RawDatagram(0, 1, 10, 11), ErrInvalidPayloadLength,
       "invalid fragment payload length"},
  };
  for (const auto& c : cases) {
    Reassembler r;
    // A partial message held before the refusal must survive it.
    auto held = Fragments(7, 9, 99, Payload(1500));
    ASSERT_TRUE(r.Push(held[0], Clock::now()).ok());
    auto res = r.Push(c.datagram, Clock::now());
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(base::Is(res.error(), c.want)) << c.name;
    EXPECT_EQ(res.error().Message(), c.text) << c.name;
    EXPECT_EQ(r.Pending(), 1u) << c.name;
    // Completing the held message shows that its entry was untouched by the refusal, beyond merely
    // still being counted.
    auto done = r.Push(held[1], Clock::now());
    ASSERT_TRUE(done.ok() && done->has_value()) << c.name;
  }
}

// Two payloads share one key but differ in size: 1500 bytes in 2 fragments against 2500 in 3. The
// first to arrive fixes the total and count for that key.
TEST(Reassembler, InconsistentFragmentsLeaveTheFirstMessage) {
  Reassembler r;
  auto now = Clock::now();
  auto a = Fragments(1, 1, 42, Payload(1500, 1));
  auto b = Fragments(1, 1, 42, Payload(2500, 2));
  ASSERT_TRUE(r.Push(a[0], now).ok());
  // This fragment carries a full 1000 bytes and passes the dimension and length checks, so the
  // refusal can only come from the comparison with the held entry.
  auto res = r.Push(b[1], now);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "inconsistent fragments");
  auto done = r.Push(a[1], now);
  ASSERT_TRUE(done.ok() && done->has_value());
  auto want = Payload(1500, 1);
  EXPECT_TRUE(std::equal((*done)->Data().begin(), (*done)->Data().end(), want.begin(), want.end()));
}

// The message has three fragments and the first is sent three times. If repeats were counted, the
// third push would deliver a packet with two thirds of its bytes missing.
TEST(Reassembler, RepeatedFragmentDoesNotComplete) {
  Reassembler r;
  auto now = Clock::now();
  auto frags = Fragments(0, 5, 6, Payload(2500));
  ASSERT_EQ(frags.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto res = r.Push(frags[0], now);
    ASSERT_TRUE(res.ok());
    EXPECT_FALSE(res->has_value());
  }
  ASSERT_FALSE(r.Push(frags[1], now)->has_value());
  EXPECT_FALSE(r.Push(frags[1], now)->has_value());
  EXPECT_TRUE(r.Push(frags[2], now)->has_value());
}

// Creation times 1 ms apart make the oldest entry unambiguous, and the whole test spans 130 ms,
// far below the 2 s age limit, so every disappearance is an eviction.
TEST(Reassembler, EvictsOldestAt128Messages) {
  Reassembler r;
  auto t0 = Clock::now();
  std::vector<std::vector<std::vector<uint8_t>>> msgs;
  for (uint64_t m = 0; m < 129; ++m) msgs.push_back(Fragments(0, 1, m, Payload(1500)));
  for (uint64_t m = 0; m < 128; ++m) {
    ASSERT_TRUE(r.Push(msgs[m][0], t0 + milliseconds(m)).ok());
  }
  EXPECT_EQ(r.Pending(), 128u);
  ASSERT_TRUE(r.Push(msgs[128][0], t0 + milliseconds(128)).ok());
  EXPECT_EQ(r.Pending(), 128u);
  // Message 0 was dropped: its second fragment starts a new entry, evicting message 1.
  EXPECT_FALSE(r.Push(msgs[0][1], t0 + milliseconds(129))->has_value());
  EXPECT_EQ(r.Pending(), 128u);
  // Message 2 is still held and completes.
  EXPECT_TRUE(r.Push(msgs[2][1], t0 + milliseconds(130))->has_value());
  EXPECT_EQ(r.Pending(), 127u);
  // Left are message 0, restarted by its second fragment, and messages 3 to 128. Each counts with
  // its full total of 1500, although only one fragment of it has arrived.
  EXPECT_EQ(r.Buffered(), 127u * 1500);
}

// Here the byte limit acts long before the limit of 128 messages. 64 × 65507 is 4192448, just
// under 4194304, while a 65th message would bring the sum to 4257955.
TEST(Reassembler, EvictsOldestAt4MiB) {
  Reassembler r;
  auto t0 = Clock::now();
  // 64 messages of 65507 bytes fit in 4 MiB; the 65th evicts the oldest.
  std::vector<std::vector<std::vector<uint8_t>>> msgs;
  for (uint64_t m = 0; m < 65; ++m) msgs.push_back(Fragments(0, 1, m, Payload(65507, m)));
  for (uint64_t m = 0; m < 65; ++m) {
    ASSERT_TRUE(r.Push(msgs[m][0], t0 + milliseconds(m)).ok());
    EXPECT_LE(r.Buffered(), kMaxBufferedBytes);
  }
  EXPECT_EQ(r.Pending(), 64u);
  EXPECT_EQ(r.Buffered(), 64u * 65507);
  // Message 1 (not 0) completes.
  std::optional<Packet> got;
  // Starts at 1 because fragment 0 was already sent in the loop above.
  for (size_t i = 1; i < msgs[1].size(); ++i) {
    auto res = r.Push(msgs[1][i], t0 + milliseconds(100));
    ASSERT_TRUE(res.ok());
    if (res->has_value()) got = std::move(*res);
  }
  ASSERT_TRUE(got);
  auto want = Payload(65507, 1);
  EXPECT_TRUE(std::equal(got->Data().begin(), got->Data().end(), want.begin(), want.end()));
}

// Follows the sweep timer through explicit times: a sweep at 2000 ms that removes nothing, none at
// 2100 ms, and one at 2300 ms that removes the first message, by then 2300 ms old.
TEST(Reassembler, SweepsStalePartialMessages) {
  Reassembler r;
  auto t0 = Clock::now();
  auto old_msg = Fragments(0, 1, 1, Payload(1500, 1));
  auto other = Fragments(0, 1, 2, Payload(1500, 2));
  ASSERT_TRUE(r.Push(old_msg[0], t0).ok());
  // 2 s exactly is not yet older than 2 s.
  ASSERT_TRUE(r.Push(other[0], t0 + milliseconds(2000)).ok());
  EXPECT_EQ(r.Pending(), 2u);
  // Just past 2 s, but within 250 ms of the last sweep: no sweep yet.
  ASSERT_TRUE(r.Push(RawDatagram(0, 0, 0, 0), t0 + milliseconds(2100)).error());
  // The refused datagram still passes through the sweep check but cannot add an entry, so the
  // count shows the sweep's effect alone.
  EXPECT_EQ(r.Pending(), 2u);
  // The late fragment comes after the next sweep: the old message is gone and the fragment
  // starts a new entry.
  auto late = r.Push(old_msg[1], t0 + milliseconds(2300));
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->has_value());
  EXPECT_EQ(r.Pending(), 2u);
  // Two entries of 1500 each: the younger message and the one just restarted. A sweep that forgot
  // to subtract the old total would leave 4500.
  EXPECT_EQ(r.Buffered(), 3000u);
  // The younger message still completes.
  EXPECT_TRUE(r.Push(other[1], t0 + milliseconds(2300))->has_value());
}

// Many messages over several routes and peers; fragments shuffled within windows, repeated and
// sometimes lost. Every completed packet must be exact, lost ones must never complete, and the
// reassembler must stay within its bounds.
TEST(Reassembler, RandomisedTraffic) {
  // The fixed seed makes a failure repeatable, as every choice below, including the shuffle, draws
  // from this generator.
  std::mt19937_64 rng(20261216);
  Reassembler r;
  auto now = Clock::now();
  struct Sent {
    std::vector<uint8_t> payload;
    bool lost = false;
  };
  std::map<std::tuple<uint16_t, uint64_t, uint64_t>, Sent> sent;
  std::map<std::tuple<uint16_t, uint64_t, uint64_t>, int> completed;
  // Never reset between rounds, so a key identifies one sent message for the whole test.
  uint64_t next_message = 0;
  const int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    // Small windows fit the table; large ones force evictions.
    const int window = round % 4 == 3 ? 400 : 40;
    std::vector<std::vector<uint8_t>> pending;
    std::vector<std::tuple<uint16_t, uint64_t, uint64_t>> keys;
    for (int i = 0; i < window; ++i) {
      uint16_t route = rng() % 2;
      uint64_t peer = rng() % 5;
      uint64_t message = next_message++;
      // About a third of the messages range up to the 65507-byte maximum; the others stay below
      // 4000 bytes, at most four fragments.
      size_t size = rng() % 3 == 0 ? rng() % 65508 : rng() % 4000;
      auto payload = Payload(size, rng());
      auto frags = Fragments(route, peer, message, payload);
      // Only messages of several fragments can be lost, by removing one fragment before any
      // repeats are made. No copy of it is ever sent, so completing such a message would be an
      // error.
      bool lost = frags.size() > 1 && rng() % 10 == 0;
      if (lost) frags.erase(frags.begin() + static_cast<long>(rng() % frags.size()));
      for (auto& f : frags) {
        // The copy must be queued before the original is moved away.
        if (rng() % 8 == 0) pending.push_back(f);
        pending.push_back(std::move(f));
      }
      auto key = std::make_tuple(route, peer, message);
      sent[key] = Sent{std::move(payload), lost};
      keys.push_back(key);
    }
    std::shuffle(pending.begin(), pending.end(), rng);
    for (const auto& d : pending) {
      now += std::chrono::microseconds(50);
      auto res = r.Push(d, now);
      ASSERT_TRUE(res.ok()) << res.error().Message();
      // Checked after every datagram, so a brief overshoot during an eviction round would be
      // caught as well.
      ASSERT_LE(r.Pending(), kMaxPartialMessages);
      ASSERT_LE(r.Buffered(), kMaxBufferedBytes);
      if (!res->has_value()) continue;
      const Packet& p = **res;
      auto h = ParseHeader(d);
      // A packet carries no message number, so it is read from the datagram that completed it.
      auto key = std::make_tuple(p.route, p.peer, h->message);
      ASSERT_TRUE(sent.count(key));
      const Sent& s = sent[key];
      ASSERT_FALSE(s.lost);
      ASSERT_TRUE(std::equal(p.Data().begin(), p.Data().end(), s.payload.begin(), s.payload.end()));
      ++completed[key];
    }
    // Evictions cannot occur in small rounds: 40 messages are below the limit of 128, and 40 ×
    // 65507 = 2620280 bytes are below 4 MiB. So everything not lost must arrive. Large rounds give
    // no such guarantee.
    if (window <= 40) {
      for (const auto& key : keys) {
        // A repeat that arrives after completion may complete the message again.
        if (!sent[key].lost) {
          EXPECT_GE(completed[key], 1);
        }
      }
    }
    // Let leftovers of lost messages age out.
    now += milliseconds(2300);
  }
  ASSERT_TRUE(r.Push(RawDatagram(0, 2, 1500, 1000), now + milliseconds(300)).ok());
  // The push first swept away whatever the last round had left, as it was over 2 s old, so only
  // the entry it opened itself remains.
  EXPECT_EQ(r.Pending(), 1u);
}

}  // namespace
}  // namespace pellmora::wire
