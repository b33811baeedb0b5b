/*
 * Checks the listing parser from the outside in: whole listings first, then single records, then
 * the search key and the text helpers. Small builders assemble JSON by plain concatenation, so a
 * case can put raw or even malformed text into a record. The table tests share one pattern, in
 * which a row carries an input with its expected outcome and SCOPED_TRACE names the row that
 * failed. Listing tests tell apart an accepted entry, a skipped record and an error that fails the
 * whole listing.
 */
#include "internal/client/lobby/rooms.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/lobby/text.h"

namespace pellmora::lobby {
namespace {

base::Context Bg() { return base::Context::Background(); }

// Inserts name and addr unescaped, so callers must pass text that needs no JSON escaping. Name,
// address and port are enough for a record to be accepted, which OuterShapes relies on.
std::string Record(const std::string& name, const std::string& addr, int port) {
  return "{\"name\":\"" + name + "\",\"__addr\":\"" + addr + "\",\"port\":" + std::to_string(port) +
         "}";
}

// The port is 10000 + i % 50000, which stays within 10000 to 59999 for a large n too; record 19999
// gets port 29999.
std::string Array(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += Record("r" + std::to_string(i), "192.0.2.1", 10000 + i % 50000);
  }
  return s + "]";
}

TEST(ParseRoomsTest, OuterShapes) {
  const std::string a = Record("A", "192.0.2.1", 10999);
  const std::string b = Record("B", "192.0.2.2", 10999);
  struct Case {
    std::string input;
    std::string err;  // empty: success with the rooms A and B
    // Counts records started, not records accepted: a listing of A, a comma and then the closing
    // bracket expects 2, because the failed attempt after the comma is counted as well.
    int64_t records = 2;
  };
  const std::vector<Case> cases = {
      {"[" + a + "," + b + "]", ""},
      {" \n[" + a + " , " + b + "]\t\n", ""},
      {"{\"x\":{\"GET\":1},\"GET\":[" + a + "," + b + "],\"y\":[1,{}]}", ""},
      {"{\"G\\u0045T\":[" + a + "," + b + "]}", ""},
      {"{\"GET\":[],\"GET\":[]}", "Klei lobby: duplicate lobby list", 0},
      {"{\"other\":[" + a + "]}", "Klei lobby: missing or invalid lobby GET array", 0},
      {"{}", "Klei lobby: missing or invalid lobby GET array", 0},
      {"{\"GET\":[" + a + "," + b + "]", "Klei lobby: missing or invalid lobby GET array"},
      {"{\"GET\":{}}", "Klei lobby: lobby GET field is not an array", 0},
      {"{\"GET\":\"[]\"}", "Klei lobby: lobby GET field is not an array", 0},
      {"{\"GET\":[],\"x\":tru}", "Klei lobby: invalid lobby object", 0},
      {"{\"GET\":[] \"x\":1}", "Klei lobby: invalid lobby object", 0},
      {"{5:[]}", "Klei lobby: invalid lobby object", 0},
      {"\"[]\"", "Klei lobby: unsupported lobby response shape", 0},
      {"42", "Klei lobby: unsupported lobby response shape", 0},
      {"]", "Klei lobby: unsupported lobby response shape", 0},
      {"", "Klei lobby: invalid lobby JSON", 0},
      {"nul", "Klei lobby: invalid lobby JSON", 0},
      {"[] []", "Klei lobby: trailing lobby JSON data", 0},
      {"[" + a + "," + b + "] x", "Klei lobby: trailing lobby JSON data"},
      {"[" + a + " " + b + "]", "Klei lobby: invalid lobby record JSON"},
      {"[" + a + ",]", "Klei lobby: invalid lobby record JSON"},
      {"[" + a + ",{\"name\":}]", "Klei lobby: invalid lobby record JSON"},
      {"[" + a + "," + b, "Klei lobby: invalid lobby array"},
      {"[" + a + "," + b + "}", "Klei lobby: invalid lobby array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    ParseResult r = ParseRooms(Bg(), c.input, "eu-west-1");
    EXPECT_EQ(r.records, c.records);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.Message(), c.err);
      // An error discards rooms that were already read: with A and B parsed and then a stray x
      // after the array, entries must be empty while records still says 2.
      EXPECT_TRUE(r.entries.empty());
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    // Asserted, not just expected, because the next lines index entries 0 and 1.
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].room.name, "A");
    EXPECT_EQ(r.entries[1].room.name, "B");
    EXPECT_EQ(r.entries[1].room.region, "eu-west-1");
    EXPECT_EQ(r.skipped, 0);
  }
}

