/*
 * Runs tables of address and port texts through SplitHostPort and ParsePort. Each row holds an
 * input and the expected result, and failures are compared by their full message, so a change of
 * wording in the splitter must be made here as well.
 */
#include "internal/base/hostport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellmora::base {
namespace {

TEST(HostPortTest, SplitHostPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;  // when ok
    std::string port;  // when ok; else the failure's text
  };
  // The order of the checks decides which message a row gets. "[::1:443" has a last colon but no
  // "]", so it stops at the missing bracket. "[a[]:443" passes the position check, since "]" sits
  // right before the colon, and fails only on the "[" left in the host "a[".
  const std::vector<Case> cases = {
      {"relay.example:40000", true, "relay.example", "40000"},
      {"127.0.0.1:443", true, "127.0.0.1", "443"},
      {"[2001:db8::5]:40000", true, "2001:db8::5", "40000"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      // Empty parts split; callers decide whether they may be empty.
      {":40000", true, "", "40000"},
      {"host:", true, "host", ""},
      {"[]:443", true, "", "443"},
      {":", true, "", ""},
      // The port text is not checked here.
      {"host:http", true, "host", "http"},
      {"relay.example", false, "", "address \"relay.example\": missing port in address"},
      {"", false, "", "address \"\": missing port in address"},
      {"[::1]", false, "", "address \"[::1]\": missing port in address"},
      {"::1:443", false, "", "address \"::1:443\": too many colons in address"},
      {"a:b:443", false, "", "address \"a:b:443\": too many colons in address"},
      {"[::1]:80:90", false, "", "address \"[::1]:80:90\": too many colons in address"},
      {"[a]b:443", false, "", "address \"[a]b:443\": too many colons in address"},
      {"[::1:443", false, "", "address \"[::1:443\": missing ']' in address"},
      {"a]:443", false, "", "address \"a]:443\": unexpected bracket in address"},
      {"a[:443", false, "", "address \"a[:443\": unexpected bracket in address"},
      {"[a[]:443", false, "", "address \"[a[]:443\": unexpected bracket in address"},
      {"[::1]:44]3", false, "", "address \"[::1]:44]3\": unexpected bracket in address"},
      {"host:4[43", false, "", "address \"host:4[43\": unexpected bracket in address"},
      // Outside text is quoted in the failure, never copied raw.
      {"bad\nhost", false, "", "address \"bad\\nhost\": missing port in address"},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure reported in this round, as the rows have no names.
    SCOPED_TRACE(c.text);
    Result<HostPort> hp = SplitHostPort(c.text);
    // Ends the test on a mismatch, so that the lines below do not read a host from a failed result
    // or an error from a good one.
    ASSERT_EQ(hp.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      EXPECT_EQ(hp.error().Message(), c.port);
    }
  }
}

TEST(HostPortTest, ParsePort) {
  struct Case {
    std::string text;
    std::optional<uint16_t> want;
  };
  // "65536" passes the length check and fails the range check, while "100000" is already too long.
  // Leading zeros count towards the five characters, so "00080" just fits and gives 80.
  const std::vector<Case> cases = {
      {"1", 1},
      {"443", 443},
      {"65535", 65535},
      {"00080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"100000", std::nullopt},
      {"4e2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text matches only a row that wants nullopt.
    EXPECT_EQ(ParsePort(c.text), c.want);
  }
}

}  // namespace
}  // namespace pellmora::base
