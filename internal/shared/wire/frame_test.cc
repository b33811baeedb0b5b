/*
 * Tests control frames and the JSON text of the messages they carry, without a network. WriteJSON
 * and ReadJSON run to completion against in-memory streams that can split, stall or fail a
 * transfer, so limits, partial progress and the different ends of a stream can each be provoked.
 * The message tests call EncodeMessage and DecodeMessage directly and pin the exact text written
 * and the leniency allowed when reading.
 */
#include "internal/shared/wire/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "internal/shared/wire/messages.h"

namespace pellmora::wire {
namespace {

namespace asio = boost::asio;

// An in-memory byte stream: reads come from `in` at most `chunk` bytes at a time, then the end;
// writes go to `out`, at most `write_chunk` bytes at a time, failing or stalling on request.
struct MemStream {
  std::string in;
  size_t pos = 0;
  size_t chunk = SIZE_MAX;
  std::string out;
  size_t write_chunk = SIZE_MAX;
  bool stall = false;
  base::Error write_err;
  int writes = 0;

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) {
    // At the end of the input the middle term is 0, so the read returns 0, which ReadFull takes as
    // the end of the stream.
    size_t n = std::min({buf.size(), in.size() - pos, chunk});
    std::copy_n(in.data() + pos, n, buf.data());
    pos += n;
    co_return n;
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) {
    // Counted before the failure checks, so attempts that fail or stall show up too.
    ++writes;
    if (write_err) co_return write_err;
    if (stall) co_return size_t{0};
    size_t n = std::min(data.size(), write_chunk);
    out.append(reinterpret_cast<const char*>(data.data()), n);
    co_return n;
  }
};

// A stream whose Write takes everything or fails, like a QUIC stream.
struct WholeWriter {
  std::string out;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return base::Error();
  }
};

// Runs one coroutine to its end on a private io_context. run() returns only when no work is left,
// so get() finds the result ready, and an exception thrown in the task is rethrown here.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

template <typename Msg>
base::Error Write(MemStream& s, const Msg& m) {
  return RunTask(WriteJSON(s, m));
}
template <typename Msg>
base::Error Read(MemStream& s, Msg* m) {
  return RunTask(ReadJSON(s, m));
}

// Written out separately from BuildFrame, so the tests do not check that function against itself
// and can also form lengths it refuses. Each cast keeps the low 8 bits: 16385 becomes 00 00 40 01.
std::string Header(uint32_t len) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

TEST(Frame, BodyLengthLimits) {
  // {"target":"..."} has 13 bytes around the target.
  for (size_t body : {size_t{13}, size_t{14}, size_t{16384}}) {
    MemStream s;
    // Body 13 means an empty target, and 16384 means 16371 characters, the longest target that
    // still fits in a frame.
    ConnectRequest req{std::string(body - 13, 'x')};
    ASSERT_FALSE(Write(s, req)) << body;
    ASSERT_EQ(s.out.size(), 4 + body);
    EXPECT_EQ(s.out.substr(0, 4), Header(static_cast<uint32_t>(body)));
    s.in = s.out;
    ConnectRequest got;
    ASSERT_FALSE(Read(s, &got)) << body;
    EXPECT_EQ(got.target, req.target);
  }
  MemStream s;
  // A target of 16372 characters makes a body of 16385 bytes, one over the limit.
  base::Error err = Write(s, ConnectRequest{std::string(16385 - 13, 'x')});
  EXPECT_TRUE(base::Is(err, ErrFrameTooLarge));
  EXPECT_EQ(err.Message(), "control frame too large");
  // BuildFrame fails before WriteAll is reached, so the stream stays untouched and no half frame
  // is left on it.
  EXPECT_EQ(s.writes, 0);
}

TEST(Frame, LengthField) {
  const struct {
    uint32_t len;
    bool ok;
  } cases[] = {{0, false},     {1, true},           {16384, true},
               {16385, false}, {0x01000000, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    std::string h = Header(c.len);
    std::array<uint8_t, 4> bytes;
    std::copy(h.begin(), h.end(), bytes.begin());
    auto got = ParseFrameLength(bytes);
    EXPECT_EQ(got.ok(), c.ok) << c.len;
    if (c.ok) {
      EXPECT_EQ(*got, c.len);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidFrameLength)) << c.len;
    }
  }
  // A 1-byte body passes the length check and reaches the JSON reader.
  MemStream s;
  // The digit 7 is valid JSON but not an object, so the error has to come from decoding and not
  // from the length check.
  s.in = Header(1) + "7";
  Control msg;
  base::Error err = RunTask(ReadJSON(s, &msg));
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrInvalidFrameLength));
  // 4 header bytes plus 1 body byte: the whole frame is consumed before its body is decoded.
  EXPECT_EQ(s.pos, 5u);
}