// Tries both sides of the record limit: 20000 pass, and one more fails the region instead of
// cutting the list short. The second input is wrapped in an object, so the GET form is covered
// too.
TEST(ParseRoomsTest, RecordLimits) {
  ParseResult full = ParseRooms(Bg(), Array(20000), "us-east-1");
  ASSERT_FALSE(full.err) << full.err.Message();
  EXPECT_EQ(full.records, 20000);
  EXPECT_EQ(full.entries.size(), 20000u);

  ParseResult over = ParseRooms(Bg(), "{\"GET\":" + Array(20001) + "}", "us-east-1");
  EXPECT_EQ(over.err.Message(), "Klei lobby: region exceeds record limit");
  // The record that crosses the limit is counted before the error is returned, hence 20001.
  EXPECT_EQ(over.records, 20001);
  EXPECT_TRUE(over.entries.empty());

  // A record of exactly 128 KiB is read; one byte more is skipped, not fatal.
  auto padded = [](size_t total) {
    // The pad member is filled until head, filler and tail make exactly total bytes. A total below
    // the length of head and tail would wrap the unsigned subtraction.
    std::string head = "{\"name\":\"big\",\"__addr\":\"192.0.2.1\",\"port\":1,\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  for (size_t size : {size_t{128 * 1024}, size_t{128 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    ParseResult r = ParseRooms(Bg(), "[" + padded(size) + "]", "us-east-1");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.records, 1);
    EXPECT_EQ(r.skipped, size > 128 * 1024 ? 1 : 0);
    EXPECT_EQ(r.entries.size(), size > 128 * 1024 ? 0u : 1u);
  }
}

// The context is cancelled before the call, so the parser has to look at it ahead of the first
// record: three good records are waiting and the count must still be 0.
TEST(ParseRoomsTest, StopsWhenCancelled) {
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  ParseResult r = ParseRooms(ctx, Array(3), "us-east-1");
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled));
  EXPECT_EQ(r.records, 0);
}

// One record built from a base with one member replaced (or removed with kAbsent).
const char kAbsent[] = "<absent>";

