/*
 * Checks the folder functions against a table of environments, and the program path against the
 * running test binary. The table test changes the real process environment before each case, then
 * compares either the path or the error message.
 */
#include "internal/base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace pellmora::base {
namespace {

#if !defined(__APPLE__) && !defined(_WIN32)
TEST(PathsTest, UserFoldersFollowXdgThenHome) {
  struct Case {
    const char* xdg_config;  // nullptr: unset
    const char* xdg_cache;
    const char* home;
    std::string config;  // "!" + message for a failure
    std::string cache;
  };
  const Case cases[] = {
      {"/x/conf", "/x/cache", "/home/u", "/x/conf", "/x/cache"},
      {nullptr, nullptr, "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"", "", "/home/u", "/home/u/.config", "/home/u/.cache"},
      {"rel/conf", "rel", "/home/u", "!path in $XDG_CONFIG_HOME is relative",
       "!path in $XDG_CACHE_HOME is relative"},
      {nullptr, nullptr, nullptr, "!neither $XDG_CONFIG_HOME nor $HOME are defined",
       "!neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  const char* saved_home = std::getenv("HOME");
  // Copied because setenv and unsetenv below may invalidate the pointer that getenv returned.
  const std::string home_copy = saved_home ? saved_home : "";
  auto set = [](const char* name, const char* v) {
    if (v)
      ::setenv(name, v, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg_config);
    set("XDG_CACHE_HOME", c.xdg_cache);
    set("HOME", c.home);
    // Both functions are called here, after this case's variables are in place, so each round sees
    // only its own environment.
    for (const auto& [got, want] :
         {std::pair{UserConfigDir(), c.config}, std::pair{UserCacheDir(), c.cache}}) {
      // The leading "!" is only a marker: substr(1) drops it before the message is compared.
      if (want[0] == '!') {
        ASSERT_FALSE(got.ok()) << want;
        EXPECT_EQ(got.error().Message(), want.substr(1));
      } else {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(*got, want);
      }
    }
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  set("HOME", saved_home ? home_copy.c_str() : nullptr);
}
#endif

TEST(PathsTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ((*exe)[0], '/');
  EXPECT_EQ(::access(exe->c_str(), X_OK), 0);
  // Ties the test to the binary's file name; renaming the test program breaks this line.
  EXPECT_NE(exe->find("pellmora_base_test"), std::string::npos) << *exe;
}

}  // namespace
}  // namespace pellmora::base
