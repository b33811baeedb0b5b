#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <map>

namespace pellmora::base {
namespace {

class Capture final : public LogSink {
 public:
  void Write(const Record& r) override {
    json += FormatJsonRecord(r);
    text += FormatTextRecord(r);
  }
  std::string json, text;
};

TEST(LogTest, JsonAndTextRecords) {
  auto sink = std::make_shared<Capture>();
  Logger log(sink, Level::kInfo);
  log.Debug("hidden");
  log.With({{"node", "n1"}})
      .Warn("heartbeat failed", {{"error", NewError("dial: refused")},
                                 {"sessions", 3},
                                 {"paused", true},
                                 {"wait", std::chrono::milliseconds(1500)}});
  // The time is first; everything after it is fixed.
  auto json_tail = sink->json.substr(sink->json.find(",\"level\""));
  EXPECT_EQ(json_tail,
            ",\"level\":\"WARN\",\"msg\":\"heartbeat failed\",\"node\":\"n1\",\"error\":\"dial: "
            "refused\",\"sessions\":3,\"paused\":true,\"wait\":\"1.5s\"}\n");
  EXPECT_EQ(sink->json.substr(0, 9), "{\"time\":\"");
  auto text_tail = sink->text.substr(sink->text.find(" level="));
  EXPECT_EQ(text_tail,
            " level=WARN msg=\"heartbeat failed\" node=n1 error=\"dial: refused\" sessions=3 "
            "paused=true wait=1.5s\n");
}

TEST(LogTest, DurationText) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"}, {200ms, "200ms"}, {90s, "1m30s"}, {2h + 1s, "2h0m1s"}, {1500us, "1.5ms"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(Attr::DurationText(d), want);
}

const auto kT0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

// Two lines a second per source and two sources told apart; steps in time order.
TEST(LogTest, ThrottleHoldsBackRepeatsAndCountsThem) {
  LogThrottle throttle(2, 2);
  struct Step {
    std::string key;
    int at_ms;
    bool allowed;
    uint64_t left_out;
    uint64_t unnamed = 0;
  } steps[] = {
      {"a", 0, true, 0},
      {"a", 10, true, 0},
      {"a", 20, false, 0},
      {"a", 30, false, 0},
      // Another source has its own lines.
      {"b", 40, true, 0},
      {"b", 41, true, 0},
      {"b", 42, false, 0},
      // Past two sources, new ones share one allowance.
      {"c", 50, true, 0},
      {"d", 60, true, 0},
      {"e", 70, false, 0},
      // The window is still the first second's.
      {"a", 999, false, 0},
      // The count comes with the next line, the shared one's apart from it.
      {"a", 1000, true, 3, 1},
      {"a", 1001, true, 0},
      // Quiet b made room, and its count is no one's.
      {"c", 1100, true, 0, 1},
      {"d", 1200, true, 0},
      {"d", 1201, true, 0},
      {"d", 1202, false, 0},
      // b is new again, and shares d's allowance.
      {"b", 1300, false, 0},
      // Old sources made room.
      {"f", 3000, true, 0, 2},
      {"b", 3001, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key + " at " + std::to_string(s.at_ms) + " ms");
    uint64_t left_out = 99, unnamed = 99;
    EXPECT_EQ(throttle.Allow(s.key, kT0 + std::chrono::milliseconds(s.at_ms), &left_out, &unnamed),
              s.allowed);
    if (s.allowed) {
      EXPECT_EQ(left_out, s.left_out);
      EXPECT_EQ(unnamed, s.unnamed);
    }
  }
}

// A flood spread over more sources than the table holds, in waves a second apart, each source
// held back and then quiet for a while: a line is only ever given its own source's count, and once
// every source has written again every line held back has been counted.
TEST(LogTest, ThrottleGivesNoSourceAnothersCount) {
  using std::chrono::milliseconds;
  LogThrottle throttle(1, 4);
  std::map<std::string, uint64_t> pending;  // each source's lines held back since its last one
  uint64_t held = 0, counted = 0;
  auto line = [&](const std::string& source, milliseconds at) {
    uint64_t left_out = 0, unnamed = 0;
    if (!throttle.Allow(source, kT0 + at, &left_out, &unnamed)) {
      ++pending[source];
      ++held;
      return;
    }
    EXPECT_LE(left_out, pending[source]) << source << " at " << at.count() << " ms";
    pending[source] = 0;
    counted += left_out + unnamed;
  };
  constexpr int kSources = 16;
  for (int wave = 0; wave < 5; ++wave) {
    for (int i = 0; i < 12; ++i) {
      const std::string source = "s" + std::to_string((i + 5 * wave) % kSources);
      for (int repeat = 0; repeat < 3; ++repeat) {
        line(source, milliseconds(wave * 1000 + i * 10 + repeat));
      }
    }
  }
  for (int i = 0; i < kSources; ++i) line("s" + std::to_string(i), milliseconds(10000 + i * 2000));
  EXPECT_GT(held, 0u);
  EXPECT_EQ(counted, held);
}

}  // namespace
}  // namespace pellmora::base
