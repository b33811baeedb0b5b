/*
 * Runs Copier on small real trees: a full copy with links and modes, a source that grows while
 * being copied, a target that already exists, and a cancellation. The before_chunk hook makes the
 * two mid-copy events happen at a fixed moment instead of by timing.
 */
#include "internal/client/gamecopy/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/test_util.h"

namespace pellmora::gamecopy {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

const base::Context kBg = base::Context::Background();

// Both paths are built on the resolved temporary folder, because CopyTree needs a resolved root to
// judge whether a link stays inside it.
struct Tree {
  TempDir tmp;
  std::string root, staging;
  Tree() {
    root = *ResolvePath(tmp.path()) + "/root";
    staging = *ResolvePath(tmp.path()) + "/staging";
    fs::create_directories(root);
    fs::create_directories(staging);
  }
};

TEST(Copier, CopiesFilesFoldersAndInternalLinks) {
  Tree t;
  // Three bytes more than 3 MiB, so a plain buffered copy would need several rounds and a short
  // last one.
  WriteAll(t.root + "/a/b/file.bin", std::string(3 << 20, 'z') + "end");
  WriteAll(t.root + "/top", "top");
  WriteAll(t.root + "/skip/me", "x");
  // The setuid bit is there to be dropped.
  ASSERT_EQ(::chmod((t.root + "/top").c_str(), 04755), 0);
  fs::create_symlink("../top", t.root + "/a/up");
  fs::create_symlink(t.root + "/a/b", t.root + "/abs");  // absolute, but inside the root
  // Read-only once filled: only root could still add to it.
  ASSERT_EQ(::chmod((t.root + "/a").c_str(), 0555), 0);

  Copier c(kBg, nullptr, {t.root + "/skip"});
  ASSERT_FALSE(c.CopyTree(t.root, t.staging));
  // Only file.bin and top count; folders, links and the left-out file do not.
  EXPECT_EQ(c.copied(), 2);
  EXPECT_EQ(ReadAll(t.staging + "/a/b/file.bin"), ReadAll(t.root + "/a/b/file.bin"));
  EXPECT_FALSE(fs::exists(t.staging + "/skip"));
  struct stat st;
  ASSERT_EQ(::stat((t.staging + "/top").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // permission bits only, owner may write
  ASSERT_EQ(::stat((t.staging + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // folders are the copy's own
  EXPECT_EQ(fs::read_symlink(t.staging + "/a/up"), "../top");
  // The absolute link comes back relative to its own folder, so it leads into the copy and not to
  // the original.
  EXPECT_EQ(fs::read_symlink(t.staging + "/abs"), "a/b");
  ::chmod((t.root + "/a").c_str(), 0755);
}

TEST(Copier, FileGrowingDuringItsCopyFails) {
  Tree t;
  WriteAll(t.root + "/growing", std::string(1 << 20, 'g'));
  Copier c(kBg, nullptr, {});
  // The hook runs after CopyFile took the first status, so the four added bytes make the second
  // one differ, whichever way the content is copied.
  c.before_chunk = [&](const std::string& source) {
    int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  };
  EXPECT_EQ(c.CopyTree(t.root, t.staging).Message(),
            "source game file changed during copy; let Steam finish updating and retry");
}

TEST(Copier, ExistingTargetIsNeverOverwritten) {
  Tree t;
  WriteAll(t.root + "/f", "new");
  WriteAll(t.staging + "/f", "old");
  Copier c(kBg, nullptr, {});
  EXPECT_EQ(c.CopyTree(t.root, t.staging).Message(), "open " + t.staging + "/f: file exists");
  EXPECT_EQ(ReadAll(t.staging + "/f"), "old");
}

TEST(Copier, CancelledMidFileReturnsTheContextsError) {
  Tree t;
  WriteAll(t.root + "/big", std::string(1 << 20, 'b'));
  auto [ctx, cancel] = base::WithCancel(kBg);
  Copier c(ctx, nullptr, {});
  // The context is checked right after the hook, so the copy stops before the clone is tried.
  c.before_chunk = [&, cancel = cancel](const std::string&) { cancel(); };
  // Compares the error itself, not its text, so it must arrive without being joined to others.
  EXPECT_EQ(c.CopyTree(t.root, t.staging), base::ErrCanceled);
}

}  // namespace
}  // namespace pellmora::gamecopy
