/*
 * Exercises the checks on a private game copy and the removal of stale copies, on real folders
 * below a temporary directory. The tampering test prepares one copy, then damages a fresh
 * duplicate of it per case and compares the text of the error VerifyCopy returns. The sweep tests
 * fill a cache with real session folders and lookalikes, then compare what is left by name or by
 * count. Links that lead out of a tree appear throughout, because following one would delete or
 * accept files outside it.
 */
#include "internal/client/gamecopy/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/base/json.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/gamecopy.h"
#include "internal/client/gamecopy/hash.h"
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

const base::Context kBg = base::Context::Background();

// Sorted because directory_iterator yields entries in no particular order. Only the top level is
// listed; names starting with a dot are included.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VerifyCopy, Tampering) {
  TempDir tmp;
  std::string game = *ResolvePath(tmp.path()) + "/game";
  ASSERT_FALSE(gf::Generate({}, game));
  // Preparing runs once; the cases work on duplicates, so the published copy stays intact for the
  // next one.
  auto prepared = Prepare(kBg, game, tmp / "cache", {23456, 23457}, nullptr);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  const std::string published = prepared->game_dir;
  auto expected = ReadManifest(prepared->manifest_path);
  ASSERT_TRUE(expected.ok());

  struct Case {
    std::string name;
    std::function<void(const std::string& copy, Manifest& want)> tamper;
    std::string error;
  };
  // An ASSERT inside a lambda leaves only the lambda. If one fails here, the case still goes on to
  // VerifyCopy, with the test already marked as failed.
  auto rewrite_manifest = [](const std::string& copy, std::function<void(Manifest&)> edit) {
    auto m = ReadManifest(copy + "/manifest.json");
    ASSERT_TRUE(m.ok());
    edit(*m);
    ::unlink((copy + "/manifest.json").c_str());
    ASSERT_FALSE(WriteManifest(copy, *m));
  };
  const std::string exe = "dontstarve_steam.app/Contents/MacOS/dontstarve_steam";
  std::vector<Case> cases = {
      {"intact", [](auto&, auto&) {}, ""},
      {"ports swapped in the manifest",
       [&](const std::string& copy, Manifest&) {
         // The same two numbers in the order 23457, 23456 must fail, so the ports are compared by
         // position and not as a set.
         rewrite_manifest(copy, [](Manifest& m) { std::swap(m.ports[0], m.ports[1]); });
       },
       "private manifest does not match requested source and ports"},
      {"three ports in the manifest",
       [&](const std::string& copy, Manifest&) {
         rewrite_manifest(copy, [](Manifest& m) { m.ports.push_back(30000); });
       },
       "private manifest does not match requested source and ports"},
      {"scripts hash rewritten",
       [&](const std::string& copy, Manifest&) {
         // The value has the length of a SHA-256 in hex and the archive itself is untouched, so
         // the complaint must come from the manifest's hash field.
         rewrite_manifest(copy,
                          [](Manifest& m) { m.private_scripts_sha256 = std::string(64, 'a'); });
       },
       "private scripts archive must retain the original trusted hash"},
      {"no executable checksum",
       [&](const std::string& copy, Manifest&) {
         rewrite_manifest(copy, [](Manifest& m) { m.patched_executable_sha256.clear(); });
       },
       "private manifest lacks checksums"},
      {"one patched digit altered, hash updated",
       [&](const std::string& copy, Manifest& want) {
         std::string bytes = ReadAll(copy + "/" + exe);
         // Overwrites the fifth byte of the patched spot in place, so the file keeps its length.
         // Neither 23456 nor 23457 contains a 9.
         bytes[want.native_patches[2].offset + 4] = '9';
         WriteAll(copy + "/" + exe, bytes);
         // With the hash recomputed over the altered bytes, the checksum comparison has nothing to
         // object to, and only a look at the ports in the executable can find the change.
         rewrite_manifest(copy,
                          [&](Manifest& m) { m.patched_executable_sha256 = HashBytes(bytes); });
       },
       "private native game ports do not match allocated ports"},
      {"executable changed",
       [&](const std::string& copy, Manifest&) {
         WriteAll(copy + "/" + exe, ReadAll(copy + "/" + exe) + "x");
       },
       "private executable or scripts archive changed"},
      {"executable links outside",
       [&](const std::string& copy, Manifest&) {
         // The content differs from the recorded hash as well, yet the expected error is the one
         // about escaping: the file's location is reported ahead of its content.
         WriteAll(copy + "/../outside", "x");
         ::unlink((copy + "/" + exe).c_str());
         ASSERT_EQ(::symlink((copy + "/../outside").c_str(), (copy + "/" + exe).c_str()), 0);
       },
       "patched game files escape private session"},
      {"dedicated file links outside",
       [&](const std::string& copy, Manifest&) {
         std::string d = copy + "/bin/dontstarve_dedicated_server_nullrenderer";
         // The outside file has the same bytes as the original, so a hash comparison alone would
         // accept it.
         WriteAll(copy + "/../outside", ReadAll(d));
         ::unlink(d.c_str());
         ASSERT_EQ(::symlink((copy + "/../outside").c_str(), d.c_str()), 0);
       },
       "dedicated executable escapes private session"},
      {"dedicated file changed",
       [&](const std::string& copy, Manifest&) {
         WriteAll(copy + "/bin/dontstarve_dedicated_server_nullrenderer", "#!/bin/sh\n");
       },
       "private bundled dedicated executable changed"},
      {"dedicated entry missing from the manifest",
       [&](const std::string& copy, Manifest&) {
         rewrite_manifest(copy, [](Manifest& m) { m.unchanged_dedicated_sha256.clear(); });
       },
       "private bundled dedicated executable changed"},
      {"connector changed",
       [&](const std::string& copy, Manifest&) {
         WriteAll(copy + "/mods/pellmora_host_connector/modmain.lua", "print('x')\n");
       },
       "private adapter differs from trusted generated content"},
      {"copy folder is a link",
       [&](const std::string& copy, Manifest&) {
         // Everything below the folder stays valid; only the folder itself has become a link.
         fs::rename(copy, copy + ".real");
         fs::create_directory_symlink(copy + ".real", copy);
       },
       "private session path is not a plain directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = tmp / "copy";
    // remove_all deletes a link without its target, so the folder renamed by the link case needs a
    // removal of its own.
    fs::remove_all(copy);
    fs::remove_all(copy + ".real");
    // Without copy_symlinks, links would be followed and replaced by what they point to, and the
    // duplicate would differ from the published copy.
    fs::copy(published, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Manifest want = *expected;
    c.tamper(copy, want);
    // An empty text stands for success, as in the intact case.
    EXPECT_EQ(VerifyCopy(kBg, copy, want).Message(), c.error);
  }
}

// A cache folder holding the kept copy, stale copies and leftovers, and entries that only look
// like them.
void MakeCache(const std::string& cache) {
  // Seven folders here, plus session-file and session-link below, make the nine entries that the
  // tests with nothing removed count.
  for (const char* d : {"session-keep", "session-old", "game-abc", ".staging-1", ".trash-2",
                        "other", "session-keep-not"}) {
    WriteAll(cache + "/" + d + "/sub/file", "x");
  }
  WriteAll(cache + "/session-file", "x");
  // The path goes through the cache folder, which exists only after the loop above.
  WriteAll(cache + "/../target/file", "x");
  fs::create_directory_symlink(cache + "/../target", cache + "/session-link");
  // A link inside a stale copy: removed as a link, its target kept.
  fs::create_directory_symlink(cache + "/../target", cache + "/session-old/sub/link");
}

TEST(Sweep, RemovesExactlyTheStaleFolders) {
  TempDir tmp;
  std::string cache = *ResolvePath(tmp.path()) + "/cache";
  MakeCache(cache);
  ASSERT_FALSE(Sweep(kBg, cache + "/session-keep"));
  // session-keep-not is gone although it begins with the kept name, so names are compared whole.
  // session-file and session-link stay because neither is a real folder.
  EXPECT_EQ(Entries(cache),
            (std::vector<std::string>{"other", "session-file", "session-keep", "session-link"}));
  EXPECT_TRUE(fs::exists(tmp / "target/file"));
  EXPECT_TRUE(fs::exists(cache + "/session-keep/sub/file"));
}

TEST(Sweep, RefusesAKeptPathThatIsNotASessionFolder) {
  TempDir tmp;
  std::string cache = *ResolvePath(tmp.path()) + "/cache";
  MakeCache(cache);
  // In turn: the right name without its folder, a folder of another kind, the cache itself, and an
  // empty path. An error must come back before anything is removed.
  for (const std::string& keep :
       {std::string("session-keep"), cache + "/other", cache, std::string()}) {
    EXPECT_TRUE(Sweep(kBg, keep)) << keep;
  }
  EXPECT_EQ(Entries(cache).size(), 9u);
}

TEST(Sweep, CancelledContextStopsAtOnce) {
  TempDir tmp;
  std::string cache = *ResolvePath(tmp.path()) + "/cache";
  MakeCache(cache);
  // Cancelled before the call, so not even the first stale folder may go.
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_EQ(Sweep(ctx, cache + "/session-keep"), base::ErrCanceled);
  EXPECT_EQ(Entries(cache).size(), 9u);
}

// Without root privileges a read-only folder cannot be emptied; the tests run as root in CI, so
// the sweep runs in a child that gives up its privileges first.
TEST(Sweep, ReadOnlyFolderFailsWhileOthersGo) {
  TempDir tmp;
  std::string cache = *ResolvePath(tmp.path()) + "/cache";
  ASSERT_EQ(::mkdir(cache.c_str(), 0777), 0);
  // The umask may have cut the mode given to mkdir; the unprivileged child must be able to create
  // folders here.
  ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which runs no destructors: the temporary folder and the test's
  // results belong to the parent.
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group goes first, since a process that has given up root can no longer change it. Exit
    // codes 3 and 4 tell the parent which step failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // Created after the change of user, so the child owns the folders and only the 0555 mode
    // stands in its way.
    for (const char* d : {"session-a", "session-keep", "session-ro", "session-z"}) {
      std::string p = cache + "/" + d;
      if (::mkdir(p.c_str(), 0755) != 0 || ::mkdir((p + "/sub").c_str(), 0755) != 0) ::_exit(4);
      WriteAll(p + "/sub/file", "x");
    }
    ::chmod((cache + "/session-ro/sub").c_str(), 0555);
    std::string msg = Sweep(kBg, cache + "/session-keep").Message();
    [[maybe_unused]] ssize_t n = ::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  // Reads until end of file, which arrives only because the parent has closed its own write end;
  // otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(msg, "remove " + cache + "/session-ro/sub/file: permission denied");
  // session-a and session-z lie on either side of session-ro by name, and both are gone: one
  // failure does not end the sweep.
  EXPECT_EQ(Entries(cache), (std::vector<std::string>{"session-keep", "session-ro"}));
}

TEST(RemoveTree, MissingPathAndLinks) {
  TempDir tmp;
  EXPECT_FALSE(RemoveTree(kBg, tmp / "missing"));
  WriteAll(tmp / "target/file", "x");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  EXPECT_FALSE(RemoveTree(kBg, tmp / "link"));
  // symlink_status examines the link itself, where a plain exists would look at its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_TRUE(fs::exists(tmp / "target/file"));
  EXPECT_FALSE(RemoveTree(kBg, tmp / "target"));
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

}  // namespace
}  // namespace pellmora::gamecopy
