// Limits on what one HTTP/2 client may make the server do, checked on the client's frame headers
// before the HTTP/2 session parses them and on what the session sends back. Package-private: only
// the HTTPS server uses it.
//
// Each limit is also set on the session where the library offers it, but the guard holds them
// whatever the library offers, and it sees every frame first, so its verdict (ENHANCE_YOUR_CALM)
// is the one the client gets.
#ifndef PELLMORA_INTERNAL_HTTPS_H2_GUARD_H_
#define PELLMORA_INTERNAL_HTTPS_H2_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pellmora::https {

// HTTP/2 error codes the server ends connections with.
inline constexpr uint32_t kH2InternalError = 0x2;
inline constexpr uint32_t kH2EnhanceYourCalm = 0xb;

struct H2Limits {
  // SETTINGS and PING acknowledgements owed to the client and not yet written to the socket,
  // counted as the frames asking for them are admitted, before any of a read's answers can be
  // written. So one read that asks for more than this ends the connection even of a client that
  // reads what it is sent: no client needs that many at once, and a flood is cut while the way
  // back is still open for the GOAWAY. A client that floods in smaller reads without reading is
  // cut once the socket's buffers are full.
  int max_unsent_acks = 100;
  // CONTINUATION frames after one HEADERS frame. Eight frames of 16 KiB carry more than the
  // 64 KiB header-list cap allows.
  int max_continuations = 8;
  // Entries in one SETTINGS frame; HTTP/2 defines seven.
  int max_settings_entries = 32;
  // Stream resets, sent by the client or by the server (refused streams, flow-control and
  // protocol errors, time-outs), in a token bucket per connection. The burst covers twice the
  // server's 100 streams: a full set refused, and another reset by time-outs.
  double reset_burst = 200;
  double resets_per_second = 33;
  // Frames the session parses before other connections on the I/O thread get a turn.
  int frames_per_turn = 64;
};

// Watches one connection; used on the connection's strand only.
class H2Guard {
 public:
  using Clock = std::chrono::steady_clock;

  H2Guard(H2Limits limits, Clock::time_point now);

  // Looks at the next bytes the client sent (the 24-byte preface first) and returns how many of
  // them the session may parse in this turn: whole frames and the start of the next, but no
  // frame begun past the turn's frame count. Returns 0 and sets broken() when a frame header
  // breaks a limit; nothing more from the client should be parsed then.
  size_t Admit(std::span<const uint8_t> in, Clock::time_point now);
  // Starts a new turn of frames_per_turn frames.
  void NewTurn() { frames_this_turn_ = 0; }
  // n acknowledgements of the client's SETTINGS or PING frames were written to the socket.
  void AcksWritten(int n);
  // The server reset or refused a stream. Sets broken() when the bucket is empty.
  void ServerReset(Clock::time_point now);

  bool broken() const { return !reason_.empty(); }
  // Why the connection must end ("" while it may go on).
  const std::string& reason() const { return reason_; }

 private:
  void CheckFrame(uint8_t type, uint8_t flags, uint32_t length, Clock::time_point now);
  void TakeReset(Clock::time_point now);

  H2Limits limits_;
  size_t preface_left_ = 24;
  uint8_t head_[9] = {};
  size_t head_have_ = 0;
  uint64_t payload_left_ = 0;
  int frames_this_turn_ = 0;
  bool in_header_block_ = false;
  int continuations_ = 0;
  int unsent_acks_ = 0;
  double reset_tokens_;
  Clock::time_point reset_refilled_;
  std::string reason_;
};

// A GOAWAY frame naming the last stream the server processed and why it ends the connection.
std::string GoawayFrame(int32_t last_stream_id, uint32_t error_code);

}  // namespace pellmora::https

#endif  // PELLMORA_INTERNAL_HTTPS_H2_GUARD_H_
