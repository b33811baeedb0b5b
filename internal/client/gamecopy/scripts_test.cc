/*
 * Tests the script check at two levels. The VerifyScripts tests write an archive to a temporary
 * folder and compare the exact error message, while the CheckScriptContent test feeds text
 * directly to try the counting and white-space rules. They also hold apart the error kinds: an
 * unsupported build, an archive that cannot be opened, and a cancelled context.
 */
#include "internal/client/gamecopy/scripts.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/test_util.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamecopy {
namespace {

using testing::TempDir;
using testing::WriteAll;
namespace gf = gamefixture;

const base::Context kBg = base::Context::Background();
// The text that ErrUnsupportedBuild contributes at the front of a wrapped message; the
// full-message comparisons below depend on it.
const std::string kPrefix = "unsupported or unverified DST build: ";

// Each case starts from a default plan and changes one thing, so a failure points to that change
// alone.
TEST(VerifyScripts, Archives) {
  struct Case {
    std::string name;
    std::function<void(gf::ScriptsPlan&)> edit;
    std::string error;  // empty: passes
  };
  std::vector<Case> cases = {
      {"as installed", [](auto&) {}, ""},
      {"stored without compression", [](auto& s) { s.deflate = false; }, ""},
      {"StartClient line broken after a comma", [](auto& s) { s.start_client_broken = true; }, ""},
      {"lines spaced with Unicode white space", [](auto& s) { s.unicode_spaces = true; }, ""},
      {"modindex.lua missing", [](auto& s) { s.omit = {"scripts/modindex.lua"}; },
       kPrefix + "target host-game scripts missing"},
      {"modutil.lua twice", [](auto& s) { s.duplicate = {"scripts/modutil.lua"}; },
       kPrefix + "duplicate target script"},
      {"StartClient line twice", [](auto& s) { s.start_client_twice = true; },
       kPrefix +
           "changed Lua host-game implementation in scripts/screens/servercreationscreen.lua"},
      {"script over 1 MiB", [](auto& s) { s.oversize = {"scripts/modutil.lua"}; },
       kPrefix + "target Lua script too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    gf::ScriptsPlan plan;
    c.edit(plan);
    WriteAll(tmp / "scripts.zip", gf::BuildScripts(plan));
    base::Error err = VerifyScripts(kBg, tmp / "scripts.zip", RequiredScriptLines());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
      // The message alone would not show that the sentinel is still wrapped and can be found by
      // callers.
      EXPECT_TRUE(base::Is(err, ErrUnsupportedBuild));
    }
  }
}

TEST(VerifyScripts, UnreadableArchiveIsNotABuildFailure) {
  TempDir tmp;
  WriteAll(tmp / "junk.zip", "this is not a zip archive");
  // One path exists but holds no zip data, the other does not exist; both must fail at the opening
  // step.
  for (const std::string& path : {tmp / "junk.zip", tmp / "missing.zip"}) {
    base::Error err = VerifyScripts(kBg, path, RequiredScriptLines());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("open scripts archive: ", 0), 0u) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrUnsupportedBuild));
  }
}

TEST(VerifyScripts, CancelledContext) {
  TempDir tmp;
  // The archive is the unedited one that passes above, so cancellation is the only reason left to
  // fail.
  WriteAll(tmp / "scripts.zip", gf::BuildScripts({}));
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_EQ(VerifyScripts(ctx, tmp / "scripts.zip", RequiredScriptLines()), base::ErrCanceled);
}

TEST(CheckScriptContent, Counting) {
  // Relies on the table's order: entry 0 is a creation screen, whose first line is the StartClient
  // call and whose second starts the dedicated servers.
  const std::vector<std::string> creation = RequiredScriptLines()[0].second;
  const std::string start = creation[0];
  const std::string dedicated = creation[1];
  // White space is collapsed, not removed: a line break with a tab after a comma still matches the
  // single space there, but a space added after the opening parenthesis does not. Two StartClient
  // calls with nothing between them count as 2 and fail.
  struct {
    std::string content;
    bool ok;
  } cases[] = {
      {start + "\n" + dedicated, true},
      {start + "\n" + dedicated + "\n" + dedicated, true},  // other lines may repeat
      {dedicated, false},
      {start + start + "\n" + dedicated, false},
      {"TheNet:StartClient( DEFAULT_JOIN_IP, 10999, -1, serverdata.password)\n" + dedicated, false},
      {"  TheNet:StartClient(DEFAULT_JOIN_IP,\r\n\t10999,   -1,\nserverdata.password)  " +
           dedicated,
       true},
  };
  for (const auto& c : cases) {
    base::Error err = CheckScriptContent("x.lua", c.content, creation);
    EXPECT_EQ(!err, c.ok) << c.content;
    if (err) {
      EXPECT_EQ(err.Message(), kPrefix + "changed Lua host-game implementation in x.lua");
    }
  }
}

}  // namespace
}  // namespace pellmora::gamecopy
