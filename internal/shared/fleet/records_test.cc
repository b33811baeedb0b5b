/*
 * Pins the wire form of the fleet records: the exact JSON text they encode to, what decoding
 * accepts, how a Problem turns into an error, and how times are written and read. Encoded text is
 * compared as a whole string, so a changed member order or omission rule fails here even if the
 * data would still decode. Most checks are tables of input and wanted result that one loop walks
 * through. The tests share no state and may run in any order.
 */
#include "internal/shared/fleet/records.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace pellmora::fleet {
namespace {

using std::chrono::system_clock;

TEST(Records, KeyOrderAndOmitRules) {
  // The initialisers are positional, so they must follow the order in which Assignment declares
  // its fields.
  Assignment a{"tokyo-1",     "ap",     "relay.example:40000",    std::string(64, 'a'),
               "203.0.113.7", "v1.x.y", "2026-12-14T19:00:05.5Z", "pro",
               2048};
  // Only the three members emptied here may vanish from the text; the rest must stay in place.
  Assignment a_min = a;
  a_min.region.clear();
  a_min.plan.clear();
  a_min.rate_kbps = 0;

  Room room;
  room.id = "r1";
  room.user = "acct";
  room.name = "小明";
  room.public_ip = "203.0.113.7";
  room.ports = {11000, 11001};
  room.started = "2026-12-14T19:00:05Z";
  room.active = true;
  room.paused_seconds = 12;
  // 2^64 - 1 needs all 20 digits in the output; a detour through double would round it.
  room.bytes_in = 18446744073709551615u;
  room.bytes_out = 5;
  room.rate_bytes = 125000;
  // A default room shows which members are written even when empty: ports as [], active as false
  // and the byte counts as 0, while name, paused_seconds and rate_bytes drop out.
  Room bare;

  NodeReport report;
  report.node = "tokyo-1";
  report.address = "relay.example:40000";
  report.fingerprint = "ff";
  report.region = "ap";
  report.max_sessions = 50;
  report.sessions = 1;
  report.ips = {IPLoad{"203.0.113.7", 1, 998}};
  report.users = {{"acct", 1}};
  report.redeemed = std::vector<std::string>{"jti1"};
  report.rooms = {bare};
  report.port_min = 11000;
  report.port_max = 11999;
  NodeReport leaving;
  // An optional that holds an empty list must still be written as "redeemed":[], unlike the empty
  // users and rooms, which are left out.
  leaving.redeemed = std::vector<std::string>{};

  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"problem", base::EncodeJson(Problem{409, "x", "y"}),
       R"({"status":409,"code":"x","title":"y"})"},
      {"empty problem", base::EncodeJson(Problem{}), R"({"status":0,"code":"","title":""})"},
      {"assignment", base::EncodeJson(a),
       R"({"node":"tokyo-1","region":"ap","address":"relay.example:40000","fingerprint":")" +
           std::string(64, 'a') +
           R"(","public_ip":"203.0.113.7","ticket":"v1.x.y","expires_at":"2026-12-14T19:00:05.5Z",)"
           R"("plan":"pro","rate_kbps":2048})"},
      {"assignment without extras", base::EncodeJson(a_min),
       R"({"node":"tokyo-1","address":"relay.example:40000","fingerprint":")" +
           std::string(64, 'a') +
           R"(","public_ip":"203.0.113.7","ticket":"v1.x.y","expires_at":"2026-12-14T19:00:05.5Z"})"},
      {"empty session request", base::EncodeJson(SessionRequest{}), "{}"},
      {"session request", base::EncodeJson(SessionRequest{"ap", "n", "1.2.3.4"}),
       R"({"region":"ap","node":"n","public_ip":"1.2.3.4"})"},
      {"room", base::EncodeJson(room),
       R"({"id":"r1","user":"acct","name":"小明","public_ip":"203.0.113.7","ports":[11000,11001],)"
       R"("started":"2026-12-14T19:00:05Z","active":true,"paused_seconds":12,)"
       R"("bytes_in":18446744073709551615,"bytes_out":5,"rate_bytes":125000})"},
      {"bare room", base::EncodeJson(bare),
       R"({"id":"","user":"","public_ip":"","ports":[],"started":"","active":false,)"
       R"("bytes_in":0,"bytes_out":0})"},
      {"report", base::EncodeJson(report),
       R"({"node":"tokyo-1","address":"relay.example:40000","fingerprint":"ff","region":"ap",)"
       R"("max_sessions":50,"sessions":1,"ips":[{"public":"203.0.113.7","sessions":1,)"
       R"("free_ports":998}],"users":{"acct":1},"redeemed":["jti1"],"rooms":[{"id":"","user":"",)"
       R"("public_ip":"","ports":[],"started":"","active":false,"bytes_in":0,"bytes_out":0}],)"
       R"("port_min":11000,"port_max":11999})"},
      {"leaving report", base::EncodeJson(leaving),
       R"({"node":"","address":"","fingerprint":"","max_sessions":0,"sessions":0,"ips":[],)"
       R"("redeemed":[]})"},
      {"reply", base::EncodeJson(HeartbeatReply{{"r1", "r2"}}), R"({"close":["r1","r2"]})"},
      {"empty reply", base::EncodeJson(HeartbeatReply{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Records, ReadersIgnoreUndeclaredMembers) {
  NodeReport r;
  // DecodeJson returns an error that tests true on failure, so ASSERT_FALSE here means that
  // decoding succeeded.
  ASSERT_FALSE(base::DecodeJson(
      R"({"node":"n","future":{"a":1},"ips":[{"public":"1.2.3.4","x":true,"free_ports":3}],)"
      R"("rooms":[{"id":"r","ports":[11000],"bytes_in":7,"extra":null}]})",
      &r));
  EXPECT_EQ(r.node, "n");
  ASSERT_EQ(r.ips.size(), 1u);
  EXPECT_EQ(r.ips[0].public_ip, "1.2.3.4");
  EXPECT_EQ(r.ips[0].free_ports, 3);
  ASSERT_EQ(r.rooms.size(), 1u);
  EXPECT_EQ(r.rooms[0].bytes_in, 7u);
  // A missing list and an explicit null both leave the optional empty, whereas [] sets it to an
  // empty list. The blocks below hold the reader to that difference.
  EXPECT_FALSE(r.redeemed.has_value());

  NodeReport with_null;
  ASSERT_FALSE(base::DecodeJson(R"({"redeemed":null})", &with_null));
  EXPECT_FALSE(with_null.redeemed.has_value());
  NodeReport with_list;
  ASSERT_FALSE(base::DecodeJson(R"({"redeemed":[]})", &with_list));
  ASSERT_TRUE(with_list.redeemed.has_value());
  EXPECT_TRUE(with_list.redeemed->empty());

  Room bad;
  // 70000 is above 65535, the highest port number. It must be refused, not cut down to 4464 as a
  // 16-bit conversion would do.
  EXPECT_TRUE(base::DecodeJson(R"({"ports":[70000]})", &bad));
}

TEST(Problem, TextAndKind) {
  // The rows walk down the fallback order of the message: title first, then code, then the bare
  // HTTP status.
  const struct {
    Problem p;
    const char* want;
  } cases[] = {
      {{409, "x", "y"}, "y"},
      {{404, "not_found", ""}, "not_found"},
      {{502, "", ""}, "HTTP 502"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Message(), c.want);
    // Wrapping with %w must keep the Problem reachable through As, so callers can still read its
    // status after context was put in front.
    base::Error wrapped = base::Errorf("request session: %w", c.p.Err());
    const Problem* found = base::As<Problem>(wrapped);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->status, c.p.status);
    EXPECT_EQ(wrapped.Message(), std::string("request session: ") + c.want);
  }
}

TEST(Time, FormatAndParse) {
  using namespace std::chrono;
  const system_clock::time_point base_t = sys_days(year(2026) / 12 / 14) + 19h + 5s;
  // The fraction is as short as the value allows: 500 ms gives ".5", 1 us gives ".000001", and a
  // whole second has no fraction. The nanosecond row needs a system_clock that ticks in
  // nanoseconds.
  const struct {
    system_clock::time_point t;
    const char* text;
  } round_trips[] = {
      {base_t, "2026-12-14T19:00:05Z"},
      {base_t + 123456789ns, "2026-12-14T19:00:05.123456789Z"},
      {base_t + 500ms, "2026-12-14T19:00:05.5Z"},
      {base_t + 1us, "2026-12-14T19:00:05.000001Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : round_trips) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Texts that parse but are not what FormatTime writes. An offset is taken off to reach UTC, so
  // 20:00:05+01:00 is 19:00:05Z and 18:30:05.25-00:30 is 19:00:05.25Z. Digits after the ninth are
  // cut, not rounded.
  const struct {
    const char* text;
    system_clock::time_point want;
  } other_forms[] = {
      {"2026-12-14T20:00:05+01:00", base_t},
      {"2026-12-14T18:30:05.25-00:30", base_t + 250ms},
      {"2026-12-14t19:00:05z", base_t},
      {"2026-12-14T19:00:05.1234567891Z", base_t + 123456789ns},
  };
  for (const auto& c : other_forms) {
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Besides malformed texts, this holds well-formed ones with impossible values, such as 30
  // February or second 60. Year 1 is a real date, but a 64-bit nanosecond count from 1970 reaches
  // back only to 1677.
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14T19:00:05", "2026-12-14 19:00:05Z", "2026-02-30T00:00:00Z",
        "2026-12-14T24:00:00Z", "2026-12-14T19:60:00Z", "2026-12-14T19:00:60Z",
        "2026-12-14T19:00:05.Z", "2026-12-14T19:00:05+0100", "2026-12-14T19:00:05Zjunk",
        "0001-01-01T00:00:00Z", "x026-12-14T19:00:05Z"}) {
    auto got = ParseTime(bad);
    ASSERT_FALSE(got.ok()) << bad;
  }
  EXPECT_EQ(ParseTime("nope").error().Message(), R"(invalid RFC 3339 time "nope")");
}

}  // namespace
}  // namespace pellmora::fleet
