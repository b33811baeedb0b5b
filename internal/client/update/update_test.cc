/*
 * Exercises the update client from request to start-up. Check is run against a local fake service
 * whose status and body are set before a request, and what the service recorded shows what was
 * sent. The rules for answers, versions and package entries run on tables, without a network. The
 * start-up helpers are tried on real child processes, environment variables and temporary
 * directories. Environment variables belong to the whole process, so the tests that change them
 * rely on running one after another.
 */
#include "internal/client/update/update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fakeaccount/testcert.h"
#include "testing/fakeupdate/fakeupdate.h"

namespace pellmora::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Long enough and in the right alphabet to pass the hash check, so cases that reuse it can fail
// only for another field.
const std::string kHash(64, 'a');

// Builds a minimal service answer. The unknown key is in every body made here, so each success
// also shows that unknown keys are tolerated. extra must begin with its own comma, because it is
// pasted straight before the closing brace.
std::string Answer(const std::string& version, const std::string& extra = "") {
  return R"({"version":")" + version + R"(","unknown_key":[1,2])" + extra + "}";
}

TEST(CheckTest, AgainstService) {
  auto fake = testing::FakeUpdate::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  auto& svc = **fake;
  const std::string base = svc.BaseURL();
  auto ctx = base::Context::Background();

  struct Case {
    std::string name;
    std::string base_url;
    int status = 200;
    std::string body;
    std::string want_err;  // empty: success
  };
  std::string at_limit = Answer("0.9.0");
  // Pads with spaces just after the opening brace, where JSON allows white space, to make the body
  // exactly 65536 bytes. The next size up appends one more space, which is still valid JSON, so
  // only the length can make it fail.
  at_limit.insert(1, std::string(65536 - at_limit.size(), ' '));
  const std::vector<Case> cases = {
      {"trailing slashes and spaces", "  " + base + "//  ", 200, Answer("v0.9.0"), ""},
      {"exactly 65536 bytes", base, 200, at_limit, ""},
      {"65537 bytes", base, 200, at_limit + " ", "update check: response too large"},
      {"not found", base, 404, "{}", "update check: HTTP 404"},
      {"bad JSON", base, 200, "{\"version\":", "update check: unexpected end of JSON input"},
      {"wrong type", base, 200, R"({"version":5})", "update check: "},
      {"bad version", base, 200, Answer("0.9"), "update check: invalid version"},
      {"http download allowed for an http service", base, 200,
       Answer("0.9.0", R"(,"download":{"url":"http://127.0.0.1/p.zip","sha256":")" + kHash +
                           R"(","size":10,"entry":"app/client"})"),
       ""},
      {"bad download", base, 200,
       Answer("0.9.0",
              R"(,"download":{"url":"https://h/p.zip","sha256":"ab","size":10,"entry":"c"})"),
       "update check: invalid download hash"},
      {"no host", "http://", 200, "", "invalid update base URL"},
      {"ftp", "ftp://127.0.0.1/", 200, "", "invalid update base URL"},
      {"not a URL", "127.0.0.1:80", 200, "", "invalid update base URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.SetAnswer(c.status, c.body);
    // Counted before the call, so each case can tell exactly one new request from none, whatever
    // earlier cases sent.
    size_t before = svc.Queries().size();
    auto info = Check(ctx, c.base_url, "0.8.1", "darwin", "amd64");
    if (c.want_err.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().Message();
      // Compares only the last five characters, so "v0.9.0" and "0.9.0" both match. Every
      // successful case has a version at least that long, which the subtraction needs.
      EXPECT_EQ(info->version.substr(info->version.size() - 5), "0.9.0");
    } else {
      ASSERT_FALSE(info.ok());
      // Only the beginning has to match: the "wrong type" case names just the prefix and leaves
      // the JSON reader's wording open.
      EXPECT_EQ(info.error().Message().substr(0, c.want_err.size()), c.want_err);
    }
    // A bad base URL is refused before any request, and its message has no "update check:" prefix.
    if (c.want_err == "invalid update base URL") {
      EXPECT_EQ(svc.Queries().size(), before);  // nothing sent
    } else {
      // Must stop the test on a mismatch, because back() on an empty list is undefined.
      ASSERT_EQ(svc.Queries().size(), before + 1);
      EXPECT_EQ(svc.Queries().back(), "arch=amd64&os=darwin&version=0.8.1");
      EXPECT_EQ(svc.LastAccept(), "application/json");
    }
  }

  // Notes with invalid UTF-8 are dropped, the answer kept.
  svc.SetAnswer(200, Answer("1.0.0", ",\"notes\":\"bad \xff byte\""));
  // The lone 0xFF byte can never occur in UTF-8. The version in the same answer is good, so the
  // call must succeed with only the notes emptied.
  auto info = Check(ctx, base, "0.8.1", "darwin", "amd64");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->notes, "");

  // Query values are encoded.
  svc.SetAnswer(200, Answer("1.0.0"));
  // An unencoded "&" would end the version early and start a parameter named "x". In the expected
  // query a space becomes "+", "&" becomes "%26" and "/" becomes "%2F".
  ASSERT_TRUE(Check(ctx, base, "0.8.1 beta&x", "dar win", "a/b").ok());
  EXPECT_EQ(svc.Queries().back(), "arch=a%2Fb&os=dar+win&version=0.8.1+beta%26x");

  // A transport failure comes back unchanged, without the check's prefix.
  svc.Close();
  // base still holds the address of the service just closed, so the request fails before any HTTP
  // answer exists.
  auto down = Check(ctx, base, "0.8.1", "darwin", "amd64");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message().find("update check:"), std::string::npos);
}

