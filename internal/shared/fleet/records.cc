/*
 * Implements the behaviour behind the JSON records: the text of a Problem, the node id rule, and
 * the conversion between clock times and RFC 3339 text. FormatTime writes UTC, and ParseTime
 * accepts that form as well as numeric offsets, which it folds into UTC.
 */
#include "internal/shared/fleet/records.h"

#include <cstdio>

namespace pellmora::fleet {

std::string Problem::Message() const {
  if (!title.empty()) return title;
  if (!code.empty()) return code;
  return "HTTP " + std::to_string(status);
}

base::Error Problem::Err() const { return base::MakeError<Problem>(*this); }

base::Error CheckNodeID(std::string_view node) {
  if (node.empty() || node.size() > 64 ||
      node.find_first_of(std::string_view(" /\\\r\n", 5)) != std::string_view::npos) {
    return base::NewError("invalid node id");
  }
  return {};
}

namespace {

using namespace std::chrono;

// Reads exactly n digits at position at. It checks the bounds itself and leaves *out untouched on
// failure; the callers ask for at most 4 digits, so v cannot overflow.
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatTime(system_clock::time_point t) {
  // Flooring, unlike truncation, keeps the time of day non-negative for times before 1970.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd(days);
  const hh_mm_ss hms(floor<nanoseconds>(t - days));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    char f[16];
    // Nine padded digits keep the place value: 500000000 ns becomes ".500000000" and is trimmed to
    // ".5". The trimming stops at a digit because the fraction is not zero.
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

base::Result<system_clock::time_point> ParseTime(std::string_view s) {
  auto fail = [&] { return base::Errorf("invalid RFC 3339 time %q", s); };
  int y, mo, d, h, mi, sec;
  // The shortest valid text, such as 2026-12-14T19:00:05Z, has 20 characters. Checking the size
  // early makes the fixed positions after it valid to index.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return fail();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The first digit is worth 100 ms. After nine digits scale reaches 0, so further digits are
    // accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail();
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return fail();
    }
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() refuses dates such as February 30. A seconds value of 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return fail();
  // Keep within the range of a nanosecond clock (years 1678 to 2261).
  if (y < 1678 || y > 2261) return fail();
  // Subtracting the offset gives UTC: 00:30 at +01:00 becomes minutes(30 - 60), which lands at
  // 23:30 on the previous day.
  return system_clock::time_point(sys_days(ymd)) + hours(h) + minutes(mi - offset_min) +
         seconds(sec) + nanoseconds(nanos);
}

}  // namespace pellmora::fleet
