#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "internal/client/gamecopy/adapter.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/gamecopy.h"
#include "internal/client/gamecopy/manifest.h"
#include "internal/client/gamecopy/test_util.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamecopy {
namespace {

namespace fs = std::filesystem;
namespace gf = gamefixture;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Used wherever a test does not cancel.
const base::Context kBg = base::Context::Background();
// Distinct and above 10000, so they pass the port checks; their order is compared with what the
// patched executable holds.
const std::vector<uint16_t> kPorts = {23456, 23457};

// Names in the cache folder, sorted.
std::vector<std::string> CacheEntries(const std::string& cache) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string SourceDir() { return testing::PackageSourceDir(); }

// Sets an environment variable for the codesign stand-in for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
};

// Generates the installation from the plan but leaves the cache uncreated, so that Prepare has to
// make it.
struct Fixture {
  TempDir tmp;
  std::string game;
  std::string cache;
  explicit Fixture(const gf::InstallPlan& plan = {}) {
    // Prepare returns resolved paths, and the tests compare them as strings, so the temporary
    // folder is resolved here too.
    game = *ResolvePath(tmp.path()) + "/game";
    cache = *ResolvePath(tmp.path()) + "/cache/game";
    EXPECT_FALSE(gf::Generate(plan, game));
  }
};