// Over HTTPS the check speaks HTTP/2 with a service that offers it and HTTP/1.1 with one that
// offers no protocol by ALPN. The service's certificate is trusted through SSL_CERT_FILE, as the
// client reads the default trust store.
TEST(CheckTest, NegotiatesHttp2AndFallsBackToHttp11) {
  const auto cert = testing::MakeCert();
  char dir[] = "/tmp/pellmora-update-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The certificate the service presents is also written as the trust file, so it serves as its
  // own trust anchor.
  const std::string ca = std::string(dir) + "/ca.pem";
  testing::WriteFile(ca, cert.cert_pem);
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because the setenv below may invalidate the pointer from getenv. Afterwards old is only
  // tested for null, never read through.
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "service with HTTP/2" : "service without ALPN");
    testing::FakeUpdateOptions opts;
    opts.tls = *https::ParseKeyPair(cert.cert_pem, cert.key_pem);
    opts.http2 = http2;
    // Each pass starts its own service, so the protocol recorded below belongs to this pass's
    // single request.
    auto fake = testing::FakeUpdate::Start(std::move(opts));
    ASSERT_TRUE(fake.ok()) << fake.error().Message();
    (*fake)->SetAnswer(200, Answer("0.9.0"));
    auto info = Check(base::Context::Background(), (*fake)->BaseURL(), "0.8.1", "darwin", "amd64");
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->version, "0.9.0");
    EXPECT_EQ((*fake)->LastProto(), http2 ? "HTTP/2.0" : "HTTP/1.1");
  }
  // The null test keeps "unset" apart from "set but empty", which saved alone could not tell: both
  // give an empty string.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  fs::remove_all(dir);
}

