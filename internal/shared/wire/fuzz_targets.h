// Entry functions of the package's fuzzers, shared by the libFuzzer programs (*_fuzz.cc) and the
// test that replays their seed corpora in the normal build. Each takes arbitrary bytes, must never
// crash, and traps when an invariant breaks.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_FUZZ_TARGETS_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_FUZZ_TARGETS_H_

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/shared/wire/datagram.h"
#include "internal/shared/wire/frame.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::wire::fuzz {

// A message that decodes must encode to text that decodes to the same encoding.
template <typename Msg>
inline void CheckMessage(std::string_view body) {
  Msg m;
  if (DecodeMessage(body, &m)) return;
  const std::string once = EncodeMessage(m);
  Msg again;
  if (DecodeMessage(once, &again)) __builtin_trap();
  if (EncodeMessage(again) != once) __builtin_trap();
}

inline void CheckAllMessages(std::string_view body) {
  CheckMessage<Hello>(body);
  CheckMessage<Welcome>(body);
  CheckMessage<Control>(body);
  CheckMessage<ControlResult>(body);
  CheckMessage<ConnectRequest>(body);
  CheckMessage<ConnectResult>(body);
}

// Message decoding: the input is one frame body.
inline int Messages(const uint8_t* data, size_t size) {
  CheckAllMessages(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// A byte stream over the input that hands out reads of varying sizes.
struct FuzzStream {
  std::span<const uint8_t> in;
  size_t pos = 0;
  uint8_t step = 1;

  boost::asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) {
    static constexpr size_t kLimits[] = {1, 2, 3, 5, 64, 1000, 20000};
    size_t n = std::min({buf.size(), in.size() - pos, kLimits[step % std::size(kLimits)]});
    std::copy_n(in.data() + pos, n, buf.data());
    pos += n;
    ++step;
    co_return n;
  }
};

// Frame reading: the input is a byte stream of frames (the first byte seeds the read sizes).
// Frames are read until the first error, alternating the message type they are read into.
inline int Frames(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzStream stream{std::span<const uint8_t>(data + 1, size - 1), 0, data[0]};
  boost::asio::io_context io;
  auto read_all = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0;; ++i) {
      base::Error err;
      if (i % 3 == 0) {
        Hello m;
        err = co_await ReadJSON(stream, &m);
      } else if (i % 3 == 1) {
        Welcome m;
        err = co_await ReadJSON(stream, &m);
      } else {
        ConnectResult m;
        err = co_await ReadJSON(stream, &m);
      }
      if (err) {
        // Every failure leaves the reader at or before the end of the input.
        if (stream.pos > stream.in.size()) __builtin_trap();
        co_return;
      }
    }
  };
  boost::asio::co_spawn(io, read_all(), boost::asio::detached);
  io.run();
  return 0;
}

// Reassembly: the input is a sequence of records [1 byte time step][2 bytes length][datagram].
// Completed packets must have the length their header announced, and the reassembler must stay
// within its bounds.
inline int Reassembly(const uint8_t* data, size_t size) {
  Reassembler r;
  auto now = Reassembler::Clock::time_point() + std::chrono::hours(1);
  size_t pos = 0;
  while (pos + 3 <= size) {
    now += std::chrono::milliseconds(data[pos] * 16);
    size_t len = size_t{data[pos + 1]} << 8 | data[pos + 2];
    pos += 3;
    len = std::min(len, size - pos);
    std::span<const uint8_t> d(data + pos, len);
    pos += len;
    auto res = r.Push(d, now);
    if (r.Pending() > kMaxPartialMessages || r.Buffered() > kMaxBufferedBytes) __builtin_trap();
    if (!res.ok() || !res->has_value()) continue;
    auto h = ParseHeader(d);
    if (!h || (*res)->Data().size() != h->total) __builtin_trap();
    if ((*res)->route != h->route || (*res)->peer != h->peer) __builtin_trap();
  }
  return 0;
}

}  // namespace pellmora::wire::fuzz

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_FUZZ_TARGETS_H_
