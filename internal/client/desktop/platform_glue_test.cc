/*
 * Runs the address filter over a table of accepted and refused inputs, then starts the real opener
 * program with an environment that leads it to a recording script. ScopedEnv holds that
 * environment for the length of the test. The opener works on after the call returns, so the test
 * polls the script's record instead of reading it once.
 */
#include "internal/client/desktop/platform_glue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellmora::desktop {
namespace {

TEST(SafeBrowserURL, RefusesWhatCouldChangeTheCommand) {
  struct Case {
    std::string name, in, want;  // want empty: refused
  };
  const std::vector<Case> cases = {
      {"https", "https://account.example/device?code=AB-CD",
       "https://account.example/device?code=AB-CD"},
      {"http with port", "http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"upper-case scheme normalised", "HTTPS://Account.example/A", "https://Account.example/A"},
      {"blank in the query", "https://a.example/?q=a b", ""},
      {"trailing line feed", "https://a.example/\n", ""},
      {"carriage return", "https://a.example/\rx", ""},
      {"tab", "https://a.example/\tx", ""},
      {"NUL", std::string("https://a.example/\0x", 20), ""},
      {"escape", "https://a.example/\x1b[0m", ""},
      {"DEL", "https://a.example/\x7f", ""},
      {"double quote", "https://a.example/\"x", ""},
      {"single quote", "https://a.example/'x", ""},
      {"back-quote", "https://a.example/`id`", ""},
      {"ftp", "ftp://a.example/x", ""},
      {"file", "file:///etc/passwd", ""},
      {"javascript", "javascript:alert(1)", ""},
      {"no host", "https:///path", ""},
      {"relative", "/account", ""},
      {"option-like", "-https://a.example", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = SafeBrowserURL(c.in);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the assertion fails, so *got is read only when
      // there is a value.
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidBrowserURL)) << c.name;
      EXPECT_EQ(got.error().Message(), "invalid browser URL");
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Expects each name to be Set once per object: entries are put back in the order saved, and the
  // last one for a name wins.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A null value removes the variable. The old value is copied before the change, since getenv's
  // pointer may not survive setenv, and nullopt tells an unset variable from an empty one.
  void Set(const std::string& name, const char* value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PlatformOpenBrowser, StartsTheBrowserWithTheCheckedAddressOnly) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/browser-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string record = dir + "/opened", program = dir + "/browser";
  {
    // The inner scope closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(program);
    // Records the argument count and the first argument, so an address split in two would show as
    // "2|".
    f << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record << "'\n";
  }
  chmod(program.c_str(), 0755);
  // No desktop: xdg-open hands the address to $BROWSER.
  ScopedEnv env;
  env.Set("BROWSER", program.c_str());
  // The home and data folders point into the temporary folder, which keeps the user's own browser
  // settings out of the test.
  env.Set("HOME", dir.c_str());
  env.Set("XDG_CONFIG_HOME", (dir + "/config").c_str());
  env.Set("XDG_DATA_HOME", (dir + "/data").c_str());
  env.Set("XDG_DATA_DIRS", (dir + "/none").c_str());
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DISPLAY"}) {
    env.Set(name, nullptr);
  }

  // The refused address goes first. The script appends, so a start for it could add a second line
  // and break the exact comparison at the end.
  EXPECT_TRUE(base::Is(PlatformOpenBrowser("https://a.example/?q=a b"), ErrInvalidBrowserURL));
  ASSERT_FALSE(PlatformOpenBrowser("HTTPS://a.example/device?code=X"));

  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An empty read means the script has not written yet. After 10 s the loop gives up and the
  // comparison fails on the empty text.
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream f(record);
    std::stringstream s;
    s << f.rdbuf();
    got = s.str();
  }
  EXPECT_EQ(got, "1|https://a.example/device?code=X\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellmora::desktop