// Each case takes an Info that passes for https, edits it, and compares the error and, where
// given, the cleaned fields. Starting from a valid answer ties the outcome to the edit.
TEST(ValidateTest, Fields) {
  struct Case {
    std::string name;
    std::function<void(Info*)> edit;
    std::string scheme = "https";
    std::string want_err;
    std::function<void(const Info&)> check;
  };
  // One character over the limit. The cut keeps 2000 characters and adds an ellipsis, so the
  // expected text again has 2001 characters, with "…" where "x" stood.
  const std::string notes2001 = std::string(2000, 'n') + "x";
  const std::vector<Case> cases = {
      {"bad min_version cleared", [](Info* i) { i->min_version = "1.0"; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.min_version, ""); }},
      {"good min_version kept", [](Info* i) { i->min_version = "v0.8.0"; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.min_version, "v0.8.0"); }},
      {"notes trimmed", [](Info* i) { i->notes = "\u3000 hello \n"; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.notes, "hello"); }},
      {"2001 characters cut", [&](Info* i) { i->notes = notes2001; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.notes, std::string(2000, 'n') + "…"); }},
      {"2000 multi-byte characters kept",
       [](Info* i) {
         i->notes.clear();
         // This character takes three bytes in UTF-8, so 2000 of them make 6000 bytes. Keeping
         // them all shows that the limit counts characters, not bytes.
         for (int k = 0; k < 2000; ++k) i->notes += "更";
       },
       "https", "", [](const Info& i) { EXPECT_EQ(i.notes.size(), 6000u); }},
      {"invalid UTF-8 notes cleared", [](Info* i) { i->notes = "ok \xc3"; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.notes, ""); }},
      {"http page cleared", [](Info* i) { i->page = "http://example.com/d"; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.page, ""); }},
      {"page with a quote cleared", [](Info* i) { i->page = "https://example.com/\"x"; }, "https",
       "", [](const Info& i) { EXPECT_EQ(i.page, ""); }},
      {"https page kept", [](Info* i) { i->page = "https://example.com/download"; }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.page, "https://example.com/download"); }},
      {"no package skips download checks",
       [](Info* i) {
         // Clearing the URL means no package is offered, so the negative size set next must not
         // cause an error.
         i->download = {};
         i->download.size = -5;
       },
       "https", "", nullptr},
      {"http download refused for an https service",
       [](Info* i) { i->download.url = "http://example.com/p.zip"; }, "https",
       "invalid download URL", nullptr},
      {"http download accepted for an http service",
       [](Info* i) { i->download.url = "http://example.com/p.zip"; }, "http", "", nullptr},
      {"download without host", [](Info* i) { i->download.url = "https:///p.zip"; }, "https",
       "invalid download URL", nullptr},
      {"upper-case hash stored lower-case",
       [](Info* i) { i->download.sha256 = std::string(64, 'A'); }, "https", "",
       [](const Info& i) { EXPECT_EQ(i.download.sha256, std::string(64, 'a')); }},
      {"62 hex characters", [](Info* i) { i->download.sha256 = std::string(62, 'a'); }, "https",
       "invalid download hash", nullptr},
      {"non-hex hash", [](Info* i) { i->download.sha256 = std::string(63, 'a') + "g"; }, "https",
       "invalid download hash", nullptr},
      {"size 0", [](Info* i) { i->download.size = 0; }, "https", "invalid download size", nullptr},
      {"size 512 MiB", [](Info* i) { i->download.size = 536870912; }, "https", "", nullptr},
      {"size 512 MiB + 1", [](Info* i) { i->download.size = 536870913; }, "https",
       "invalid download size", nullptr},
      {"bad entry", [](Info* i) { i->download.entry = "../client"; }, "https",
       "invalid download entry", nullptr},
      {"bad version", [](Info* i) { i->version = "0.08.1"; }, "https", "invalid version", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info info;
    info.version = "0.9.0";
    // Filled by position, so the values must follow the field order of Download: url, sha256,
    // size, entry.
    info.download = {"https://example.com/p.zip", kHash, 1024, "Pellmora.app/client"};
    c.edit(&info);
    base::Error err = Validate(&info, c.scheme);
    // An error that reports success has an empty message, so one comparison covers both passing
    // and failing cases.
    EXPECT_EQ(err.Message(), c.want_err);
    // Runs after Validate because the cleaning happens in place on info.
    if (c.check) c.check(info);
  }
}

TEST(VersionTest, ParseAndCompare) {
  for (std::string ok : {"0.8.2", "v0.8.2", " 0.8.2 ", "10.0.0", "0.0.0"}) {
    EXPECT_TRUE(ParseVersion(ok).has_value()) << ok;
  }
  // Near misses of the accepted form: a zero is fine alone but not before another digit, one
  // lower-case "v" is allowed but not two, and the twenty-digit number does not fit in int64_t.
  for (std::string bad : {"0.08.1", "0.8", "0.8.1.0", "+1.0.0", "1.-1.0", "", "V1.0.0", "vv1.0.0",
                          "1..0", "1.0.0-beta", "99999999999999999999.0.0", "1.0.0 x"}) {
    EXPECT_FALSE(ParseVersion(bad).has_value()) << bad;
  }
  struct Cmp {
    std::string a, b;
    bool newer;
  };
  // Parts compare as numbers, so 0.10.0 is newer than 0.9.9 although it sorts lower as text. If
  // either side does not parse the answer is false, whichever side it is.
  for (const Cmp& c : std::vector<Cmp>{{"0.10.0", "0.9.9", true},
                                       {"0.8.1", "0.8.1", false},
                                       {"0.9.9", "0.10.0", false},
                                       {"1.0.0", "0.99.99", true},
                                       {"0.8.2", "v0.8.1", true},
                                       {"0.8.2", "bad", false},
                                       {"bad", "0.8.1", false}}) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
  // An empty minimum requires nothing, and a minimum equal to the current version does not force
  // an update either; only a newer one does.
  Info info;
  EXPECT_FALSE(Required(info, "0.8.1"));
  info.min_version = "0.8.2";
  EXPECT_TRUE(Required(info, "0.8.1"));
  info.min_version = "0.8.1";
  EXPECT_FALSE(Required(info, "0.8.1"));
}

