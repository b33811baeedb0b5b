/*
 * Checks the configuration helpers against real files: strict and bounded JSON reading, file
 * creation that refuses to replace, and the order in which default configuration paths are tried.
 * Every test gets a temporary folder of its own from the shared fixture, which deletes it
 * afterwards. The path test builds a small folder tree there and changes the working folder of the
 * whole process while it runs.
 */
#include "cmd/pellmora/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace pellmora::cmd {
namespace {

struct Record {
  std::string name;
  int port = 0;
  std::vector<std::string> hosts;
  // The strict decoder refuses keys absent from this list, which the row with the misspelled
  // "prot" relies on.
  static auto JsonFields() {
    return std::make_tuple(base::JsonField("name", &Record::name),
                           base::JsonField("port", &Record::port),
                           base::JsonField("hosts", &Record::hosts));
  }
};

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellmora-cfg-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array and names the real
    // folder only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& data) const {
    // The temporary stream closes at the end of the statement, so the data can be read back right
    // after Put returns; an existing file is overwritten.
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  std::string dir_;
};

using ReadJSONTest = ScratchDir;

TEST_F(ReadJSONTest, FirstValueStrictAndBounded) {
  // A valid document of exactly n bytes: padding inside a string member.
  auto sized = [](size_t n) {
    const std::string head = "{\"name\":\"", tail = "\"}";
    // head takes 9 bytes and tail 2, so n = 65536 gives 65525 padding characters.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string label;
    std::string content;
    std::string error;  // empty: success
  };
  // In the last row the cut at 65536 bytes drops just the closing brace, hence the error about
  // truncated input.
  const Case cases[] = {
      {"plain", "{\"name\":\"relay\",\"port\":40002,\"hosts\":[\"a\"]}", ""},
      {"trailing text is not examined", "{\"name\":\"relay\"} and then {garbage", ""},
      {"second value ignored", "{\"name\":\"relay\"}\n{\"bogus\":1}", ""},
      {"undeclared key", "{\"name\":\"relay\",\"prot\":1}", "json: unknown field \"prot\""},
      {"wrong type", "{\"port\":\"40002\"}",
       "json: cannot unmarshal string into field port of type int"},
      {"empty file", "", "unexpected end of JSON input"},
      {"exactly the limit", sized(kMaxConfigBytes), ""},
      {"one byte over the limit", sized(kMaxConfigBytes + 1), "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Put("c.json", c.content);
    Record r;
    base::Error err = ReadJSON(Path("c.json"), &r);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.label << ": " << err.Message();
      // The row at the size limit holds a long run of x instead of "relay", so its length is
      // checked in place of its value.
      EXPECT_TRUE(r.name == "relay" || r.name.size() > 100) << c.label;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.label;
    }
  }
  Record r;
  base::Error missing = ReadJSON(Path("none.json"), &r);
  EXPECT_TRUE(base::IsNotExist(missing));
  EXPECT_EQ(missing.Message(), "open " + Path("none.json") + ": no such file or directory");
}

using WriteNewTest = ScratchDir;

TEST_F(WriteNewTest, CreatesOnceAndNeverReplaces) {
  ASSERT_FALSE(WriteNew(Path("relay-secret"), "abc\n", 0600));
  base::Error again = WriteNew(Path("relay-secret"), "other\n", 0600);
  EXPECT_EQ(again.Message(), "open " + Path("relay-secret") + ": file exists");
  std::ifstream in(Path("relay-secret"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path("relay-secret").c_str(), &st), 0);
  // Looks at the group and other bits alone, because the file-creation mask may clear owner bits
  // as well.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

using DefaultClientConfigTest = ScratchDir;

TEST_F(DefaultClientConfigTest, FirstExistingCandidateWins) {
  // Layout: <dir>/app/bin/pellmora is the executable, <dir>/work the working folder.
  for (const char* d : {"app", "app/bin", "work", "conf"})
    ASSERT_EQ(::mkdir(Path(d).c_str(), 0700), 0);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(Path("work").c_str()), 0);
  const std::string user = Path("conf/client.json");
  const std::string exe = Path("app/bin/pellmora");

  // Files are added from the lowest priority to the highest, so each new one has to win over those
  // already there.
  EXPECT_EQ(DefaultClientConfigFrom(user, exe), user);  // nothing exists: the per-user path
  Put("client.local.json", "{}");                       // the executable's grandparent
  EXPECT_EQ(DefaultClientConfigFrom(user, exe), Path("client.local.json"));
  EXPECT_EQ(DefaultClientConfigFrom(user, ""), user);  // executable unknown
  Put("app/client.local.json", "{}");
  EXPECT_EQ(DefaultClientConfigFrom(user, exe), Path("app/client.local.json"));
  Put("app/bin/client.local.json", "{}");
  EXPECT_EQ(DefaultClientConfigFrom(user, exe), Path("app/bin/client.local.json"));
  Put("work/client.local.json", "{}");
  EXPECT_EQ(DefaultClientConfigFrom(user, exe), "client.local.json");
  Put("conf/client.json", "{}");
  EXPECT_EQ(DefaultClientConfigFrom(user, exe), user);
  // Without a user folder the per-user candidate is the local name itself, tried only once.
  EXPECT_EQ(DefaultClientConfigFrom("client.local.json", exe), "client.local.json");
  // The working folder is still "work", so this removes its local file and the search moves on to
  // the executable's folder. conf/client.json still exists but is no candidate in this call.
  ASSERT_EQ(::unlink("client.local.json"), 0);
  EXPECT_EQ(DefaultClientConfigFrom("client.local.json", exe), Path("app/bin/client.local.json"));

  // Leaves the folder before the fixture deletes it, so later tests do not run in a removed
  // directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
}

}  // namespace
}  // namespace pellmora::cmd
