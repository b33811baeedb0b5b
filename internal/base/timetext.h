// Time stamps as text for JSON documents that readers show in local time.
#ifndef PELLMORA_INTERNAL_BASE_TIMETEXT_H_
#define PELLMORA_INTERNAL_BASE_TIMETEXT_H_

#include <chrono>
#include <string>

namespace pellmora::base {

// RFC 3339 text of t in the local time zone, with the nanoseconds when not zero (trailing zeros
// removed) and "Z" for a zero offset: "2026-12-16T18:05:01.5+01:00". Thread-safe.
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_TIMETEXT_H_
