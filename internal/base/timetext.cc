/*
 * Formats a time point as local date and time with a trimmed fraction and zone offset.
 */
#include "internal/base/timetext.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pellmora::base {

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down even before 1970, keeping nanos non-negative: -0.25 s gives -1 s and 750000000.
  const auto secs = floor<seconds>(t);
  const long long nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    // ".250000000" becomes ".25"; a nonzero digit stops the loop before the dot.
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs = std::labs(offset);
  // An offset of -12600 gives "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                abs / 60 % 60);
  return out + buf;
}

}  // namespace pellmora::base