TEST(CleanEntryTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // In the second row the spaces are trimmed, "./" and the doubled slash vanish, and "x/.."
  // cancels out, leaving "app/client". "a/.." cancels to nothing and "a/../../b" climbs above the
  // package root, so both are refused.
  for (const Case& c : std::vector<Case>{{"app/client", "app/client"},
                                         {" ./app//x/../client ", "app/client"},
                                         {"../client", std::nullopt},
                                         {"/client", std::nullopt},
                                         {".", std::nullopt},
                                         {"a/..", std::nullopt},
                                         {"a\\b", std::nullopt},
                                         {"", std::nullopt},
                                         {"  ", std::nullopt},
                                         {"a/../../b", std::nullopt}}) {
    EXPECT_EQ(CleanEntry(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(ApplyTest, UnsupportedOnThisBuild) {
  EXPECT_FALSE(CanApply());
  Info info;
  info.version = "9.9.9";
  // Set by the progress callback, so it shows that Apply refuses without reporting any progress.
  bool called = false;
  EXPECT_TRUE(
      base::Is(Apply(
                   base::Context::Background(), [&](int64_t, int64_t) { called = true; }, info),
               ErrUpdateUnsupported));
  EXPECT_FALSE(called);
}

// A real child process that lives for the given time.
pid_t SpawnSleep(const char* seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the exit handlers or
    // flushing the stream buffers it copied from the test process.
    _exit(127);
  }
  // The caller has to reap this child with waitpid; until then its id stays in use even after it
  // has ended.
  return pid;
}

TEST(StartupTest, WaitForPredecessor) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  for (std::string value :
       std::vector<std::string>{std::to_string(getpid()), "0", "abc", "", "-5", " 12x"}) {
    auto start = now();
    EXPECT_TRUE(WaitForPredecessor(value, std::chrono::seconds(20))) << value;
    // The bound lies below the 100 ms probe interval, so even a single wait between probes would
    // fail it.
    EXPECT_LT(now() - start, milliseconds(90)) << value;  // no probe interval waited
  }

  // A live process: probed every 100 ms until the limit.
  pid_t live = SpawnSleep("30");
  int probes = 0;
  auto start = now();
  // The white space around the id must be accepted. The limit of 350 ms holds three full
  // intervals, so about four probes are expected on an idle machine.
  EXPECT_FALSE(
      WaitForPredecessor(" " + std::to_string(live) + "\n", milliseconds(350), [&](int pid) {
        ++probes;
        return ProcessAlive(pid);
      }));
  EXPECT_GE(now() - start, milliseconds(350));
  EXPECT_GE(probes, 2);  // fewer when the machine is slow, never a busy loop
  EXPECT_LE(probes, 6);
  kill(live, SIGKILL);
  // Reaping must come before the check below: a killed child that nobody has waited for is still a
  // process with that id.
  waitpid(live, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(live));

  // A process that ends while waited for.
  pid_t brief = SpawnSleep("0.3");
  // Reaps the child as soon as it ends. Without this thread it would remain a zombie, its id would
  // stay in use, and the wait would run to its limit and return false.
  std::thread reaper([brief] { waitpid(brief, nullptr, 0); });
  EXPECT_TRUE(WaitForPredecessor(std::to_string(brief), std::chrono::seconds(10)));
  reaper.join();

  // A stop asked while waiting ends the wait at the next probe, the process still alive.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The probe below always answers "alive" and ignores the id, so false can come only from the
  // cancelled context or the 20 s limit. The 5 s bound rules out the limit, and exactly two probes
  // show that none follows the cancellation.
  int asked = 0;
  start = now();
  EXPECT_FALSE(WaitForPredecessor(
      "1", std::chrono::seconds(20),
      [&, cancel = cancel](int) {
        if (++asked == 2) cancel();
        return true;
      },
      ctx));
  EXPECT_EQ(asked, 2);
  EXPECT_LT(now() - start, std::chrono::seconds(5));

  // Process 1 exists but may belong to another user: still alive.
  EXPECT_TRUE(ProcessAlive(1));
}

TEST(StartupTest, WaitFromEnvironmentRemovesTheVariable) {
  unsetenv(kWaitEnv);
  EXPECT_TRUE(WaitFromEnvironment());
  // Naming this very process counts as no predecessor, so the call returns at once and the removal
  // can be tested without a second process.
  setenv(kWaitEnv, std::to_string(getpid()).c_str(), 1);
  EXPECT_TRUE(WaitFromEnvironment());
  EXPECT_EQ(std::getenv(kWaitEnv), nullptr);
}

fs::path TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place. The caller removes the
  // directory.
  char tmpl[] = "/tmp/pellmora-update-test-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// Polls up to 100 times at 50 ms, about 5 s in all. If the file never appears the result is empty.
// It is read as soon as it exists, so the writer must make it appear complete.
std::string WaitForFile(const fs::path& p) {
  for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(milliseconds(50));
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(StartupTest, RelaunchSetsTheWaitVariable) {
  fs::path dir = TempDir();
  fs::path out = dir / "env.txt";
  // Two spellings of the variable are set, to show that the child gets neither value but one fresh
  // entry.
  setenv("pellmora_update_wait", "111", 1);
  setenv(kWaitEnv, "222", 1);
  // The child's output goes to the null device, so the script reports through a file, written
  // under a temporary name and renamed when complete. After the script text, sh takes "first arg"
  // as $0 and "second" as $1; had the space split the first argument, "second" would be missing
  // from the line.
  base::Error err = Relaunch(
      "/bin/sh", {"-c",
                  "env > '" + out.string() + ".tmp' && echo \"$0 $1\" >> '" + out.string() +
                      ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'",
                  "first arg", "second"});
  // The child received its environment when it was started, so the variables can go now, before an
  // assertion can leave the test early.
  unsetenv("pellmora_update_wait");
  unsetenv(kWaitEnv);
  ASSERT_FALSE(err) << err.Message();
  std::string env = WaitForFile(out);
  std::string want = std::string(kWaitEnv) + "=" + std::to_string(getpid()) + "\n";
  EXPECT_NE(env.find(want), std::string::npos) << env;
  EXPECT_EQ(env.find("pellmora_update_wait"), std::string::npos);
  EXPECT_EQ(env.find("=222"), std::string::npos);
  EXPECT_NE(env.find("first arg second\n"), std::string::npos);

  // A program that does not exist must be reported as an error, even though Relaunch does not wait
  // for the processes it starts.
  err = Relaunch((dir / "missing").string(), {});
  EXPECT_TRUE(err);
  fs::remove_all(dir);
}

TEST(StartupTest, CleanupRemovesOnlyLeftovers) {
  fs::path dir = TempDir();
  const std::string exe = (dir / "pellmora").string();
  // ".pellmora-update-.zip" has nothing between the dash and the suffix and must still go. The
  // near misses, one without the leading dot and one ending in ".part", must stay, as must the
  // executable itself.
  for (std::string name : {"pellmora", "pellmora.old", "pellmora.new", ".pellmora-update-1.zip",
                           ".pellmora-update-.zip", "other.zip", "pellmora-update-1.zip",
                           ".pellmora-update-1.zip.part"}) {
    std::ofstream(dir / name) << "x";
  }
  Cleanup(exe);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing; the dot
  // sorts ahead of the letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".pellmora-update-1.zip.part", "other.zip", "pellmora",
                                            "pellmora-update-1.zip"}));
  Cleanup((dir / "absent" / "pellmora").string());  // nothing there: no failure
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pellmora::update