// A member of the base is overwritten in place, so a key is not written twice; an unknown member
// goes to the end. The raw text is spliced in as JSON source, so a string value must bring its own
// quotes.
std::string RecordWith(const std::string& member, const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"name", "\"My World\""}, {"__addr", "\"192.0.2.7\""}, {"port", "10999"},
      {"connected", "3"},       {"maxconnections", "6"},     {"v", "580000"},
      {"mode", "\"survival\""}, {"password", "false"},       {"serverpaused", "0"},
      {"mods", "false"},        {"secondaries", "{}"},
  };
  bool found = false;
  for (auto& [k, v] : m) {
    if (k == member) {
      v = raw;
      found = true;
    }
  }
  if (!found) m.push_back({member, raw});
  std::string s = "{";
  for (auto& [k, v] : m) {
    if (v == kAbsent) continue;
    // The length exceeds 1 once a member has been written, so no comma comes first even when the
    // leading member is left out.
    if (s.size() > 1) s += ",";
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

// Changes one member at a time, so a skipped record can be blamed on that member alone. Several
// rows pair a limit with the first value beyond it: port 65535 and 65536, connected 100000 and
// 100001, v at 2^53 - 1 and 2^53.
TEST(ParseRoomTest, RecordRules) {
  struct Case {
    std::string member;
    std::string raw;
    std::function<void(const Room&)> check;  // null: the record is skipped
  };
  const std::string name1025 = "\"" + std::string(1025, 'n') + "\"";
  const std::string mode129 = "\"" + std::string(129, 'm') + "\"";
  // The prefix is 14 characters long, so 51 zeros bring the address to 65.
  const std::string addr65 = "\"1:2:3:4:5:6:7:" + std::string(65 - 14, '0') + "\"";
  const std::vector<Case> cases = {
      {"port", "\"10999\"", [](const Room& r) { EXPECT_EQ(r.port, 10999); }},
      {"port", "65535", [](const Room& r) { EXPECT_EQ(r.port, 65535); }},
      {"port", "0", nullptr},
      {"port", "65536", nullptr},
      {"port", kAbsent, nullptr},
      {"port", "null", nullptr},
      {"port", "10999.0", nullptr},
      {"port", "1e3", nullptr},
      {"port", "\" 10999\"", nullptr},
      {"connected", kAbsent, [](const Room& r) { EXPECT_EQ(r.players, 0); }},
      {"connected", "null", [](const Room& r) { EXPECT_EQ(r.players, 0); }},
      {"connected", "\"12\"", [](const Room& r) { EXPECT_EQ(r.players, 12); }},
      {"connected", "100000", [](const Room& r) { EXPECT_EQ(r.players, 100000); }},
      {"connected", "100001", nullptr},
      {"connected", "-1", nullptr},
      {"maxconnections", "true", nullptr},
      {"v", "9007199254740991", [](const Room& r) { EXPECT_EQ(r.version, 9007199254740991); }},
      {"v", "9007199254740992", nullptr},
      {"v", "99999999999999999999", nullptr},
      {"password", "\"TRUE\"", [](const Room& r) { EXPECT_TRUE(r.password); }},
      {"password", "\"False\"", [](const Room& r) { EXPECT_FALSE(r.password); }},
      {"password", "\"\"", [](const Room& r) { EXPECT_FALSE(r.password); }},
      {"password", "1", [](const Room& r) { EXPECT_TRUE(r.password); }},
      {"password", "null", [](const Room& r) { EXPECT_FALSE(r.password); }},
      {"password", "2", nullptr},
      {"password", "\"yes\"", nullptr},
      {"password", "[1]", nullptr},
      {"serverpaused", "true", [](const Room& r) { EXPECT_TRUE(r.paused); }},
      {"mods", "[]", [](const Room& r) { EXPECT_FALSE(r.mods); }},
      {"mods", "{\"workshop-1\":true}", [](const Room& r) { EXPECT_TRUE(r.mods); }},
      {"mods", "[0]", [](const Room& r) { EXPECT_TRUE(r.mods); }},
      {"mods", "\"[1]\"", nullptr},
      {"__addr", "\"::ffff:192.0.2.1\"", [](const Room& r) { EXPECT_EQ(r.ip, "192.0.2.1"); }},
      {"__addr", "\"2001:DB8:0:0:1:0:0:1\"",
       [](const Room& r) { EXPECT_EQ(r.ip, "2001:db8::1:0:0:1"); }},
      {"__addr", "\"::1.2.3.4\"", [](const Room& r) { EXPECT_EQ(r.ip, "::102:304"); }},
      {"__addr", "\"fe80::1%en0\"", nullptr},
      {"__addr", addr65, nullptr},
      {"__addr", "\"192.0.2.01\"", nullptr},
      {"__addr", "\" 192.0.2.1\"", nullptr},
      {"__addr", kAbsent, nullptr},
      {"__addr", "7", nullptr},
      {"name", name1025, nullptr},
      {"name", "\"\"", nullptr},
      {"name", "null", nullptr},
      {"name", "5", nullptr},
      {"name", "\"  Spaced \\u00C4 \"",
       [](const Room& r) { EXPECT_EQ(r.name, "  Spaced \u00C4 "); }},
      {"mode", mode129, nullptr},
      {"mode", kAbsent, [](const Room& r) { EXPECT_EQ(r.mode, ""); }},
      {"mode", "\"endless\"", [](const Room& r) { EXPECT_EQ(r.mode, "endless"); }},
      {"secondaries",
       "\"{\\\"a\\\":{\\\"__addr\\\":\\\"192.0.2.7\\\",\\\"port\\\":10998},"
       "\\\"b\\\":{\\\"__addr\\\":\\\"192.0.2.7\\\",\\\"port\\\":\\\"10998\\\"},"
       "\\\"c\\\":{\\\"__addr\\\":\\\"192.0.2.7\\\",\\\"port\\\":0}}\"",
       [](const Room& r) {
         // Three members shrink to one endpoint: b repeats a with its port written as a string,
         // and c is dropped for port 0. The value is a JSON string that itself holds JSON, so it
         // is parsed a second time.
         EXPECT_EQ(r.caves, (std::vector<Endpoint>{{"192.0.2.7", 10998}}));
       }},
      {"secondaries",
       "[{\"__addr\":\"192.0.2.9\",\"port\":2},{\"__addr\":\"192.0.2.10\",\"port\":3},"
       "{\"__addr\":\"192.0.2.9\",\"port\":1},5,{\"__addr\":\"x\",\"port\":4}]",
       [](const Room& r) {
         EXPECT_EQ(r.caves,
                   (std::vector<Endpoint>{{"192.0.2.10", 3}, {"192.0.2.9", 1}, {"192.0.2.9", 2}}));
       }},
      {"secondaries", "\"not json\"", [](const Room& r) { EXPECT_TRUE(r.caves.empty()); }},
      {"secondaries", "42", [](const Room& r) { EXPECT_TRUE(r.caves.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + "=" + c.raw.substr(0, 60));
    base::Result<Room> r = ParseRoom(RecordWith(c.member, c.raw), "eu-west-1");
    // The nullptr rows leave an empty std::function, which tests as false.
    if (!c.check) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    c.check(*r);
  }
}

// One cave too many empties the list instead of truncating it: 16 give 16, 17 give none. The ports
// all differ, so removing duplicates cannot lower the count.
TEST(ParseRoomTest, CavesLimit) {
  auto caves = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += "{\"__addr\":\"192.0.2.7\",\"port\":" + std::to_string(11000 + i) + "}";
    }
    return s + "]";
  };
  EXPECT_EQ(ParseCaves(caves(16)).size(), 16u);
  EXPECT_TRUE(ParseCaves(caves(17)).empty());
}

TEST(ParseRoomTest, ShapeErrorsSkipTheRecord) {
  for (std::string rec : {"[]", "\"x\"", "{\"name\":\"a\"", "{\"name\":\"a\",}"}) {
    SCOPED_TRACE(rec);
    EXPECT_FALSE(ParseRoom(rec, "r").ok());
  }
  // Inside a listing such records only count as skipped.
  ParseResult r = ParseRooms(Bg(), "[[],\"x\"," + RecordWith("port", "1") + "]", "r");
  // The two bad elements are well-formed JSON, so the array can be read past them. Malformed text
  // at the same place would fail the whole listing, as OuterShapes shows.
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.records, 3);
  EXPECT_EQ(r.skipped, 2);
}

