/*
 * Runs layout discovery, version reading, the path rules and the hashing helpers against real
 * files in temporary folders. The layout test is table driven: a case edits an install plan, the
 * fixture writes the tree, a second hook may change it on disk, and Discover's outcome is
 * compared. The fingerprint tests rebuild the record text by hand or change one thing at a time.
 * Many messages are compared exactly, so new wording has to be changed here too.
 */
#include "internal/client/gamecopy/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/base/crypto.h"
#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/hash.h"
#include "internal/client/gamecopy/test_util.h"
#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamecopy {
namespace {

using testing::TempDir;
using testing::WriteAll;
namespace gf = gamefixture;

const base::Context kBg = base::Context::Background();

TEST(Discover, Layouts) {
  struct Case {
    std::string name;
    // plan edits the default plan before the tree is written; after changes the finished tree, for
    // states made directly on disk.
    std::function<void(gf::InstallPlan&)> plan;
    std::function<void(const std::string&)> after;
    std::string error;  // empty: success
    // Looked at only when error is set: whether the failure must wrap ErrUnsupportedBuild.
    bool unsupported = true;
    std::string bundle = "dontstarve_steam.app";
    std::string mods = "mods";
    std::vector<std::string> dedicated = {"bin/dontstarve_dedicated_server_nullrenderer"};
  };
  auto none = [](const std::string&) {};
  const std::string kPrefix = "unsupported or unverified DST build: ";
  std::vector<Case> cases = {
      {"default", [](auto&) {}, none, ""},
      {"two bundles", [](auto& s) { s.extra_bundles = {"Don't Starve Together.app"}; }, none,
       "ambiguous Mac game bundles", false},
      {"bundle under bin", [](auto& s) { s.bundle = "bin/dontstarve_steam.app"; }, none, "", true,
       "bin/dontstarve_steam.app"},
      {"bundle with the long name", [](auto& s) { s.bundle = "Don't Starve Together.app"; }, none,
       "", true, "Don't Starve Together.app"},
      {"executable is a link to a regular file", [](auto& s) { s.executable_link = true; }, none,
       ""},
      {"no known bundle", [](auto& s) { s.bundle = "Game.app"; }, none,
       kPrefix + "normal Mac app bundle not found under game_dir"},
      {"dedicated names",
       [](auto& s) {
         // The first two names are expected back, in walk order. The third is dropped for its dot,
         // the fourth because Discover passes over folders.
         s.dedicated = {"dontstarve_dedicated_server_nullrenderer",
                        "x/dontstarve_dedicated_server_nullrenderer_x64",
                        "dontstarve_dedicated_server_nullrenderer.sh",
                        "a/dontstarve_dedicated_server_nullrenderer/"};
       },
       none,
       "",
       true,
       "dontstarve_steam.app",
       "mods",
       {"dontstarve_dedicated_server_nullrenderer",
        "x/dontstarve_dedicated_server_nullrenderer_x64"}},
      {"only a script of the dedicated name",
       [](auto& s) { s.dedicated = {"dontstarve_dedicated_server_nullrenderer.sh"}; }, none,
       kPrefix + "bundled dedicated executable not found"},
      {"dedicated name on a dangling link", [](auto& s) { s.dedicated = {}; },
       [](const std::string& root) {
         // The link isn't a folder and its name fits, so the walk collects it; Regular then
         // follows it to nothing. Hence the failure names a missing file instead of saying that no
         // dedicated executable was found.
         ASSERT_EQ(
             ::symlink("nowhere", (root + "/dontstarve_dedicated_server_nullrenderer").c_str()), 0);
       },
       kPrefix + "expected bundled game file is missing: dontstarve_dedicated_server_nullrenderer"},
      {"scripts archive missing", [](auto&) {},
       [](const std::string& root) {
         ::unlink((root + "/dontstarve_steam.app/Contents/data/databundles/scripts.zip").c_str());
       },
       kPrefix + "expected bundled game file is missing: "
                 "dontstarve_steam.app/Contents/data/databundles/scripts.zip"},
      {"mod folder in the bundle", [](auto& s) { s.mods = gf::ModsLayout::kBundle; }, none, "",
       true, "dontstarve_steam.app", "dontstarve_steam.app/Contents/mods"},
      {"bundle mod folder links to the root's",
       [](auto& s) { s.mods = gf::ModsLayout::kBundleLinkToRoot; }, none, ""},
      {"two mod folders", [](auto& s) { s.mods = gf::ModsLayout::kBoth; }, none,
       kPrefix + "ambiguous Mac mod directories"},
      {"mods link outside", [](auto& s) { s.mods = gf::ModsLayout::kRootLinkOutside; }, none,
       kPrefix + "Mac mod directory escapes installation"},
      {"no mod folder", [](auto& s) { s.mods = gf::ModsLayout::kNone; }, none,
       kPrefix + "Mac local mod directory not found"},
      {"mods is a file", [](auto& s) { s.mods = gf::ModsLayout::kNone; },
       [](const std::string& root) { WriteAll(root + "/mods", "x"); },
       kPrefix + "Mac local mod directory not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    gf::InstallPlan plan;
    plan.filler_files = 2;
    c.plan(plan);
    std::string root = tmp / "game";
    ASSERT_FALSE(gf::Generate(plan, root));
    c.after(root);
    auto inst = Discover(kBg, root, "darwin");
    if (!c.error.empty()) {
      ASSERT_FALSE(inst.ok());
      EXPECT_EQ(inst.error().Message(), c.error);
      // The message alone doesn't prove the wrapping, so the error chain is tested as well; the
      // ambiguous bundles case expects false.
      EXPECT_EQ(base::Is(inst.error(), ErrUnsupportedBuild), c.unsupported);
      continue;
    }
    ASSERT_TRUE(inst.ok()) << inst.error().Message();
    EXPECT_EQ(inst->root, root);
    EXPECT_EQ(inst->bundle, c.bundle);
    EXPECT_EQ(inst->executable, c.bundle + "/Contents/MacOS/dontstarve_steam");
    EXPECT_EQ(inst->scripts, c.bundle + "/Contents/data/databundles/scripts.zip");
    EXPECT_EQ(inst->mods, c.mods);
    EXPECT_EQ(inst->dedicated, c.dedicated);
  }
}

TEST(Discover, CancelledContext) {
  TempDir tmp;
  ASSERT_FALSE(gf::Generate({}, tmp / "game"));
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the call, so Discover's first statement returns. Equality with ErrCanceled
  // shows that the context's error isn't wrapped.
  cancel();
  auto inst = Discover(ctx, tmp / "game", "darwin");
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error(), base::ErrCanceled);
}

TEST(ReadVersion, Texts) {
  struct {
    // nullopt writes no file at all, unlike "", which writes an empty one; both must give an empty
    // version. Among the rows, 16 digits pass and 17 fail, and the bytes E3 80 80 are U+3000, a
    // white space that TrimSpace removes.
    std::optional<std::string> file;
    std::optional<std::string> want;  // nullopt: malformed
  } cases[] = {
      {" 0123\n", "0123"},
      {"\xE3\x80\x80"
       "42\t",
       "42"},
      {"1234567890123456", "1234567890123456"},
      {"", ""},
      {std::nullopt, ""},
      {"1.2", std::nullopt},
      {"12345678901234567", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width digits
      {"12 34", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.file) WriteAll(tmp / "version.txt", *c.file);
    auto v = ReadVersion(kBg, tmp.path());
    SCOPED_TRACE(c.file.value_or("(missing)"));
    if (c.want) {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(),
                "unsupported or unverified DST build: version.txt is missing or malformed");
      EXPECT_TRUE(base::Is(v.error(), ErrUnsupportedBuild));
    }
  }
  TempDir tmp;
  // A folder in the file's place fails to be read with something other than "not found", so
  // ReadVersion must return that failure itself and not an empty version.
  ASSERT_EQ(::mkdir((tmp / "version.txt").c_str(), 0700), 0);
  auto v = ReadVersion(kBg, tmp.path());
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(base::Is(v.error(), ErrUnsupportedBuild));
}

TEST(Paths, IsWithin) {
  // Whole names count, so /a/bc isn't within /a/b. The ".." is folded before comparing: /a/b/../c
  // becomes /a/c and falls outside. The relative a/b isn't within the absolute /a.
  struct {
    std::string path, base;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b/../c", "/a/b", false},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/x", "/", true},
      {"a/b", "/a", false},     {"/a/./b/", "/a", true},  {"rel/x", "rel", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithin(c.path, c.base), c.want) << c.path << " in " << c.base;
  }
}

