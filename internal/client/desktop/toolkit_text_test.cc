/*
 * Pins down two text helpers with tables of input and expected output: the filter that makes a
 * string fit to show, and the formatter for byte counts.
 */
#include "internal/client/desktop/toolkit_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellmora::desktop {
namespace {

TEST(VisibleText, DropsControlsAndKeepsThreeHundredCharacters) {
  std::string long_text;
  // Mixing one-byte and three-byte characters shows that the limit counts characters: the 300 kept
  // here take 150 + 450 = 600 bytes.
  for (int i = 0; i < 500; i++) long_text += i % 2 ? "界" : "a";
  std::string want_long;
  for (int i = 0; i < 300; i++) want_long += i % 2 ? "界" : "a";
  struct Case {
    std::string name, in, want;
  };
  // The explicit length 8 keeps the NUL inside the string. Literals are split after a hex escape
  // where the next letter could be read as another hex digit. An undecodable byte gives one
  // replacement character, so the two bytes of a cut-off sequence give two.
  const std::vector<Case> cases = {
      {"plain", "Pellmora 已在运行", "Pellmora 已在运行"},
      {"tab, newline and NUL", std::string("a\tb\nc\r\0d", 8), "abcd"},
      {"DEL and C1 controls",
       "x\x7f"
       "y\xc2\x85z\xc2\x9f!",
       "xyz!"},
      {"no-break space stays",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"invalid bytes become replacement characters", "a\xff\xc3(b", "a\xef\xbf\xbd\xef\xbf\xbd(b"},
      {"truncated sequence at the end", "ok\xe7\x95", "ok\xef\xbf\xbd\xef\xbf\xbd"},
      {"only controls", "\x01\x02\n\t", ""},
      {"500 characters", long_text, want_long},
      {"controls do not count towards the limit", std::string(400, '\n') + "end", "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleText(c.in), c.want) << c.name;
}

TEST(FormatBytes, PicksUnitAndDecimals) {
  struct Case {
    double in;
    std::string want;
  };
  // The unit is also chosen before rounding: 1048575 / 1024 is just under 1024 and prints as 1024
  // KiB, not 1.0 MiB.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {99.94 * 1024, "99.9 KiB"},
      // The test against 100 comes before rounding.
      {99.95 * 1024, "100.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {1073741824, "1.0 GiB"},
      {5.0 * 1024 * 1024 * 1024 * 1024 * 1024, "5120 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pellmora::desktop
