/*
 * Checks the guard at the edges of its limits by building frames byte by byte and feeding them
 * after the connection preface. Feed covers the table of single-limit cases and splits the input
 * so that headers straddle calls. The other tests hold a guard themselves, because they need
 * control over time, written acknowledgements and turns. Time is passed in, so nothing sleeps.
 */
#include "internal/https/h2_guard.h"

#include <gtest/gtest.h>

namespace pellmora::https {
namespace {

using namespace std::chrono_literals;

const H2Guard::Clock::time_point kT0 = H2Guard::Clock::time_point() + 1h;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes the 9-byte frame header, with a 24-bit big-endian length and stream 1, then a payload of
// zeros. The guard looks at neither the stream nor the payload, so one form serves for all frame
// types.
std::string Frame(uint8_t type, uint8_t flags, uint32_t length) {
  std::string f = {static_cast<char>(length >> 16),
                   static_cast<char>((length >> 8) & 0xff),
                   static_cast<char>(length & 0xff),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   0,
                   0,
                   0,
                   1};
  return f + std::string(length, '\0');
}

std::string Times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kHeaders = Frame(0x1, 0, 10), kHeadersEnd = Frame(0x1, 0x4, 10);
const std::string kContinuation = Frame(0x9, 0, 10), kContinuationEnd = Frame(0x9, 0x4, 10);
const std::string kPing = Frame(0x6, 0, 8), kPingAck = Frame(0x6, 0x1, 8);
const std::string kRst = Frame(0x3, 0, 4);

// Feeds bytes in 7-byte pieces (frame headers split across reads), a new turn for each piece, then
// reports the server's resets; returns the guard's reason.
std::string Feed(const std::string& bytes, int server_resets = 0) {
  // A header has 9 bytes and a piece 7, so no header fits in one piece and the guard must carry it
  // over between calls.
  H2Guard g(H2Limits{}, kT0);
  for (size_t at = 0; at < bytes.size() && !g.broken(); at += 7) {
    const std::string piece = bytes.substr(at, 7);
    const size_t n = g.Admit({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, kT0);
    // Once broken, Admit returns 0, so the count is compared only while the guard still admits
    // bytes.
    if (!g.broken()) {
      EXPECT_EQ(n, piece.size());
    }
    g.NewTurn();
  }
  for (int i = 0; i < server_resets; ++i) g.ServerReset(kT0);
  return g.reason();
}

TEST(H2GuardTest, LimitsOnTheClientsFrames) {
  const std::string acks = "SETTINGS and PING acknowledgements not read";
  struct Case {
    std::string name, bytes;
    int server_resets;
    std::string reason;
  } cases[] = {
      {"eight continuations", kHeaders + Times(7, kContinuation) + kContinuationEnd, 0, ""},
      {"nine continuations", kHeaders + Times(8, kContinuation) + kContinuationEnd, 0,
       "too many CONTINUATION frames"},
      {"a block ended by its HEADERS", Times(20, kHeadersEnd + kContinuation), 0, ""},
      {"32 settings", Frame(0x4, 0, 32 * 6), 0, ""},
      {"33 settings", Frame(0x4, 0, 33 * 6), 0, "too many SETTINGS entries"},
      {"100 pings", Times(100, kPing) + Times(50, kPingAck), 0, ""},
      {"101 pings", Times(101, kPing), 0, acks},
      {"pings and settings", Times(50, kPing) + Times(51, Frame(0x4, 0, 6)), 0, acks},
      {"200 resets", Times(200, kRst), 0, ""},
      {"201 resets", Times(201, kRst), 0, "too many streams reset"},
      {"resets by both sides", Times(150, kRst), 51, "too many streams reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(kPreface + c.bytes, c.server_resets), c.reason);
  }
}

TEST(H2GuardTest, AcknowledgementsWrittenAndTimeGiveRoomBack) {
  H2Guard g(H2Limits{}, kT0);
  auto admit = [&](const std::string& s, H2Guard::Clock::time_point at) {
    return g.Admit({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, at);
  };
  admit(kPreface, kT0);
  // 300 pings exceed both the 100 unsent acknowledgements and the 64 frames of a turn. The guard
  // holds only because each round gives back one acknowledgement and opens a new turn.
  for (int i = 0; i < 300; ++i) {
    admit(kPing, kT0);
    g.AcksWritten(1);
    g.NewTurn();
  }
  // Spends the whole burst of 200 at one instant, leaving no tokens, so what follows depends on
  // the refill alone.
  for (int i = 0; i < 200; ++i) g.ServerReset(kT0);
  EXPECT_FALSE(g.broken()) << g.reason();
  // A second refills 33 resets.
  for (int i = 0; i < 33; ++i) g.ServerReset(kT0 + 1s);
  EXPECT_FALSE(g.broken()) << g.reason();
  // The 33 refilled tokens are gone and no more time has passed, so the 34th reset finds the
  // bucket empty.
  g.ServerReset(kT0 + 1s);
  EXPECT_EQ(g.reason(), "too many streams reset");
}

TEST(H2GuardTest, ATurnEndsBeforeItsFrameCountIsPassed) {
  H2Limits limits;
  limits.frames_per_turn = 2;
  H2Guard g(limits, kT0);
  const std::string bytes = kPreface + kPing + kPing + kPing;
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(g.Admit(in, kT0), kPreface.size() + 2 * kPing.size());
  // The turn is still used up, so nothing is admitted, yet the guard is not broken: the same bytes
  // pass after NewTurn.
  EXPECT_EQ(g.Admit(in.subspan(kPreface.size() + 2 * kPing.size()), kT0), 0u);
  g.NewTurn();
  EXPECT_EQ(g.Admit(in.subspan(kPreface.size() + 2 * kPing.size()), kT0), kPing.size());
}

}  // namespace
}  // namespace pellmora::https
