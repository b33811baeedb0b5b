/*
 * Packs and checks the 4-byte length header that goes in front of a control message body; the read
 * and write templates call these two functions and hand their errors on unchanged.
 */
#include "internal/shared/wire/frame.h"

namespace pellmora::wire {

const base::Error ErrFrameTooLarge = base::NewError("control frame too large");
const base::Error ErrInvalidFrameLength = base::NewError("invalid control frame length");
const base::Error ErrEOF = base::NewError("EOF");
const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
const base::Error ErrShortWrite = base::NewError("short write");

base::Result<std::string> BuildFrame(std::string_view body) {
  if (body.size() > kMaxControlFrame) return ErrFrameTooLarge;
  std::string out(kFrameHeaderSize, '\0');
  // The upper two bytes stay zero because a length of at most 16384 fits in 16 bits: 16384 gives
  // 00 00 40 00.
  out[2] = static_cast<char>(body.size() >> 8);
  out[3] = static_cast<char>(body.size() & 0xFF);
  out.append(body);
  return out;
}

base::Result<size_t> ParseFrameLength(std::span<const uint8_t, kFrameHeaderSize> h) {
  uint32_t len = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
  if (len == 0 || len > kMaxControlFrame) return ErrInvalidFrameLength;
  return size_t{len};
}

}  // namespace pellmora::wire