TEST(Prepare, PublishesAVerifiedCopy) {
  Fixture f;
  std::vector<std::string> texts;
  auto r = Prepare(kBg, f.game, f.cache, kPorts, [&](const std::string& t) { texts.push_back(t); });
  ASSERT_TRUE(r.ok()) << r.error().Message();

  // The exact list also shows that neither the rebuild text nor a copied-file count was reported
  // in this run.
  EXPECT_EQ(texts, (std::vector<std::string>{"正在验证游戏版本和内置开服代码",
                                             "正在创建独立游戏副本，原安装和存档不会被修改",
                                             "正在对 macOS 私有副本进行本机签名",
                                             "独立副本校验完成，内置开服将使用分配的动态端口"}));
  const std::string name = BaseName(r->game_dir);
  EXPECT_TRUE(std::regex_match(name, std::regex("session-[0-9a-f]{32}-[0-9a-f]{16}"))) << name;
  // Position 8 skips "session-" and position 5 skips "game-", leaving the same 32 digits on both
  // sides.
  EXPECT_EQ(name.substr(8, 32), StableName(f.game).substr(5));
  EXPECT_EQ(r->game_dir, f.cache + "/" + name);
  // A single entry proves that the staging folder was renamed, not copied.
  EXPECT_EQ(CacheEntries(f.cache), std::vector<std::string>{name});
  EXPECT_EQ(r->executable, r->game_dir + "/dontstarve_steam.app/Contents/MacOS/dontstarve_steam");
  EXPECT_EQ(r->ports, kPorts);
  EXPECT_EQ(r->manifest_path, r->game_dir + "/manifest.json");

  // The manifest, with hashes and the temporary source path masked, is the golden one.
  std::string text = ReadAll(r->manifest_path);
  // Masks each run of 64 hex digits, as the hashes need not match those in the golden file.
  text = std::regex_replace(text, std::regex("[0-9a-f]{64}"), "<sha256>");
  // The quotes tie the match to the whole JSON string, so a longer path that merely starts with
  // the root is not masked.
  text = std::regex_replace(text, std::regex(std::string("\"") + f.game + "\""), "\"<source>\"");
  EXPECT_EQ(text, ReadAll(SourceDir() + "/testdata/manifest.golden.json"));
  struct stat st;
  ASSERT_EQ(::stat(r->manifest_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The copy's executable differs from the installed one at the patch offsets only, up to the
  // signature the signing tool appended, and carries the room ports.
  std::string installed = ReadAll(f.game + "/dontstarve_steam.app/Contents/MacOS/dontstarve_steam");
  std::string copied = ReadAll(r->executable);
  // The signature makes the copy longer, so the comparison below covers only the installed length.
  ASSERT_GT(copied.size(), installed.size());
  auto manifest = ReadManifest(r->manifest_path);
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->native_patches.size(), 4u);
  std::string expect = installed;
  // Each patch overwrites five bytes at its offset in the file. A replacement of another length
  // would shift everything behind it and fail the comparison.
  for (const Patch& p : manifest->native_patches) expect.replace(p.offset, 5, p.replacement);
  EXPECT_EQ(copied.substr(0, installed.size()), expect);
  auto ports = gf::ReadRoomPortsFile(r->executable);
  ASSERT_TRUE(ports.ok());
  EXPECT_EQ(ports->first, 23456);
  EXPECT_EQ(ports->second, 23457);

  // The internal link points inside the copy; the connector is installed and enabled.
  EXPECT_EQ(fs::read_symlink(r->game_dir + "/data/current"), "filler");
  // The first 168 bytes are the text put in front; the player's own settings must follow
  // unchanged.
  EXPECT_EQ(ReadAll(r->game_dir + "/mods/modsettings.lua").substr(168), "-- local mod settings\n");
  EXPECT_EQ(ReadAll(r->game_dir + "/mods/pellmora_host_connector/modmain.lua").size(), 2741u);
  EXPECT_FALSE(VerifyCopy(kBg, r->game_dir, *manifest));

  // A second run shares the stable part of the name; sweeping beside it removes the first.
  auto again = Prepare(kBg, f.game, f.cache, {30000, 30001}, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // 41 characters cover "session-", the 32 stable digits and the second dash; only the random tail
  // may differ.
  EXPECT_EQ(BaseName(again->game_dir).substr(0, 41), name.substr(0, 41));
  EXPECT_NE(again->game_dir, r->game_dir);
  // Sweep keeps the folder it is given and removes its older sibling.
  EXPECT_FALSE(Sweep(kBg, again->game_dir));
  EXPECT_EQ(CacheEntries(f.cache), std::vector<std::string>{BaseName(again->game_dir)});
}

// Each case edits the default plan and must still give a regular executable with the right port
// and no link leading out of the copy.
TEST(Prepare, UnusualLayouts) {
  std::vector<std::pair<std::string, std::function<void(gf::InstallPlan&)>>> cases = {
      {"executable is a link", [](auto& s) { s.executable_link = true; }},
      {"bundle mod folder links to the root's",
       [](auto& s) { s.mods = gf::ModsLayout::kBundleLinkToRoot; }},
      {"mod folder in the bundle", [](auto& s) { s.mods = gf::ModsLayout::kBundle; }},
      {"bundle under bin, no modsettings.lua, no version.txt",
       [](auto& s) {
         s.bundle = "bin/dontstarve_steam.app";
         s.modsettings = std::nullopt;
         s.version = std::nullopt;
       }},
      {"thin arm64 executable",
       [](auto& s) {
         s.executable.universal = false;
         // Keeps only the slice at index 1; the braces copy it before the assignment replaces the
         // vector it came from.
         s.executable.slices = {s.executable.slices[1]};
       }},
  };
  for (auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    gf::InstallPlan plan;
    edit(plan);
    Fixture f(plan);
    auto r = Prepare(kBg, f.game, f.cache, kPorts, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto ports = gf::ReadRoomPortsFile(r->executable);
    ASSERT_TRUE(ports.ok());
    EXPECT_EQ(ports->first, 23456);
    struct stat st;
    // lstat does not follow links, so an executable left as a link would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(r->executable.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Nothing in the copy leads back into the installation.
    for (const auto& e : fs::recursive_directory_iterator(r->game_dir)) {
      if (!e.is_symlink()) continue;
      auto target = ResolvePath(e.path());
      ASSERT_TRUE(target.ok()) << e.path();
      EXPECT_TRUE(IsWithin(*target, r->game_dir)) << e.path() << " -> " << *target;
    }
  }
}

// Brings the number of copied files to exactly 300, so counts are due at 128 and 256, while the
// next, 384, is never reached.
TEST(Prepare, ProgressEvery128CopiedFiles) {
  gf::InstallPlan plan;
  plan.filler_files = 0;
  plan.filler_bytes = 16;
  Fixture f(plan);
  int regular = 0;
  for (const auto& e : fs::recursive_directory_iterator(f.game)) {
    // is_regular_file follows links, so links to files have to be excluded separately.
    if (e.is_regular_file() && !e.is_symlink()) ++regular;
  }
  // The executable and modsettings.lua are written, not copied.
  int copied = regular - 2;
  // Numbering starts at the current count: with 20 files to copy already, f20 to f299 add the
  // other 280.
  for (int i = copied; i < 300; ++i) WriteAll(f.game + "/extra/f" + std::to_string(i), "x");
  std::vector<std::string> texts;
  auto r = Prepare(kBg, f.game, f.cache, kPorts, [&](const std::string& t) {
    // Keeps only the copy counts; the texts for the other stages are covered elsewhere.
    if (t.find("正在复制独立游戏文件") != std::string::npos) texts.push_back(t);
  });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(texts, (std::vector<std::string>{"正在复制独立游戏文件（128 个）",
                                             "正在复制独立游戏文件（256 个）"}));
}

// Every case must return its exact message and leave the cache empty, whether it fails before
// staging, while copying, during signing or in the later checks.
TEST(Prepare, FailuresLeaveNothingBehind) {
  // Cases name only the members they need; the defaults leave plan and installation untouched and
  // use valid ports.
  struct Case {
    std::string name;
    std::function<void(gf::InstallPlan&)> plan = [](auto&) {};
    std::function<void(Fixture&)> before = [](auto&) {};
    std::vector<uint16_t> ports = kPorts;
    std::string error;
    // True only where the error must also match ErrUnsupportedBuild.
    bool unsupported = false;
    std::string touch;  // file the signing tool appends to (relative to the game)
    std::string sign_fails;
  };
  // Shared by two cases, because a dangling link is refused with the same message as one that
  // leaves the game.
  const std::string kExternal =
      "prepare private game files: a writable game-copy directory contains an external symlink; "
      "refusing to share writable paths with the original";
  std::vector<Case> cases = {
      {.name = "link out of the game",
       .before =
           [](Fixture& f) {
             WriteAll(f.tmp / "elsewhere.txt", "x");
             ASSERT_EQ(
                 ::symlink((f.tmp / "elsewhere.txt").c_str(), (f.game + "/data/outside").c_str()),
                 0);
           },
       .error = kExternal},
      {.name = "dangling link",
       .before =
           [](Fixture& f) {
             ASSERT_EQ(::symlink("missing", (f.game + "/data/dangling").c_str()), 0);
           },
       .error = kExternal},
      {.name = "named pipe",
       .before = [](Fixture& f) { ASSERT_EQ(::mkfifo((f.game + "/data/pipe").c_str(), 0644), 0); },
       .error = "prepare private game files: source is not a regular game file"},
      {.name = "unknown build",
       .plan = [](auto& s) { s.scripts.omit = {"scripts/modindex.lua"}; },
       .error = "unsupported or unverified DST build: target host-game scripts missing",
       .unsupported = true},
      {.name = "same ports",
       .ports = {10999, 10999},
       .error = "exactly two distinct Master/Caves ports are required"},
      {.name = "low port",
       .ports = {9999, 11000},
       .error = "dynamic game ports must be between 10000 and 65535"},
      {.name = "scripts archive changed while signing",
       .error = "installed game changed during preparation; let Steam finish updating and retry",
       .touch = "dontstarve_steam.app/Contents/data/databundles/scripts.zip"},
      {.name = "executable changed while signing",
       .error = "installed game changed during preparation; let Steam finish updating and retry",
       .touch = "dontstarve_steam.app/Contents/MacOS/dontstarve_steam"},
      {.name = "mods changed while signing",
       .error = "installed mods changed during preparation; retry after updates finish",
       .touch = "cached_mods/workshop-1234/modmain.lua"},
      {.name = "bundle modsettings.lua changed while signing",
       .plan = [](auto& s) { s.mods = gf::ModsLayout::kBundle; },
       .error = "installed modsettings.lua changed during preparation",
       .touch = "dontstarve_steam.app/Contents/mods/modsettings.lua"},
      {.name = "dedicated server changed while signing",
       .error = "bundled dedicated executable changed during preparation",
       .touch = "bin/dontstarve_dedicated_server_nullrenderer"},
      {.name = "signing tool fails",
       .error = "sign private app: exit status 1: no identity found",
       .sign_fails = "  no identity found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gf::InstallPlan plan;
    c.plan(plan);
    Fixture f(plan);
    c.before(f);
    // Empty unless the case needs them, and destroyed at the end of each pass, so no setting
    // reaches the next case.
    std::optional<ScopedEnv> touch, fail;
    // Points into the installed game, not the copy, to imitate an update that arrives during
    // signing.
    if (!c.touch.empty()) touch.emplace("PELLMORA_CODESIGN_STANDIN_TOUCH", f.game + "/" + c.touch);
    if (!c.sign_fails.empty()) fail.emplace("PELLMORA_CODESIGN_STANDIN_FAIL", c.sign_fails);
    auto r = Prepare(kBg, f.game, f.cache, c.ports, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(base::Is(r.error(), ErrUnsupportedBuild), c.unsupported);
    // The streamed front() is evaluated only when the expectation fails, when the list has at
    // least one entry.
    EXPECT_TRUE(CacheEntries(f.cache).empty()) << CacheEntries(f.cache).front();
  }
}

// Covers blank paths and all three forms of overlap: cache inside game, game inside cache, and
// both the same.
TEST(Prepare, FolderChecks) {
  Fixture f;
  const std::string kOverlap = "private cache and installed game directories must not overlap";
  struct {
    std::string game, cache, error;
  } cases[] = {
      {" \t", f.cache, "game_dir and a private cache_dir are required"},
      {f.game, "", "game_dir and a private cache_dir are required"},
      {f.game, f.game + "/cache", kOverlap},
      {f.game + "/bin", f.game, kOverlap},
      {f.game, f.game, kOverlap},
  };
  for (const auto& c : cases) {
    auto r = Prepare(kBg, c.game, c.cache, kPorts, nullptr);
    ASSERT_FALSE(r.ok()) << c.game << " " << c.cache;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The refusal has to come before the cache folder is created inside the installation.
  EXPECT_FALSE(fs::exists(f.game + "/cache"));
}

// Cancels from the progress callback at three stages: before the source is read, in the middle of
// copying and just before signing.
TEST(Prepare, CancellationReturnsTheContextsError) {
  for (const std::string at : {"正在验证游戏版本和内置开服代码", "正在复制独立游戏文件（128 个）",
                               "正在对 macOS 私有副本进行本机签名"}) {
    SCOPED_TRACE(at);
    gf::InstallPlan plan;
    // 200 filler files take the copy past 128, so that the second text is reported at all.
    plan.filler_files = 200;
    plan.filler_bytes = 8;
    Fixture f(plan);
    auto [ctx, cancel] = base::WithCancel(kBg);
    // cancel comes from a structured binding, so the lambda takes its own copy under another name.
    auto r = Prepare(ctx, f.game, f.cache, kPorts, [&, c = cancel](const std::string& t) {
      if (t == at) c();
    });
    ASSERT_FALSE(r.ok());
    // Compares the error itself, so a cancellation wrapped in "prepare private game files" would
    // fail here.
    EXPECT_EQ(r.error(), base::ErrCanceled) << r.error().Message();
    // The staging folder must be gone although the context is cancelled, which is why the guard
    // cleans up with a background context.
    EXPECT_EQ(CacheEntries(f.cache).size(), 0u);
  }
}

}  // namespace
}  // namespace pellmora::gamecopy
