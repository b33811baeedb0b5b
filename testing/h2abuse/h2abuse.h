// A client that misuses HTTP/2 on purpose, for the HTTPS server's tests and benchmarks: the known
// attacks written as raw frames over TLS, one attack per connection, and what the server did
// about each (its GOAWAY, when it closed, what it answered).
#ifndef PELLMORA_TESTING_H2ABUSE_H2ABUSE_H_
#define PELLMORA_TESTING_H2ABUSE_H2ABUSE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellmora::h2abuse {

enum class Attack {
  kRapidReset,         // requests each followed at once by its RST_STREAM, in batches
  kServerReset,        // requests each followed by a WINDOW_UPDATE that overflows its window
  kContinuationFlood,  // one header block continued by CONTINUATION frames without end
  kControlFlood,       // SETTINGS and PING frames whose acknowledgements are never read
  kHpackBomb,          // a 4,000-byte table entry referenced ~16,000 times per HEADERS frame
  kOversizedHeaders,   // a header list somewhat past 64 KiB, answered, then a second one
  kZeroWindow,         // 200 requests with no window for their answers, settings never acked
  kPastStreamLimit,    // 150 requests held open at once after acknowledging the server's limit
  kLongSettings,       // SETTINGS frames of 1,000 entries each
};

inline constexpr Attack kAttacks[] = {
    Attack::kRapidReset,   Attack::kServerReset,     Attack::kContinuationFlood,
    Attack::kControlFlood, Attack::kHpackBomb,       Attack::kOversizedHeaders,
    Attack::kZeroWindow,   Attack::kPastStreamLimit, Attack::kLongSettings,
};

// A short lower-case name ("rapid reset").
std::string_view Name(Attack attack);

struct Target {
  std::string host = "127.0.0.1";  // an IP address
  uint16_t port = 0;
  std::string authority = "localhost";
  std::string path = "/healthz";  // a GET route that answers at once
};

struct Outcome {
  std::string error;   // why the connection could not be opened (TCP, TLS or ALPN); "" when it was
  bool ended = false;  // the server closed the connection
  std::optional<uint32_t> goaway;  // the error code of the server's GOAWAY, when one came
  // From the first frame sent to the end of the connection, or to the give-up.
  std::chrono::milliseconds elapsed{0};
  int streams = 0;     // requests opened
  int answers = 0;     // answer header blocks received
  int status_431 = 0;  // of which 431
  int refused = 0;     // streams the server reset with REFUSED_STREAM
};

// HTTP/2 error codes an Outcome may name.
inline constexpr uint32_t kProtocolError = 0x1;
inline constexpr uint32_t kRefusedStream = 0x7;
inline constexpr uint32_t kEnhanceYourCalm = 0xb;

// Opens one TLS connection to target (ALPN "h2"; the certificate is not checked) and runs the
// attack on it until the server ends the connection or hold has passed. Blocking; thread-safe,
// each call with its own connection. Ignores SIGPIPE in the process.
Outcome Run(const Target& target, Attack attack, std::chrono::milliseconds hold);

}  // namespace pellmora::h2abuse

#endif  // PELLMORA_TESTING_H2ABUSE_H2ABUSE_H_
