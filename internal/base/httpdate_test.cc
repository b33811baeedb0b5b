/*
 * Checks the three accepted date layouts, a range of refused texts, and dates that are valid but
 * do not fit the system clock.
 */
#include "internal/base/httpdate.h"

#include <gtest/gtest.h>

#include <string>

namespace pellmora::base {
namespace {

// Folds a refusal into -1 so that one number describes each row. The last second of 1969 would
// also give -1 and cannot be told apart here.
int64_t Unix(std::string_view text) {
  auto t = ParseHTTPDate(text);
  if (!t) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

TEST(HTTPDateTest, Forms) {
  struct Case {
    std::string text;
    int64_t want;  // -1: refused
  };
  // The first four rows write the same moment in different ways and must agree. 2027 is not a leap
  // year, so its 29 February is refused, while that of 2028 is accepted.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thursday, 01-Jan-30 00:00:00 GMT", 1893456000},  // two-digit year below 69: 20xx
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      // Refused: wrong zone, impossible dates and times, unknown names, stray blanks, other forms.
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 31 Feb 1994 08:49:37 GMT", -1},
      {"Mon, 29 Feb 2027 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:37 GMT", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT ", -1},
      {"Sun, 0x Nov 1994 08:49:37 GMT", -1},
      {"Funday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
      {"1994-11-06T08:49:37Z", -1},
      {"", -1},
      {"30", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Unix(c.text), c.want) << c.text;

  // Years beyond the clock's range are dates, but not clock times.
  EXPECT_EQ(ParseHTTPDateUnix("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799);
  // Expects a clock that ends before the year 9999, such as one counting nanoseconds in 64 bits,
  // which reaches 2262.
  EXPECT_FALSE(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT").has_value());
  EXPECT_FALSE(ParseHTTPDate("Mon, 01 Jan 0001 00:00:00 GMT").has_value());
}

}  // namespace
}  // namespace pellmora::base
