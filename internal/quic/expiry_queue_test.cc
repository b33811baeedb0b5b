#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "internal/quic/internal.h"

namespace pellmora::quic::internal {
namespace {

// Random moves, drops and takes, checked against a plain map after every step: the queue hands
// out the earliest entry, holds one entry per connection, and holds a connection only while it
// has an entry.
TEST(ExpiryQueue, MatchesAModelThroughMovesDropsAndTakes) {
  constexpr int kConns = 40;
  auto tr = std::make_shared<TransportImpl>(TransportOptions{});
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_shared<ConnImpl>(tr.get(), false, Settings{}));
  }
  ExpiryQueue q;
  std::map<ConnImpl*, Tstamp> model;
  std::mt19937 rng(7);
  auto check = [&] {
    ASSERT_EQ(q.size(), model.size());
    Tstamp first = UINT64_MAX;
    for (auto& [c, when] : model) first = std::min(first, when);
    ASSERT_EQ(q.First(), first);
    for (auto& c : conns) {
      const bool queued = model.count(c.get()) > 0;
      ASSERT_EQ(c->expiry_slot != kNoExpirySlot, queued);
      ASSERT_EQ(c.use_count(), queued ? 2 : 1) << "an entry holds its connection, and only then";
    }
  };
  for (int step = 0; step < 20000; ++step) {
    ConnImpl* c = conns[rng() % kConns].get();
    const unsigned op = rng() % 10;
    if (op < 6) {
      // Times repeat often, so ties are exercised too.
      const Tstamp when = rng() % 200;
      q.Set(c, when);
      model[c] = when;
    } else if (op < 8) {
      q.Set(c, UINT64_MAX);
      model.erase(c);
    } else if (!model.empty()) {
      const Tstamp first = q.First();
      std::shared_ptr<ConnImpl> got = q.Pop();
      ASSERT_EQ(model.at(got.get()), first);
      model.erase(got.get());
    }
    check();
    if (HasFatalFailure()) return;
  }
  Tstamp last = 0;
  while (!q.empty()) {
    ASSERT_GE(q.First(), last);
    last = q.First();
    model.erase(q.Pop().get());
  }
  EXPECT_TRUE(model.empty());
}

}  // namespace
}  // namespace pellmora::quic::internal
