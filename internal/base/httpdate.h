// HTTP dates (Date, Last-Modified, Retry-After) in the three forms HTTP/1.1 allows.
#ifndef PELLMORA_INTERNAL_BASE_HTTPDATE_H_
#define PELLMORA_INTERNAL_BASE_HTTPDATE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellmora::base {

// Parses "Sun, 06 Nov 1994 08:49:37 GMT" (the fixed form), "Sunday, 06-Nov-94 08:49:37 GMT"
// (RFC 850; two-digit years 69..99 are 19xx, others 20xx) and "Sun Nov  6 08:49:37 1994"
// (asctime; the day may also be written "06"). Day and month names are checked, the date and time
// must exist (leap seconds excepted). Gives seconds since 1970 (UTC); nullopt for anything else.
// Thread-safe.
std::optional<int64_t> ParseHTTPDateUnix(std::string_view text);

// ParseHTTPDateUnix as a clock time; nullopt also for dates outside the clock's range.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_HTTPDATE_H_
