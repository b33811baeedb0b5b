#include "internal/base/log.h"

#include <gtest/gtest.h>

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

// Two lines a second per source and two sources told apart; steps in time order.
TEST(LogTest, ThrottleHoldsBackRepeatsAndCountsThem) {
  LogThrottle throttle(2, 2);
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  struct Step {
    std::string key;
    int at_ms;
    bool allowed;
    uint64_t left_out;
  } steps[] = {
      {"a", 0, true, 0},    {"a", 10, true, 0},   {"a", 20, false, 0},
      {"a", 30, false, 0},  {"b", 40, true, 0},    // another source has its own lines
      {"c", 50, true, 0},   {"d", 60, true, 0},    // past two sources, new ones share one
      {"e", 70, false, 0},  {"a", 999, false, 0},  // the window is still the first second's
      {"a", 1000, true, 3}, {"a", 1001, true, 0},  // the count comes with the next line
      {"c", 1100, true, 1},                        // and so does the shared one's
      {"f", 3000, true, 0},                        // old quiet sources made room
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key + " at " + std::to_string(s.at_ms) + " ms");
    uint64_t left_out = 99;
    EXPECT_EQ(throttle.Allow(s.key, t0 + std::chrono::milliseconds(s.at_ms), &left_out), s.allowed);
    if (s.allowed) {
      EXPECT_EQ(left_out, s.left_out);
    }
  }
}

}  // namespace
}  // namespace pellmora::base
