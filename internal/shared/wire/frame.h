// Control frames: a 4-byte big-endian body length (1..16384) followed by one compact JSON message.
//
// ReadJSON and WriteJSON work on any byte stream shaped like quic::Stream: a reader with
//   awaitable<Result<size_t>> Read(std::span<uint8_t>)   (0 at the end of the stream)
// and a writer with either
//   awaitable<Error> Write(std::span<const uint8_t>)      (writes everything or fails), or
//   awaitable<Result<size_t>> Write(std::span<const uint8_t>)  (may write part).
// They keep no state and never resynchronise: after an error the caller abandons the stream.
// Deadlines are the caller's, set on the stream.
#ifndef PELLMORA_INTERNAL_SHARED_WIRE_FRAME_H_
#define PELLMORA_INTERNAL_SHARED_WIRE_FRAME_H_

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/shared/wire/messages.h"

namespace pellmora::wire {

inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kMaxControlFrame = 16384;

// "control frame too large": a body over 16384 bytes when writing.
extern const base::Error ErrFrameTooLarge;
// "invalid control frame length": a length field of 0 or over 16384 when reading.
extern const base::Error ErrInvalidFrameLength;
// "EOF": the stream ended before the first byte of a frame.
extern const base::Error ErrEOF;
// "unexpected EOF": the stream ended inside a frame.
extern const base::Error ErrUnexpectedEOF;
// "short write": a write made no progress without reporting an error.
extern const base::Error ErrShortWrite;

// Header and body of one frame holding body; ErrFrameTooLarge when body exceeds 16384 bytes.
base::Result<std::string> BuildFrame(std::string_view body);

// The body length of a frame header; ErrInvalidFrameLength when it is 0 or above 16384.
base::Result<size_t> ParseFrameLength(std::span<const uint8_t, kFrameHeaderSize> header);

namespace internal {

template <typename Reader>
boost::asio::awaitable<base::Error> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    base::Result<size_t> n = co_await r.Read(buf.subspan(done));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return done == 0 ? ErrEOF : ErrUnexpectedEOF;
    done += *n;
  }
  co_return base::Error();
}

template <typename Writer>
boost::asio::awaitable<base::Error> WriteAll(Writer& w, std::span<const uint8_t> data) {
  using R = typename decltype(w.Write(data))::value_type;
  if constexpr (std::is_same_v<R, base::Error>) {
    co_return co_await w.Write(data);
  } else {
    while (!data.empty()) {
      base::Result<size_t> n = co_await w.Write(data);
      if (!n.ok()) co_return n.error();
      if (*n == 0) co_return ErrShortWrite;
      data = data.subspan(std::min(*n, data.size()));
    }
    co_return base::Error();
  }
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace internal

// Encodes msg (one of the six messages) and writes it as one frame. Returns ErrFrameTooLarge
// (nothing written) or the stream's write error (ErrShortWrite for a write without progress).
template <typename Writer, typename Msg>
boost::asio::awaitable<base::Error> WriteJSON(Writer& w, const Msg& msg) {
  // Header and body go out in one write: the same bytes, one stream frame on QUIC.
  base::Result<std::string> frame = BuildFrame(EncodeMessage(msg));
  if (!frame.ok()) co_return frame.error();
  co_return co_await internal::WriteAll(w, internal::Bytes(*frame));
}

// Reads one frame and decodes it into *msg (replacing it). Returns the stream's error (ErrEOF or
// ErrUnexpectedEOF when it ends), ErrInvalidFrameLength, or the JSON reader's error.
template <typename Reader, typename Msg>
boost::asio::awaitable<base::Error> ReadJSON(Reader& r, Msg* msg) {
  std::array<uint8_t, kFrameHeaderSize> header;
  if (base::Error err = co_await internal::ReadFull(r, header)) co_return err;
  base::Result<size_t> len = ParseFrameLength(header);
  if (!len.ok()) co_return len.error();
  std::string body(*len, '\0');
  std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(body.data()), body.size());
  if (base::Error err = co_await internal::ReadFull(r, buf)) {
    co_return base::Is(err, ErrEOF) ? ErrUnexpectedEOF : err;
  }
  co_return DecodeMessage(body, msg);
}

}  // namespace pellmora::wire

#endif  // PELLMORA_INTERNAL_SHARED_WIRE_FRAME_H_
