#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "internal/quic/internal.h"

namespace pellmora::quic::internal {
namespace {

// A datagram whose bytes and length say which one it is.
std::vector<uint8_t> Datagram(uint32_t n) {
  std::vector<uint8_t> d(1 + (n * 37) % kDatagramSlot);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 7 + i);
  return d;
}

// The ring grows from nothing to its bound while its front has moved, so every growth copies a
// wrapped run of slots; what comes out must be what went in, in order.
TEST(DatagramRing, KeepsOrderAndBytesAcrossGrowthAndWrap) {
  struct Case {
    size_t cap;
    size_t pops_between;  // one pop after every this many pushes
  };
  for (const Case& c : {Case{64, 3}, Case{100, 2}, Case{1024, 5}}) {
    SCOPED_TRACE(c.cap);
    DatagramRing ring(c.cap);
    std::deque<uint32_t> want;
    std::vector<uint8_t> out(kDatagramSlot);
    uint32_t next = 0;
    auto pop_one = [&] {
      ASSERT_FALSE(ring.empty());
      auto n = ring.PopInto(out);
      ASSERT_TRUE(n.ok());
      const std::vector<uint8_t> d = Datagram(want.front());
      want.pop_front();
      ASSERT_EQ(*n, d.size());
      ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *n), d);
    };
    while (!ring.full()) {
      const std::vector<uint8_t> d = Datagram(next);
      ring.Push(d.data(), d.size());
      want.push_back(next++);
      if (next % c.pops_between == 0) pop_one();
    }
    EXPECT_EQ(ring.size(), c.cap);
    while (!want.empty()) pop_one();
    EXPECT_TRUE(ring.empty());
  }
}

TEST(DatagramRing, ADatagramTooLongForTheBufferIsDroppedAlone) {
  DatagramRing ring(8);
  const std::vector<uint8_t> a = Datagram(1), b = Datagram(2);
  ring.Push(a.data(), a.size());
  ring.Push(b.data(), b.size());
  std::vector<uint8_t> small(a.size() - 1);
  auto n = ring.PopInto(small);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrDatagramBufferTooSmall));
  std::vector<uint8_t> out(kDatagramSlot);
  n = ring.PopInto(out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *n), b);
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace pellmora::quic::internal
