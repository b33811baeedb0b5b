/*
 * Turns an HTTP date into seconds since 1970 or a clock time. The length and the fixed separators
 * pick one of three layouts, whose parts are read into a Fields; Valid then checks that the date
 * exists, and DaysFromCivil turns it into a day count. Valid must run before DaysFromCivil, which
 * does no checking of its own.
 */
#include "internal/base/httpdate.h"

#include <array>
#include <cstdint>

namespace pellmora::base {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zeros are not a valid date: month 0 and day 0 are refused by Valid.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Takes digits only, so signs and blanks fail. The callers pass at most four characters, which
// keeps v far from overflow. out is written only on success.
bool Digits(std::string_view s, int* out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The match is exact, including case. The weekday is checked as a name only and is not compared
// with the date.
template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

bool Month(std::string_view s, int* month) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s == kMonths[i]) {
      *month = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

// "hh:mm:ss"
bool TimeOfDay(std::string_view s, Fields* f) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Digits(s.substr(0, 2), &f->hour) &&
         Digits(s.substr(3, 2), &f->minute) && Digits(s.substr(6, 2), &f->second);
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month is checked first because it indexes kDaysIn. A second of 60 is refused.
bool Valid(const Fields& f) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  int dim = kDaysIn[f.month - 1] + (f.month == 2 && Leap(f.year) ? 1 : 0);
  return f.day <= dim && f.hour < 24 && f.minute < 60 && f.second < 60;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so that a leap day falls at the end of the year. January and February
  // belong to the year before.
  y -= m <= 2;
  // Division rounds towards zero, so negative years are shifted to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> ParseHTTPDateUnix(std::string_view s) {
  Fields f;
  bool ok = false;
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    ok = OneOf(s.substr(0, 3), kDays) && Digits(s.substr(5, 2), &f.day) &&
         Month(s.substr(8, 3), &f.month) && Digits(s.substr(12, 4), &f.year) &&
         TimeOfDay(s.substr(17, 8), &f);
  } else if (size_t comma = s.find(", ");
             comma != std::string_view::npos && OneOf(s.substr(0, comma), kLongDays)) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view r = s.substr(comma + 2);
    int yy = 0;
    ok = r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT" &&
         Digits(r.substr(0, 2), &f.day) && Month(r.substr(3, 3), &f.month) &&
         Digits(r.substr(7, 2), &yy) && TimeOfDay(r.substr(10, 8), &f);
    f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // Sun Nov  6 08:49:37 1994
    std::string_view day = s.substr(8, 2);
    // A day below 10 is padded with a blank, which Digits would refuse.
    if (day[0] == ' ') day.remove_prefix(1);
    ok = OneOf(s.substr(0, 3), kDays) && Month(s.substr(4, 3), &f.month) && Digits(day, &f.day) &&
         TimeOfDay(s.substr(11, 8), &f) && Digits(s.substr(20, 4), &f.year);
  }
  if (!ok || !Valid(f)) return std::nullopt;
  // 6 November 1994 is day 9075, and 08:49:37 is 31777 seconds, which gives 784111777.
  return DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  auto secs = ParseHTTPDateUnix(s);
  if (!secs) return std::nullopt;
  using std::chrono::system_clock;
  // The clock may count in units finer than seconds, so a distant date could overflow in the
  // conversion below. The limits are therefore compared in whole seconds first.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr int64_t kMin =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  if (*secs >= kMax || *secs <= kMin) return std::nullopt;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(*secs)));
}

}  // namespace pellmora::base
