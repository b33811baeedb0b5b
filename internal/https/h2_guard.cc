/*
 * Rebuilds HTTP/2 frame headers from a client's byte stream and charges them against
 * per-connection limits. Admit steps through preface, header and payload using counters that
 * survive between calls, so a read may end at any byte. Each completed header goes to CheckFrame,
 * which charges the limit its type touches; client and server resets draw on one token bucket. A
 * broken limit fills reason_, and from then on Admit returns 0. GoawayFrame uses none of this
 * state.
 */
#include "internal/https/h2_guard.h"

#include <algorithm>

namespace pellmora::https {

namespace {

constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kPing = 0x6;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kAckFlag = 0x1;
constexpr uint8_t kEndHeadersFlag = 0x4;
constexpr uint32_t kSettingsEntryBytes = 6;

}  // namespace

H2Guard::H2Guard(H2Limits limits, Clock::time_point now)
    : limits_(limits), reset_tokens_(limits.reset_burst), reset_refilled_(now) {}

size_t H2Guard::Admit(std::span<const uint8_t> in, Clock::time_point now) {
  if (broken()) return 0;
  size_t pos = 0;
  while (pos < in.size()) {
    if (preface_left_ > 0) {
      const size_t n = std::min(preface_left_, in.size() - pos);
      preface_left_ -= n;
      pos += n;
      continue;
    }
    // Payload bytes are counted off, not kept, and pass even when the turn's frames are used up,
    // since their header was already admitted.
    if (payload_left_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_left_, in.size() - pos));
      payload_left_ -= n;
      pos += n;
      continue;
    }
    // Holds back only a frame not yet begun. A header split across calls has head_have_ above 0
    // and is completed, because its first bytes were already returned as admitted.
    if (head_have_ == 0 && frames_this_turn_ >= limits_.frames_per_turn) break;
    const size_t n = std::min(sizeof head_ - head_have_, in.size() - pos);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), n, head_ + head_have_);
    head_have_ += n;
    pos += n;
    if (head_have_ < sizeof head_) break;
    head_have_ = 0;
    ++frames_this_turn_;
    const uint32_t length = (uint32_t{head_[0]} << 16) | (uint32_t{head_[1]} << 8) | head_[2];
    payload_left_ = length;
    CheckFrame(head_[3], head_[4], length, now);
    if (broken()) return 0;
  }
  return pos;
}

void H2Guard::CheckFrame(uint8_t type, uint8_t flags, uint32_t length, Clock::time_point now) {
  switch (type) {
    case kHeaders:
      in_header_block_ = (flags & kEndHeadersFlag) == 0;
      continuations_ = 0;
      break;
    case kContinuation:
      // Outside a header block the session itself ends the connection.
      if (!in_header_block_) break;
      if (++continuations_ > limits_.max_continuations) {
        reason_ = "too many CONTINUATION frames";
      }
      if (flags & kEndHeadersFlag) in_header_block_ = false;
      break;
    case kSettings:
      if (flags & kAckFlag) break;
      // With the default of 32, a length of 192 gives 32 entries and passes; 198 gives 33 and
      // breaks the limit.
      if (length / kSettingsEntryBytes > static_cast<uint32_t>(limits_.max_settings_entries)) {
        reason_ = "too many SETTINGS entries";
        break;
      }
      [[fallthrough]];
    case kPing:
      if (flags & kAckFlag) break;
      if (++unsent_acks_ > limits_.max_unsent_acks) {
        reason_ = "SETTINGS and PING acknowledgements not read";
      }
      break;
    case kRstStream:
      TakeReset(now);
      break;
    default:
      break;
  }
}

// Clamped at zero, so surplus written acknowledgements do not become credit for later frames.
void H2Guard::AcksWritten(int n) { unsent_acks_ = std::max(0, unsent_acks_ - n); }

void H2Guard::ServerReset(Clock::time_point now) {
  if (!broken()) TakeReset(now);
}

// Refills by the time since the last reset, then takes one token. At the default rate, one second
// adds 33, capped at the burst of 200.
void H2Guard::TakeReset(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - reset_refilled_).count();
  reset_refilled_ = now;
  reset_tokens_ = std::min(limits_.reset_burst,
                           reset_tokens_ + std::max(0.0, seconds) * limits_.resets_per_second);
  if (reset_tokens_ < 1) {
    reason_ = "too many streams reset";
    return;
  }
  reset_tokens_ -= 1;
}

std::string GoawayFrame(int32_t last_stream_id, uint32_t error_code) {
  // Clears the top bit, which HTTP/2 reserves in a stream identifier.
  const uint32_t last = static_cast<uint32_t>(last_stream_id) & 0x7fffffffu;
  std::string f = {0, 0, 8, 0x7, 0, 0, 0, 0, 0};
  for (uint32_t v : {last, error_code}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return f;
}

}  // namespace pellmora::https
