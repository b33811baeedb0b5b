#include "internal/base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pellmora::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellmora-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in the folder, so tests can see leftover temporary files.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, ReadFileUpToStopsAtTheLimit) {
  Put(Path("f"), "0123456789");
  const std::pair<size_t, std::string> cases[] = {
      {0, ""}, {4, "0123"}, {10, "0123456789"}, {100, "0123456789"}};
  for (const auto& [limit, want] : cases) {
    auto got = ReadFileUpTo(Path("f"), limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  auto missing = ReadFileUpTo(Path("none"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + Path("none") + ": no such file or directory");
}

// What no caller may read: the open never waits for a FIFO's writer, devices and folders are
// refused, and a file over the bound costs one byte past it.
TEST_F(FilesTest, ReadsOnlyRegularFilesWithinTheBound) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero-link").c_str()), 0);
  Put(Path("big"), std::string(2 << 20, 'x'));
  Put(Path("exact"), std::string(1 << 20, 'y'));
  ASSERT_EQ(::symlink("exact", Path("exact-link").c_str()), 0);
  struct Case {
    std::string name;
    size_t limit;
    std::string error;          // for both readers; empty: read whole
    std::string limited_error;  // ReadFileLimited only
  };
  const Case cases[] = {
      {"fifo", 1 << 20, "read " + Path("fifo") + ": not a regular file", ""},
      {"zero-link", 1 << 20, "read " + Path("zero-link") + ": not a regular file", ""},
      {"folder", 1 << 20, "read " + Path("folder") + ": is a directory", ""},
      {"big", 1 << 20, "", "read " + Path("big") + ": larger than the 1 MiB limit"},
      {"big", 65536, "", "read " + Path("big") + ": larger than the 64 KiB limit"},
      {"big", 100, "", "read " + Path("big") + ": larger than the 100 bytes limit"},
      {"exact-link", 1 << 20, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    auto up_to = ReadFileUpTo(Path(c.name), c.limit);
    auto limited = ReadFileLimited(Path(c.name), c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(up_to.ok());
      ASSERT_FALSE(limited.ok());
      EXPECT_EQ(up_to.error().Message(), c.error);
      EXPECT_EQ(limited.error().Message(), c.error);
      EXPECT_NE(As<PathError>(limited.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(up_to.ok()) << up_to.error().Message();
    EXPECT_EQ(up_to->size(), std::min<size_t>(c.limit, std::filesystem::file_size(Path(c.name))));
    if (c.limited_error.empty()) {
      ASSERT_TRUE(limited.ok()) << limited.error().Message();
      EXPECT_EQ(*limited, *up_to);
    } else {
      ASSERT_FALSE(limited.ok());
      EXPECT_EQ(limited.error().Message(), c.limited_error);
    }
  }
}

TEST_F(FilesTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  const mode_t old_mask = ::umask(077);
  ASSERT_FALSE(WriteFileAtomic(Path("c.json"), "first\n", 0644));
  EXPECT_EQ(Mode(Path("c.json")), 0644u);  // not filtered: public files stay readable
  ASSERT_FALSE(WriteFileAtomic(Path("c.json"), "second\n", 0600, {.sync = false}));
  ::umask(old_mask);
  EXPECT_EQ(Content(Path("c.json")), "second\n");
  EXPECT_EQ(Mode(Path("c.json")), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"c.json"});

  Error err = WriteFileAtomic(Path("no/such/dir/c.json"), "x", 0600);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  EXPECT_EQ(err.Message(), "open " + Path("no/such/dir/c.json") + ": no such file or directory");
  EXPECT_EQ(Names(), std::vector<std::string>{"c.json"});
}

// People keep dot-files in a repository and link them: the link stays, the file it leads to is
// replaced from a temporary in its own folder, however the link is written.
TEST_F(FilesTest, AtomicWriteThroughSymbolicLinksKeepsThem) {
  ASSERT_EQ(::mkdir(Path("repo").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("home").c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link name in home -> its text
    std::string target;                                      // the file written, under repo
  };
  const Case cases[] = {
      {"absolute", {{"a.json", Path("repo/a.json")}}, "a.json"},
      {"relative", {{"b.json", "../repo/b.json"}}, "b.json"},
      {"chain", {{"c.json", "c2.json"}, {"c2.json", "../repo/c.json"}}, "c.json"},
      {"dangling", {{"d.json", "../repo/d.json"}}, "d.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "dangling") Put(Path("repo/" + c.target), "old\n");
    for (const auto& [link, text] : c.links) {
      ASSERT_EQ(::symlink(text.c_str(), Path("home/" + link).c_str()), 0);
    }
    const std::string path = Path("home/" + c.links.front().first);
    ASSERT_FALSE(WriteFileAtomic(path, "new\n", 0600, {.sync = false, .temp_prefix = ".t-"}));
    for (const auto& [link, text] : c.links) {
      struct stat st {};
      ASSERT_EQ(::lstat(Path("home/" + link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(Content(path), "new\n");
    EXPECT_EQ(Content(Path("repo/" + c.target)), "new\n");
    EXPECT_EQ(Mode(Path("repo/" + c.target)), 0600u);
  }
  // Nothing is left beside the links or the files they lead to.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("repo")), {}), 4);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("home")), {}), 5);

  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  Error err = WriteFileAtomic(Path("loop"), "x", 0600);
  EXPECT_EQ(err.Message(), "open " + Path("loop") + ": too many levels of symbolic links");
}

TEST_F(FilesTest, AtomicWriteFailureKeepsTheOldFile) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0700), 0);  // a folder cannot be replaced by a file
  Error err = WriteFileAtomic(Path("target"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, ExclusiveCreateNeverReplaces) {
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(WriteFileExclusive(Path("key.pem"), "secret", 0666));
  EXPECT_EQ(Mode(Path("key.pem")), 0644u);  // filtered by the creation mask
  ASSERT_FALSE(WriteFileExclusive(Path("k2"), "", 0600));
  ::umask(old_mask);
  EXPECT_EQ(Mode(Path("k2")), 0600u);
  EXPECT_EQ(Content(Path("k2")), "");

  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  for (const char* name : {"key.pem", "dangling"}) {
    Error err = WriteFileExclusive(Path(name), "other", 0600);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(IsExist(err)) << err.Message();
    EXPECT_EQ(err.Message(), "open " + Path(name) + ": file exists");
  }
  EXPECT_EQ(Content(Path("key.pem")), "secret");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "k2", "key.pem"}));
  // Failures name the caller's path, not the temporary one.
  Error missing = WriteFileExclusive(Path("none/x"), "x", 0600);
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing.Message(), "open " + Path("none/x") + ": no such file or directory");
}

TEST_F(FilesTest, ExclusiveCreateLeavesNoPartialFileWhenWritingFails) {
  // A file size limit makes the write fail part way; run it in a child so the limit stays there.
  // The child is a fresh run of this program: other tests may have left threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = Path("big");
  auto child = [&path] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Error err = WriteFileExclusive(path, std::string(100000, 'x'), 0600);
    std::_Exit(err && ::access(path.c_str(), F_OK) != 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(Names().empty());
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithMode) {
  const std::string deep = Path("a/b/c/");
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0700u);
  EXPECT_FALSE(MkdirAll(deep, 0700));  // existing folder accepted
  Put(Path("file"), "x");
  Error err = MkdirAll(Path("file"), 0700);
  EXPECT_EQ(err.Message(), "mkdir " + Path("file") + ": not a directory");
  EXPECT_TRUE(MkdirAll(Path("file/sub"), 0700));
}

}  // namespace
}  // namespace pellmora::base
