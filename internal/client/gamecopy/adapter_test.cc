/*
 * Tests the host connector from generation to verification: the private modsettings.lua text, the
 * three generated files, their exclusive writing into a folder and the hash check of a copy. Where
 * an installation is needed, gamefixture builds one in a temporary folder, Discovered turns it
 * into an Installation, and AdapterFiles generates from that. Refusals are mostly compared by
 * their exact message, so rewording an error breaks a test. One test also runs external Lua tools
 * and is skipped when they are not installed.
 */
#include "internal/client/gamecopy/adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/test_util.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamecopy {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace gf = gamefixture;

const base::Context kBg = base::Context::Background();
// The UTF-8 byte-order mark. Its length of three bytes is what the Lua test cuts off again with
// substr(3).
const std::string kBom = "\xEF\xBB\xBF";
// The exact text the generator must put in front of the installed settings. A byte-order mark
// stays ahead of it.
const std::string kHeader =
    "-- Pellmora private-copy integration: enable only the generated client adapter.\n"
    "ForceEnableMod(\"pellmora_host_connector\")\n"
    "-- Original copied settings follow unchanged.\n";

// Compares the whole output or the exact error for each input. The cases pin three limits: a
// shebang is refused only at the very start or straight after a mark, the reserved name is refused
// even inside a comment, and the size limit is inclusive, so 1048576 bytes pass and 1048577 fail.
TEST(PrivateModSettings, Rules) {
  struct {
    std::string name;
    std::string installed;
    std::optional<std::string> want;  // nullopt: fails with error
    std::string error;
  } cases[] = {
      {"empty", "", kHeader, ""},
      {"ordinary", "ForceEnableMod(\"workshop-1\")\n", kHeader + "ForceEnableMod(\"workshop-1\")\n",
       ""},
      {"mark then ordinary line", kBom + "-- mine\n", kBom + kHeader + "-- mine\n", ""},
      {"mark then shebang", kBom + "#!/bin/lua\n", std::nullopt,
       "unsupported shebang in modsettings.lua"},
      {"shebang", "#!lua\n", std::nullopt, "unsupported shebang in modsettings.lua"},
      {"shebang after a line", "--\n#!x\n", kHeader + "--\n#!x\n", ""},
      {"reserved name in a comment", "-- pellmora_host_connector was here\n", std::nullopt,
       "installed modsettings.lua already references the reserved Pellmora adapter name"},
      {"exactly 1 MiB", std::string(1048576, '-'), kHeader + std::string(1048576, '-'), ""},
      {"1 MiB and one byte", std::string(1048577, '-'), std::nullopt,
       "modsettings.lua exceeds supported size"},
  };
  for (const auto& c : cases) {
    auto r = PrivateModSettings(c.installed);
    if (c.want) {
      // ASSERT leaves the test here on failure, so the result is not dereferenced below when it
      // holds an error.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  // Checks the literal on its own: changing kHeader and the generator together still fails here if
  // the length moves.
  EXPECT_EQ(kHeader.size(), 168u);
}

// A failed discovery is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty Installation.
Installation Discovered(const std::string& root) {
  auto inst = Discover(kBg, root, "darwin");
  EXPECT_TRUE(inst.ok()) << inst.error().Message();
  return inst.ok() ? *inst : Installation{};
}

TEST(AdapterFiles, GeneratedFiles) {
  TempDir tmp;
  gf::InstallPlan plan;
  // Without an installed modsettings.lua the generated one is the bare header, and the recorded
  // hash is that of empty input.
  plan.modsettings = std::nullopt;
  ASSERT_FALSE(gf::Generate(plan, tmp / "game"));
  auto gen = AdapterFiles(23456, Discovered(tmp / "game"));
  ASSERT_TRUE(gen.ok()) << gen.error().Message();
  EXPECT_EQ(gen->modsettings_hash, base::Sha256Hex(""));
  ASSERT_EQ(gen->files.size(), 3u);
  EXPECT_EQ(gen->files.at("mods/modsettings.lua"), kHeader);
  EXPECT_EQ(gen->files.at("mods/pellmora_host_connector/modinfo.lua").size(), 308u);
  // Refers to a string inside gen, so it must not be read after gen is assigned again further
  // down.
  const std::string& main = gen->files.at("mods/pellmora_host_connector/modmain.lua");
  EXPECT_EQ(main.size(), 2741u);
  // The newlines on both sides make the assignment a whole line of its own, so a longer number or
  // a commented line does not match.
  EXPECT_NE(main.find("\nlocal MASTER_PORT = 23456\n"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(main.rfind("-- Generated only inside the private Pellmora game copy.\n"
                       "-- Ordinary client-mod hook; no archive edits or integrity-check "
                       "overrides.\n",
                       0),
            0u);
  auto hashes = AdapterHashes(gen->files);
  EXPECT_EQ(hashes.at("mods/modsettings.lua"), base::Sha256Hex(kHeader));

  // The installed file's hash is of its bytes as read.
  WriteAll(tmp / "game/mods/modsettings.lua", "-- x\n");
  gen = AdapterFiles(23456, Discovered(tmp / "game"));
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(gen->modsettings_hash, base::Sha256Hex("-- x\n"));
}

// The same installation, which holds the reserved mod folder, is refused in two ways. The second
// expectation therefore also fixes the order of checks: 9999, one below the lowest valid port, is
// reported before the reserved name.
TEST(AdapterFiles, Refusals) {
  TempDir tmp;
  gf::InstallPlan plan;
  plan.reserved_mod_folder = true;
  ASSERT_FALSE(gf::Generate(plan, tmp / "game"));
  Installation inst = Discovered(tmp / "game");
  auto r = AdapterFiles(23456, inst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "installed mods already contain the reserved Pellmora adapter name");
  r = AdapterFiles(9999, inst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "adapter requires a dynamic Master port");
}

std::string SourceDir() { return testing::PackageSourceDir(); }

// Gives the command's exit status, or -1 when the shell did not exit normally, so a killed command
// cannot pass for 0.
int Shell(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The generated Lua must compile under the game's Lua version, and the hook must behave as the
// host screen expects; the harness drives it with stubbed game objects.
TEST(AdapterFiles, LuaCompilesAndHookBehaves) {
  if (Shell("command -v luac5.1 >/dev/null && command -v lua5.1 >/dev/null") != 0) {
    GTEST_SKIP() << "lua5.1 not installed (scripts/install-deps)";
  }
  TempDir tmp;
  gf::InstallPlan plan;
  plan.modsettings = kBom + "ForceEnableMod(\"workshop-1\")\n";
  ASSERT_FALSE(gf::Generate(plan, tmp / "game"));
  // Both ends of the valid range and one port between them.
  for (uint16_t port : {10000, 23456, 65535}) {
    auto gen = AdapterFiles(port, Discovered(tmp / "game"));
    ASSERT_TRUE(gen.ok());
    // Each port gets its own output folder, because files are created exclusively and a second
    // install into the same folder would fail.
    ASSERT_FALSE(InstallAdapter(tmp / ("out" + std::to_string(port)), gen->files));
    std::string dir = tmp / ("out" + std::to_string(port)) + "/mods";
    // luac reads a leading byte-order mark as text; the game strips it, so check the rest.
    std::string settings = ReadAll(dir + "/modsettings.lua");
    // The mark leads this text because the installed file above starts with one.
    WriteAll(dir + "/modsettings.nobom.lua", settings.substr(3));
    for (const std::string& f :
         {dir + "/modsettings.nobom.lua", dir + "/pellmora_host_connector/modinfo.lua",
          dir + "/pellmora_host_connector/modmain.lua"}) {
      // With -p luac only parses, so no output file is left behind.
      EXPECT_EQ(Shell("luac5.1 -p '" + f + "'"), 0) << f;
    }
    // The harness gets the hook's path and the port as arguments, and exit status 0 means it
    // passed. Both paths are used after the cd, so a relative one would be looked up in the
    // temporary folder.
    EXPECT_EQ(Shell("cd '" + tmp.path() + "' && lua5.1 '" + SourceDir() +
                    "/testdata/connector_harness.lua' '" + dir +
                    "/pellmora_host_connector/modmain.lua' " + std::to_string(port)),
              0)
        << "port " << port;
  }
}

TEST(InstallAdapter, WritesNewFilesOnlyInsideTheCopy) {
  TempDir tmp;
  std::string staging = tmp / "staging";
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  // The second file lies in a folder that does not exist yet, so the install has to create parents
  // too.
  std::map<std::string, std::string> files = {{"mods/a.lua", "a"}, {"mods/x/b.lua", "b"}};
  ASSERT_FALSE(InstallAdapter(staging, files));
  struct stat st;
  ASSERT_EQ(::stat((staging + "/mods/x/b.lua").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(staging + "/mods/a.lua"), "a");
  // Exclusive creation: a second install fails.
  EXPECT_TRUE(InstallAdapter(staging, files));

  // This key leaves the folder by its text alone. The linked case below stays inside by its text
  // and is caught only when its parent is resolved, hence the different message.
  EXPECT_EQ(InstallAdapter(staging, {{"../evil.lua", "x"}}).Message(),
            "adapter target escapes private copy");
  ASSERT_EQ(::mkdir((tmp / "outside").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (staging + "/linked").c_str()), 0);
  EXPECT_EQ(InstallAdapter(staging, {{"linked/evil.lua", "x"}}).Message(),
            "adapter target parent escapes private copy");
  // The refusal must come before the file is created, so nothing may have been written through the
  // link.
  EXPECT_NE(::access((tmp / "outside/evil.lua").c_str(), F_OK), 0);
}

TEST(VerifyAdapter, Mismatches) {
  const std::map<std::string, std::string> files = {
      {"mods/modsettings.lua", "s"}, {"mods/c/modinfo.lua", "i"}, {"mods/c/modmain.lua", "m"}};
  const auto hashes = AdapterHashes(files);
  const std::string kDiffers = "private adapter differs from trusted generated content";
  // A case edits the copy on disk or either hash map in place before the check runs. An empty
  // error text stands for success.
  struct Case {
    std::string name;
    std::function<void(const std::string& copy, std::map<std::string, std::string>& expected,
                       std::map<std::string, std::string>& decoded)>
        edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {"intact", [](auto&, auto&, auto&) {}, ""},
      {"expected map short",
       [](auto&, auto& e, auto& d) { e.erase(e.begin()), d.erase(d.begin()); },
       "private adapter manifest is incomplete"},
      {"decoded map short", [](auto&, auto&, auto& d) { d.erase(d.begin()); },
       "private adapter manifest is incomplete"},
      {"decoded entry differs", [](auto&, auto&, auto& d) { d["mods/c/modinfo.lua"] = "00"; },
       kDiffers},
      {"decoded entry under another name",
       [](auto&, auto&, auto& d) {
         // Moves the entry to another name and so keeps the map at three entries: a count alone
         // cannot notice this, only a lookup by name can.
         d["mods/other"] = d["mods/c/modinfo.lua"];
         d.erase("mods/c/modinfo.lua");
       },
       kDiffers},
      {"file changed",
       [](auto& copy, auto&, auto&) { WriteAll(copy + "/mods/c/modmain.lua", "M"); }, kDiffers},
      {"file missing",
       [](auto& copy, auto&, auto&) { ::unlink((copy + "/mods/c/modmain.lua").c_str()); },
       "private adapter file escapes session"},
      {"file links outside",
       [](auto& copy, auto&, auto&) {
         // The outside file has the same content as the expected one, so its hash would match and
         // only its location can fail the check.
         WriteAll(copy + "/../outside.lua", "m");
         ::unlink((copy + "/mods/c/modmain.lua").c_str());
         // Inside a lambda a failing ASSERT returns from the lambda only, and the test body
         // continues.
         ASSERT_EQ(
             ::symlink((copy + "/../outside.lua").c_str(), (copy + "/mods/c/modmain.lua").c_str()),
             0);
       },
       "private adapter file escapes session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Resolved first, so that links in the temporary path itself play no part in the cases about
    // leaving the copy.
    std::string copy = *ResolvePath(tmp.path()) + "/copy";
    ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
    ASSERT_FALSE(InstallAdapter(copy, files));
    // Fresh maps for each case, since the edits change them.
    auto expected = hashes;
    auto decoded = hashes;
    c.edit(copy, expected, decoded);
    base::Error err = VerifyAdapter(kBg, copy, expected, decoded);
    EXPECT_EQ(err.Message(), c.error);
  }
}

}  // namespace
}  // namespace pellmora::gamecopy
