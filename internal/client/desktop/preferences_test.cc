/*
 * Exercises the preferences file in a temporary folder made for each test: what loading accepts,
 * how much it reads, what saving leaves on disk, and how the background writer orders its work.
 * Write and Read go around the code under test, so files are prepared and checked byte for byte.
 * The last test changes XDG_CONFIG_HOME for the whole process and puts it back.
 */
#include "internal/client/desktop/preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pellmora::desktop {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be writable, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/prefs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, const std::string& data) {
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the next call loads it.
    std::ofstream(path, std::ios::binary) << data;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(PreferencesTest, LoadGivesDefaultsForAnythingUnusable) {
  const std::string path = dir_ + "/ui.json";
  std::string big = "{\"close_action\":\"tray\"}";
  // JSON allows trailing blanks, so only the size can decide the outcome: 23 bytes of object and
  // 16,361 blanks make exactly 16,384.
  std::string at_limit = big + std::string(kPreferencesMaxBytes - big.size(), ' ');
  struct Case {
    std::string name, data;
    // The empty word stands for kAsk, the default.
    std::string want_action;
    bool want_hint;
  };
  const std::vector<Case> cases = {
      {"tray and hint", "{\"close_action\":\"tray\",\"background_hint_shown\":true}", "tray", true},
      {"exit", "{\"close_action\":\"exit\"}", "exit", false},
      {"unknown action", "{\"close_action\":\"minimize\",\"background_hint_shown\":true}", "",
       true},
      {"action in another case", "{\"close_action\":\"Tray\"}", "", false},
      {"undeclared keys ignored", "{\"theme\":\"dark\",\"close_action\":\"exit\"}", "exit", false},
      {"malformed", "{\"close_action\":", "", false},
      {"wrong type", "{\"close_action\":1}", "", false},
      {"16,384 bytes", at_limit, "tray", false},
      {"16,385 bytes", at_limit + " ", "", false},
  };
  // The cases share one path, and each Write truncates what the case before left there.
  for (const Case& c : cases) {
    Write(path, c.data);
    Preferences p = LoadPreferences(path);
    EXPECT_EQ(CloseActionName(p.close_action), c.want_action) << c.name;
    EXPECT_EQ(p.background_hint, c.want_hint) << c.name;
    // The path must come back even with the defaults, or a later Save would write nothing.
    EXPECT_EQ(p.path, path) << c.name;
  }
  EXPECT_EQ(CloseActionName(LoadPreferences(dir_ + "/missing.json").close_action), "");
  EXPECT_EQ(LoadPreferences("").path, "");
}

// The bytes this process has taken in by read calls so far; nothing where the system does not
// count them.
std::optional<uint64_t> BytesRead() {
  // The file holds pairs such as "rchar: 1234", which the loop reads as a word and a number. Where
  // it does not exist the first read fails and the result is nullopt.
  std::ifstream f("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (f >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

TEST_F(PreferencesTest, LoadReadsOnlyPastTheLimit) {
  // Sixty-four times the limit: a reader that takes the whole file reads far more than it keeps.
  const std::string path = dir_ + "/ui.json";
  // 23 bytes of object and 1,048,576 blanks: far over the limit, though the JSON is valid.
  Write(path, "{\"close_action\":\"tray\"}" + std::string(64 * kPreferencesMaxBytes, ' '));
  const std::optional<uint64_t> before = BytesRead();
  if (!before) GTEST_SKIP() << "no read counts in /proc/self/io here";
  const Preferences p = LoadPreferences(path);
  // The difference also takes in the bytes BytesRead itself reads from /proc, so the test checks a
  // range, above 16,384 and below 32,768, and not the exact 16,385.
  const uint64_t read = *BytesRead() - *before;
  EXPECT_EQ(CloseActionName(p.close_action), "");
  EXPECT_GT(read, kPreferencesMaxBytes);
  EXPECT_LT(read, 2 * kPreferencesMaxBytes) << "read " << read << " bytes";
}

TEST_F(PreferencesTest, SaveWritesTheFileOwnerOnly) {
  // Neither cfg nor Pellmora exists yet, so Save has to create both levels.
  const std::string path = dir_ + "/cfg/Pellmora/ui.json";
  Preferences p{.path = path};
  // An Error is true when it holds a failure, so ASSERT_FALSE here asks for success.
  ASSERT_FALSE(p.Save());
  EXPECT_EQ(Read(path), "{}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/cfg/Pellmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // This second Save replaces an existing file, where the first created one.
  p.close_action = CloseAction::kTray;
  p.background_hint = true;
  ASSERT_FALSE(p.Save());
  EXPECT_EQ(Read(path), "{\n  \"close_action\": \"tray\",\n  \"background_hint_shown\": true\n}\n");
  Preferences back = LoadPreferences(path);
  EXPECT_EQ(CloseActionName(back.close_action), "tray");
  EXPECT_TRUE(back.background_hint);
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/cfg/Pellmora"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(Preferences{}.Save());  // no path: nothing to do
}

TEST_F(PreferencesTest, SaveThroughASymbolicLinkKeepsTheLink) {
  std::filesystem::create_directories(dir_ + "/repo");
  std::filesystem::create_directories(dir_ + "/cfg");
  Write(dir_ + "/repo/ui.json", "{}\n");
  // A relative target is resolved from the link's own folder, cfg, not from the working directory.
  std::filesystem::create_symlink("../repo/ui.json", dir_ + "/cfg/ui.json");
  const Preferences p{.close_action = CloseAction::kExit, .path = dir_ + "/cfg/ui.json"};
  ASSERT_FALSE(p.Save());
  // Renaming a temporary file onto the link's name would turn it into a plain file and leave the
  // one in repo unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/cfg/ui.json"));
  EXPECT_EQ(Read(dir_ + "/repo/ui.json"), "{\n  \"close_action\": \"exit\"\n}\n");
  // A count of one shows that no temporary file stayed beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/repo"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PreferencesTest, WriterEndsWithTheLatestChoice) {
  const std::string path = dir_ + "/Pellmora/ui.json";
  // Repeated because the writer thread may start before, between or after the two saves, and the
  // result must not depend on that.
  for (int round = 0; round < 20; round++) {
    PreferencesWriter writer;
    // Remember "tray" and hide for the first time, in one frame.
    writer.Save(Preferences{.close_action = CloseAction::kTray, .path = path});
    writer.Save(
        Preferences{.close_action = CloseAction::kTray, .background_hint = true, .path = path});
    // Returns only when both copies have been handled, so the file can be read without waiting.
    // The second call checks that closing again does no harm.
    writer.Close();
    writer.Close();
    Preferences p = LoadPreferences(path);
    ASSERT_EQ(p.close_action, CloseAction::kTray) << round;
    ASSERT_TRUE(p.background_hint) << round;
    // Without this, a round that wrote nothing could pass on the file of the round before.
    std::filesystem::remove(path);
  }
  PreferencesWriter closed;
  closed.Close();
  closed.Save(Preferences{.path = path});
  // The last round removed the file, so its presence would mean that the save after Close was
  // carried out.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PreferencesTest, PathFollowsTheConfigurationFolder) {
  const char* old = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate old, which is later only compared with null.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(PreferencesPath(), dir_ + "/Pellmora/ui.json");
  // A relative folder counts as unknown, so no path is built from it.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(PreferencesPath(), "");
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace pellmora::desktop