TEST(Frame, ReadFailures) {
  const struct {
    const char* name;
    std::string input;
    // Null where the text belongs to the JSON reader; such a case only requires that some error is
    // returned.
    const char* want;
  } cases[] = {
      {"length 0", Header(0), "invalid control frame length"},
      {"length 16385", Header(16385) + std::string(16385, ' '), "invalid control frame length"},
      {"length 2^32-1", Header(0xFFFFFFFF), "invalid control frame length"},
      {"no bytes", "", "EOF"},
      {"2 header bytes", std::string("\0\0", 2), "unexpected EOF"},
      {"body cut short", Header(10) + "{}", "unexpected EOF"},
      {"not JSON", Header(3) + "{x}", nullptr},
      {"not an object", Header(2) + "[]", nullptr},
      {"two values", Header(4) + "{}{}", nullptr},
      {"wrong type", Header(16) + R"({"active":"yes"})", nullptr},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.in = c.input;
    Control msg;
    base::Error err = Read(s, &msg);
    ASSERT_TRUE(err) << c.name;
    if (c.want) {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
  MemStream s;
  // The explicit length keeps both zero bytes; a plain literal would be cut at the first one and
  // give an empty input.
  s.in = std::string("\0\0", 2);
  Control msg;
  EXPECT_TRUE(base::Is(Read(s, &msg), ErrUnexpectedEOF));
  // A new stream puts pos back to 0 with no input, so the end comes before any header byte and the
  // error is ErrEOF.
  s = MemStream{};
  EXPECT_TRUE(base::Is(Read(s, &msg), ErrEOF));
  // The read before this consumed nothing, so pos is still 0 and the new input is read from its
  // start.
  s.in = Header(0);
  EXPECT_TRUE(base::Is(Read(s, &msg), ErrInvalidFrameLength));
}

TEST(Frame, ShortReadsAndWrites) {
  MemStream s;
  s.write_chunk = 3;
  Hello hello;
  hello.ticket = "v1.abc.def";
  hello.shards = std::vector<std::string>{"Master", "Caves"};
  ASSERT_FALSE(Write(s, hello));
  // The hello frame has 4 + 51 bytes, so at 3 bytes a write it takes 19 writes.
  EXPECT_GT(s.writes, 5);
  // Several frames back to back, read one byte at a time.
  ASSERT_FALSE(Write(s, Control{true}));
  s.in = s.out;
  // Each header now needs four reads, and a reader that took one byte too many would spoil the
  // frame behind it.
  s.chunk = 1;
  Hello got;
  ASSERT_FALSE(Read(s, &got));
  EXPECT_EQ(got.ticket, "v1.abc.def");
  EXPECT_EQ(got.shards, hello.shards);
  Control ctl;
  ASSERT_FALSE(Read(s, &ctl));
  EXPECT_TRUE(ctl.active);
  // Both frames were used up exactly, so the stream ends on a frame boundary: ErrEOF, not
  // ErrUnexpectedEOF.
  EXPECT_TRUE(base::Is(Read(s, &ctl), ErrEOF));

  MemStream stalled;
  // A write that reports 0 bytes must end the loop in WriteAll, which would otherwise repeat it
  // forever.
  stalled.stall = true;
  base::Error err = Write(stalled, Control{true});
  EXPECT_TRUE(base::Is(err, ErrShortWrite));

  MemStream failing;
  failing.write_err = base::NewError("stream reset");
  EXPECT_TRUE(base::Is(Write(failing, Control{true}), failing.write_err));
  // One attempt only: a write error is passed on without a retry.
  EXPECT_EQ(failing.writes, 1);

  // This writer returns a plain Error, which selects the branch of WriteAll that makes a single
  // call and has no loop.
  WholeWriter whole;
  ASSERT_FALSE(RunTask(WriteJSON(whole, ConnectResult{})));
  EXPECT_EQ(whole.out, Header(2) + "{}");
}

TEST(Messages, KeyOrderAndOmitRules) {
  Hello full;
  full.token = "op";
  full.ticket = "v1.a.b";
  full.shards = std::vector<std::string>{"Master", "Caves"};
  full.ports = {10998, 10999};
  full.start_paused = true;
  full.port_hint = {11000};
  full.avoid_ports = {12000, 12001};
  Welcome ok;
  ok.public_ip = "203.0.113.7";
  ok.node = "tokyo-1";
  ok.ports = std::vector<uint16_t>{11000, 11001};
  // Differs from the welcome above only in the cleared node, which must remove the key and not
  // write an empty string.
  Welcome ok_no_node = ok;
  ok_no_node.node.clear();
  // public_ip and ports are left unset, yet both keys must still appear, as "" and null, because
  // neither is marked kOmitEmpty.
  Welcome refusal;
  refusal.error = "relay is full";
  refusal.code = "capacity";

  const struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"empty hello", EncodeMessage(Hello{}), R"({"shards":null})"},
      {"hello with no shard names", EncodeMessage(Hello{.shards = std::vector<std::string>{}}),
       R"({"shards":[]})"},
      {"full hello", EncodeMessage(full),
       R"({"token":"op","ticket":"v1.a.b","shards":["Master","Caves"],"ports":[10998,10999],)"
       R"("start_paused":true,"port_hint":[11000],"avoid_ports":[12000,12001]})"},
      {"welcome", EncodeMessage(ok),
       R"({"public_ip":"203.0.113.7","node":"tokyo-1","ports":[11000,11001]})"},
      {"welcome without node", EncodeMessage(ok_no_node),
       R"({"public_ip":"203.0.113.7","ports":[11000,11001]})"},
      {"refusal", EncodeMessage(refusal),
       R"({"public_ip":"","ports":null,"error":"relay is full","code":"capacity"})"},
      {"pause", EncodeMessage(Control{false}), R"({"active":false})"},
      {"resume", EncodeMessage(Control{true}), R"({"active":true})"},
      {"control result", EncodeMessage(ControlResult{false, ""}), R"({"active":false})"},
      {"control refusal", EncodeMessage(ControlResult{true, "no"}),
       R"({"active":true,"error":"no"})"},
      {"connect", EncodeMessage(ConnectRequest{"example.com:443"}),
       R"({"target":"example.com:443"})"},
      {"empty connect", EncodeMessage(ConnectRequest{}), R"({"target":""})"},
      {"connected", EncodeMessage(ConnectResult{}), "{}"},
      {"connect refused", EncodeMessage(ConnectResult{"port not allowed"}),
       R"({"error":"port not allowed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Messages, LenientReading) {
  // Starts with old text in error, so the check passes only if a missing key clears the member.
  ConnectResult cr{"stale"};
  ASSERT_FALSE(DecodeMessage("{}", &cr));
  EXPECT_EQ(cr.error, "");
  ASSERT_FALSE(DecodeMessage(R"({"error":""})", &cr));
  EXPECT_EQ(cr.error, "");

  Hello h;
  // The unknown key holds a nested object and array, which must be skipped whole for the ticket
  // after it to be read.
  ASSERT_FALSE(DecodeMessage(R"({"shards":null,"extra":{"x":[1,2]},"ticket":"t"})", &h));
  EXPECT_FALSE(h.shards.has_value());
  EXPECT_EQ(h.ticket, "t");
  // 0 and 65535 are the ends of the uint16_t range and both are accepted; 65536 is refused further
  // down.
  ASSERT_FALSE(DecodeMessage(R"({"ports":[0,65535],"avoid_ports":[10000]})", &h));
  EXPECT_EQ(h.ports, (std::vector<uint16_t>{0, 65535}));
  EXPECT_EQ(h.ticket, "");  // replaced, not merged

  Welcome w;
  ASSERT_FALSE(DecodeMessage(R"({"public_ip":"","ports":null,"error":"e","code":"auth"})", &w));
  EXPECT_FALSE(w.ports.has_value());
  EXPECT_EQ(w.code, "auth");

  // Numbers that do not fit a port, wrong types for a known key, then bodies that are not an
  // object, the last one empty.
  for (const char* bad : {R"({"ports":[65536]})", R"({"ports":[-1]})", R"({"ports":[1.5]})",
                          R"({"shards":"Master"})", R"({"start_paused":1})", "[]", "\"x\"", ""}) {
    Hello x;
    EXPECT_TRUE(DecodeMessage(bad, &x)) << bad;
  }
}

}  // namespace
}  // namespace pellmora::wire
