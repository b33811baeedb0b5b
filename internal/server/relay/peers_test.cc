#include "internal/server/relay/peers.h"

#include <gtest/gtest.h>

namespace pellmora::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kT0 = Time{} + std::chrono::hours(1);

PeerAddr Addr(uint32_t ip, uint16_t port) { return PeerAddr{ip, port}; }
constexpr uint32_t kIP = 0xC6336401;  // 198.51.100.1

TEST(PeerTableTest, UnansweredPeerMaySend32UntilAnswered) {
  PeerTable t;
  uint64_t id = 0;
  for (int i = 0; i < 32; i++) {
    id = t.Admit(Addr(kIP, 5000), kT0, 256, 8);
    ASSERT_EQ(id, 1u) << "datagram " << i + 1;
  }
  EXPECT_EQ(t.Admit(Addr(kIP, 5000), kT0, 256, 8), 0u);
  EXPECT_EQ(t.refused(), 1u);
  PeerAddr to;
  ASSERT_TRUE(t.Reply(id, kT0, &to));
  EXPECT_EQ(to, Addr(kIP, 5000));
  for (int i = 0; i < 100; i++) ASSERT_EQ(t.Admit(Addr(kIP, 5000), kT0, 256, 8), 1u);
  EXPECT_EQ(t.refused(), 1u);
}

TEST(PeerTableTest, AdmissionBucket) {
  PeerTable t;
  uint32_t ip = 0x0A000000;
  for (int i = 0; i < 64; i++) ASSERT_NE(t.Admit(Addr(ip + i, 1000), kT0, 4096, 8), 0u) << i;
  EXPECT_EQ(t.Admit(Addr(ip + 64, 1000), kT0, 4096, 8), 0u);
  // A second later the bucket has 20 more; unanswered peers are young, so the sweep keeps them.
  const Time t1 = kT0 + seconds(1);
  for (int i = 0; i < 20; i++) ASSERT_NE(t.Admit(Addr(ip + 100 + i, 1000), t1, 4096, 8), 0u) << i;
  EXPECT_EQ(t.Admit(Addr(ip + 200, 1000), t1, 4096, 8), 0u);
  EXPECT_EQ(t.size(), 84u);
  EXPECT_EQ(t.refused(), 2u);
  // Known addresses do not use the bucket.
  EXPECT_NE(t.Admit(Addr(ip, 1000), t1, 4096, 8), 0u);
}

TEST(PeerTableTest, PerIPLimitEvictsOldestUnanswered) {
  struct Case {
    const char* name;
    bool answer_all;
    bool want_admitted;
  };
  const Case cases[] = {{"evicts unanswered", false, true}, {"all answered refuses", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable t;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 8; i++) {
      ids.push_back(t.Admit(Addr(kIP, 6000 + i), kT0 + milliseconds(10 * i), 256, 8));
      ASSERT_NE(ids.back(), 0u);
    }
    // Port 6000 sends again later, so 6001 holds the oldest last datagram.
    ASSERT_EQ(t.Admit(Addr(kIP, 6000), kT0 + milliseconds(200), 256, 8), ids[0]);
    PeerAddr to;
    if (c.answer_all) {
      for (uint64_t id : ids) ASSERT_TRUE(t.Reply(id, kT0, &to));
    }
    uint64_t ninth = t.Admit(Addr(kIP, 7000), kT0 + milliseconds(300), 256, 8);
    EXPECT_EQ(ninth != 0, c.want_admitted);
    EXPECT_EQ(t.size(), 8u);
    if (c.want_admitted) {
      EXPECT_EQ(ninth, 9u);
      EXPECT_FALSE(t.Reply(ids[1], kT0 + milliseconds(300), &to));  // 6001 was evicted
      EXPECT_TRUE(t.Reply(ids[0], kT0 + milliseconds(300), &to));
    }
    // Another IP is unaffected by this IP's limit.
    EXPECT_NE(t.Admit(Addr(kIP + 1, 6000), kT0 + milliseconds(300), 256, 8), 0u);
  }
}

TEST(PeerTableTest, PerShardLimit) {
  PeerTable t;
  PeerAddr to;
  ASSERT_EQ(t.Admit(Addr(1, 1), kT0, 2, 8), 1u);
  ASSERT_EQ(t.Admit(Addr(2, 1), kT0 + milliseconds(1), 2, 8), 2u);
  ASSERT_TRUE(t.Reply(1, kT0, &to));
  // Full: the unanswered peer 2 makes room.
  EXPECT_EQ(t.Admit(Addr(3, 1), kT0 + milliseconds(2), 2, 8), 3u);
  EXPECT_FALSE(t.Reply(2, kT0, &to));
  ASSERT_TRUE(t.Reply(3, kT0, &to));
  // Full of answered peers: refused.
  EXPECT_EQ(t.Admit(Addr(4, 1), kT0 + milliseconds(3), 2, 8), 0u);
}

TEST(PeerTableTest, IdlePeersAgeOutOnSweep) {
  PeerTable t;
  PeerAddr to;
  uint64_t old = t.Admit(Addr(kIP, 1), kT0, 256, 8);
  ASSERT_TRUE(t.Reply(old, kT0, &to));
  uint64_t unanswered = t.Admit(Addr(kIP, 2), kT0, 256, 8);
  // 16 s later: the unanswered peer is swept by the next new address; the answered one stays.
  const Time t16 = kT0 + seconds(16);
  t.Admit(Addr(kIP, 3), t16, 256, 8);
  EXPECT_FALSE(t.Reply(unanswered, t16, &to));
  EXPECT_TRUE(t.Reply(old, t16, &to));
  // Silent for over 120 s: answers are dropped at once, but the number lives until a sweep.
  const Time t121 = kT0 + seconds(121);
  EXPECT_FALSE(t.Reply(old, t121, &to));
  EXPECT_EQ(t.Admit(Addr(kIP, 1), t121, 256, 8), old);
  EXPECT_TRUE(t.Reply(old, t121, &to));
  // After a sweep caused by a new address, the silent peer comes back with a new number.
  const Time t300 = kT0 + seconds(300);
  t.Admit(Addr(kIP, 4), t300, 256, 8);
  uint64_t again = t.Admit(Addr(kIP, 1), t300, 256, 8);
  EXPECT_NE(again, old);
  EXPECT_GT(again, 0u);
}

}  // namespace
}  // namespace pellmora::relay
