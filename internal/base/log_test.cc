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

}  // namespace
}  // namespace pellmora::base
