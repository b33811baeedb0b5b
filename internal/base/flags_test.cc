/*
 * Checks which argument forms a flag set accepts, what it prints on failure and how it lays out
 * its usage text. Each table case gets a fresh flag set and a fresh Values, because parsing writes
 * through the pointers given when the flags are defined. Define registers the flags, Parse runs on
 * the case's arguments, and the test then compares the error, the stored values or the captured
 * output. SetOutput comes before Parse so that anything printed lands in the string stream.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pellmora::base {
namespace {

// Define hands out the addresses of these members, so a Values must stay in place while its flag
// set parses. count starts at 0 while its flag defaults to 3, so a case that expects 3 shows that
// the default was stored.
struct Values {
  std::string config;
  bool verbose = false;
  int count = 0;
  int64_t big = 0;
};

// The flag set the cases below parse with.
void Define(FlagSet& fs, Values& v) {
  fs.String(&v.config, "config", "client.json", "client configuration");
  fs.Bool(&v.verbose, "v", false, "verbose");
  // The back-quoted word takes the place of the type in the usage text, which reads "-n times" and
  // not "-n int".
  fs.Int(&v.count, "n", 3, "how many `times`");
  fs.Int(&v.big, "big", 0, "a large number");
}

// Flags are listed by name, not in the order Define adds them. Defaults of 0 and false are left
// out, and the one-letter bool keeps its description on its own line.
const char kUsage[] =
    "Usage of gui:\n"
    "  -big int\n"
    "    \ta large number\n"
    "  -config string\n"
    "    \tclient configuration (default \"client.json\")\n"
    "  -n times\n"
    "    \thow many times (default 3)\n"
    "  -v\tverbose\n";

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool verbose;
    int count;
    std::vector<std::string> rest;
  };
  // Numbers may carry a base prefix: "0x10" is 16 and "010" is octal 8. Flags end at the first
  // plain word, at a lone "-" or after "--". Only the first "--" is dropped, so two of them leave
  // one in rest.
  const Case cases[] = {
      {{}, "client.json", false, 3, {}},
      {{"-config", "a.json"}, "a.json", false, 3, {}},
      {{"--config", "a.json"}, "a.json", false, 3, {}},
      {{"-config=a.json"}, "a.json", false, 3, {}},
      {{"--config=a=b"}, "a=b", false, 3, {}},
      {{"-config=", "x"}, "", false, 3, {"x"}},
      {{"-config", "-v"}, "-v", false, 3, {}},       // a value may begin with a dash
      {{"-v", "x"}, "client.json", true, 3, {"x"}},  // bools take no next argument
      {{"--v=false", "-n=7"}, "client.json", false, 7, {}},
      {{"-v=0", "-v=T"}, "client.json", true, 3, {}},  // the last one wins
      {{"-n", "0x10"}, "client.json", false, 16, {}},
      {{"-n=-5"}, "client.json", false, -5, {}},
      {{"-n", "010"}, "client.json", false, 8, {}},
      {{"word", "-config", "a"}, "client.json", false, 3, {"word", "-config", "a"}},
      {{"-v", "--", "-config", "a"}, "client.json", true, 3, {"-config", "a"}},
      {{"--", "--"}, "client.json", false, 3, {"--"}},
      {{"-", "-v"}, "client.json", false, 3, {"-", "-v"}},
      {{"-config", "a", "rest", "-v"}, "a", false, 3, {"rest", "-v"}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    FlagSet fs("gui");
    fs.SetOutput(&out);
    Values v;
    Define(fs, v);
    Error err = fs.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(err) << label << ": " << err.Message();
    EXPECT_EQ(v.config, c.config) << label;
    EXPECT_EQ(v.verbose, c.verbose) << label;
    EXPECT_EQ(v.count, c.count) << label;
    EXPECT_EQ(fs.Args(), c.rest) << label;
    EXPECT_EQ(out.str(), "") << label;
  }
}

TEST(FlagSetTest, FailuresPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the help request
  };
  // Messages name the flag with a single dash whichever form was given, so "--nope=1" is reported
  // as -nope. 3000000000 is a well-formed number but lies above the int limit of 2147483647, hence
  // the range error and not a parse error.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Config", "x"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-v", "--n"}, "flag needs an argument: -n"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-n", "12x"}, "invalid value \"12x\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "3000000000"}, "invalid value \"3000000000\" for flag -n: value out of range"},
      {{"-big", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -big: value out of range"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-config", "a", "-h", "x"}, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    FlagSet fs("gui");
    fs.SetOutput(&out);
    Values v;
    Define(fs, v);
    Error err = fs.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(err) << label;
    if (c.message.empty()) {
      // A help request is reported as an error too, but prints the usage with no message line
      // above it.
      EXPECT_TRUE(Is(err, ErrHelp)) << label;
      EXPECT_EQ(err.Message(), "flag: help requested");
      EXPECT_EQ(out.str(), kUsage) << label;
    } else {
      EXPECT_EQ(err.Message(), c.message) << label;
      EXPECT_EQ(out.str(), c.message + "\n" + kUsage) << label;
    }
  }
}

TEST(FlagSetTest, BigValuesAndIsSet) {
  FlagSet fs("t");
  Values v;
  Define(fs, v);
  std::ostringstream out;
  fs.SetOutput(&out);
  ASSERT_FALSE(fs.Parse(std::vector<std::string>{"-big", "-9223372036854775808", "-config=x"}));
  // The lowest int64_t has a magnitude one above INT64_MAX, so the sign has to be taken into
  // account before the range check.
  EXPECT_EQ(v.big, INT64_MIN);
  EXPECT_TRUE(fs.IsSet("big"));
  EXPECT_TRUE(fs.IsSet("config"));
  // A flag that is defined but not given holds its default and still does not count as set.
  EXPECT_FALSE(fs.IsSet("v"));
}

// In the failure table "-h" is a help request, because Define adds no flag of that name. Once one
// is defined, the same argument just sets it.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("t");
  bool help = false;
  fs.Bool(&help, "h", false, "show help");
  ASSERT_FALSE(fs.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(help);
}

}  // namespace
}  // namespace pellmora::base