TEST(Paths, CanonicalNewPathResolvesTheExistingAncestor) {
  TempDir tmp;
  // The temporary folder may itself lie behind a link, so the expected path starts from its
  // resolved form.
  auto real = ResolvePath(tmp.path());
  ASSERT_TRUE(real.ok());
  ASSERT_EQ(::mkdir((tmp / "target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "first").c_str()), 0);
  // The climb passes four, three and two, which don't exist, and stops at the link first;
  // resolving gives target, and the names are put back in order.
  auto p = CanonicalNewPath(tmp / "first/two/three/four");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(*p, *real + "/target/two/three/four");
}

TEST(Paths, CreateResolvedCacheRefusesOverlap) {
  TempDir tmp;
  std::string root = *ResolvePath(tmp.path()) + "/game";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::string kOverlap = "private cache and installed game directories must not overlap";
  // Equal to the root, inside it and around it: one case for each way to overlap.
  for (const std::string& cache : {root, root + "/cache", DirName(root)}) {
    auto r = CreateResolvedCache(cache, root);
    ASSERT_FALSE(r.ok()) << cache;
    EXPECT_EQ(r.error().Message(), kOverlap);
  }
  // A link that only resolves into the game folder.
  ASSERT_EQ(::symlink(root.c_str(), (tmp / "sneaky").c_str()), 0);
  // The text of this path lies outside root, so the first test lets it through; it resolves to
  // root/cache, and the second message shows that the later test caught it.
  auto r = CreateResolvedCache(tmp / "sneaky/cache", root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "created private cache overlaps installed game directory");

  auto ok = CreateResolvedCache(tmp / "cache/a", root);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(ok->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW stamps a link itself, which is the
// status Walk reports. A failed ASSERT leaves only this helper, and the calling test goes on.
void SetTime(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(MutableFingerprint, RecordFormat) {
  TempDir tmp;
  std::string root = tmp.path();
  EXPECT_EQ(*MutableFingerprint(kBg, root), base::Sha256Hex(""));

  WriteAll(root + "/mods/a.lua", "abc");
  ASSERT_EQ(::chmod((root + "/mods/a.lua").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((root + "/mods").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.lua", (root + "/mods/l").c_str()), 0);
  // Times are set after the writes, because creating a.lua and l updates the time of mods. The -1
  // checks a time before 1970, which must come out negative.
  SetTime(root + "/mods/a.lua", 1700000000, 5);
  SetTime(root + "/mods/l", -1, 0);
  SetTime(root + "/mods", 1700000001, 0);
  // A folder's size depends on the file system, so it is read back instead of written down.
  struct stat st;
  ASSERT_EQ(::lstat((root + "/mods").c_str(), &st), 0);
  // The folder's record comes before its contents. 416 is 0640 in decimal, 3 the length of "abc"
  // and 5 the length of the link's target "a.lua".
  std::string want = std::string("mods") + '\0' + std::to_string((1u << 31) | 0755) + '\0' +
                     std::to_string(st.st_size) + '\0' + "1700000001000000000\n" + "mods/a.lua" +
                     '\0' + "416" + '\0' + "3" + '\0' + "1700000000000000005\n" + "mods/l" + '\0' +
                     std::to_string((1u << 27) | 0777) + '\0' + "5" + '\0' + "-1000000000\n";
  EXPECT_EQ(*MutableFingerprint(kBg, root), base::Sha256Hex(want));
}

TEST(MutableFingerprint, ChangesBelowTheThreeFolders) {
  TempDir tmp;
  gf::InstallPlan plan;
  plan.filler_files = 1;
  std::string root = tmp / "game";
  ASSERT_FALSE(gf::Generate(plan, root));
  // The bundle's own mod folder is not fingerprinted.
  WriteAll(root + "/dontstarve_steam.app/Contents/mods/x.lua", "x");
  std::string before = *MutableFingerprint(kBg, root);
  WriteAll(root + "/dontstarve_steam.app/Contents/mods/x.lua", "xy");
  EXPECT_EQ(*MutableFingerprint(kBg, root), before);

  std::string f = root + "/cached_mods/workshop-1234/modmain.lua";
  // The list runs in order: touch, resize and chmod need f in place, so they come before the move
  // that renames it.
  std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"touch", [&] { SetTime(f, 1600000000, 1); }},
      {"resize", [&] { WriteAll(f, "-- longer content\n"); }},
      {"chmod", [&] { ::chmod(f.c_str(), 0600); }},
      {"add", [&] { WriteAll(root + "/cached_mod_manifests/new.json", "{}"); }},
      {"move", [&] { ::rename(f.c_str(), (f + ".old").c_str()); }},
      {"remove", [&] { ::unlink((root + "/mods/workshop-1234/modinfo.lua").c_str()); }},
  };
  for (auto& [name, change] : changes) {
    // Taken anew for each change, so a step is compared with the state just before it and not with
    // the first one.
    std::string prev = *MutableFingerprint(kBg, root);
    change();
    EXPECT_NE(*MutableFingerprint(kBg, root), prev) << name;
  }
}

TEST(HashFile, ContentFailuresAndCancellation) {
  TempDir tmp;
  WriteAll(tmp / "f", "hello");
  EXPECT_EQ(*HashFile(kBg, tmp / "f"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(HashBytes("hello"), *HashFile(kBg, tmp / "f"));
  auto missing = HashFile(kBg, tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp / "none" + ": no such file or directory");
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  // The file is readable, as shown above, so only the cancelled context can make this fail.
  auto r = HashFile(ctx, tmp / "f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrCanceled);
}

}  // namespace
}  // namespace pellmora::gamecopy