// The key is the lower-cased name, the room's endpoint and then the cave endpoints, joined by
// single spaces.
TEST(MakeEntryTest, SearchKey) {
  Room room;
  room.name = "My World";
  room.ip = "192.0.2.7";
  room.port = 10999;
  room.caves = {{"192.0.2.7", 10998}};
  EXPECT_EQ(MakeEntry(room).search, "my world 192.0.2.7:10999 192.0.2.7:10998");
  // U+0130, the dotted capital I, must become a plain i, without a combining dot after it.
  room.name = "\u00C4\u00D6 \u03A3 \u0130 \u0412\u041E\u041B\u041A";
  room.caves.clear();
  EXPECT_EQ(MakeEntry(room).search,
            "\u00E4\u00F6 \u03C3 i \u0432\u043E\u043B\u043A 192.0.2.7:10999");
}

TEST(TextTest, LowerAndTrim) {
  EXPECT_EQ(ToLower("ABC xyz \xff"), "abc xyz \uFFFD");
  // The Kelvin sign lowers to an ASCII k, so the result can be shorter than its input: three bytes
  // become one.
  EXPECT_EQ(ToLower("\u212A\u1E9E\u24B6"), "k\u00DF\u24D0");
  EXPECT_EQ(TrimSpace("\u3000 a b\u00A0\n"), "a b");
  // Bytes e3 80 are a cut-off U+3000. They are not white space, so only the leading blank goes and
  // the broken bytes stay as they were.
  EXPECT_EQ(TrimSpace(" \xe3\x80"), "\xe3\x80");
}

}  // namespace
}  // namespace pellmora::lobby
