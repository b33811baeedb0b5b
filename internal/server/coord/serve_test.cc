// The built coordinator program against real clients on loopback: curl over HTTP/2 and HTTP/1.1,
// h2load's concurrent streams, the pinned client, and floods of silent connections.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/https/client.h"
#include "internal/server/coord/config.h"
#include "internal/shared/fleet/http.h"
#include "testing/fakeaccount/testcert.h"
#include "testing/fleetdemo/fleet.h"

namespace pellmora::coord {
namespace {

using namespace std::chrono_literals;

std::string PellmoraPath() {
  const char* bin = std::getenv("PELLMORA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/cmd/pellmora/pellmora";
}

bool Installed(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string ReadAll(const std::string& path) {
  auto text = base::ReadFileUpTo(path, 16 << 20);
  return text.ok() ? *text : "";
}

// A provisioned and running coordinator with one dev user; removed with its folder at the end.
struct RunningCoordinator {
  RunningCoordinator() {
    auto f = fleetdemo::Fleet::Provision(PellmoraPath());
    EXPECT_TRUE(f.ok()) << f.error().Message();
    if (!f.ok()) return;
    fleet = std::move(*f);
    Config cfg;
    EXPECT_FALSE(base::DecodeJson(ReadAll(Dir() + "/coordinator.json"), &cfg));
    admin_token = cfg.admin_token;
    base::Error err = fleet->StartCoordinator();
    EXPECT_FALSE(err) << err.Message();
    started = !err;
  }
  ~RunningCoordinator() {
    if (started) {
      EXPECT_FALSE(fleet->StopCoordinator());
    }
  }
  std::string Dir() const { return fleet->dir() + "/coordinator"; }
  std::string Url(const std::string& path) const { return fleet->coordinator_url() + path; }

  std::unique_ptr<fleetdemo::Fleet> fleet;
  std::string admin_token;
  bool started = false;
};

// Runs a program with its output in log (appended), waiting at most 60 s; returns its exit code.
int RunTool(const std::vector<std::string>& argv, const std::string& log) {
  auto pid = fleetdemo::Spawn(argv, log);
  EXPECT_TRUE(pid.ok()) << pid.error().Message();
  if (!pid.ok()) return -1;
  auto code = fleetdemo::Stop(*pid, 0, 60s);
  EXPECT_TRUE(code.ok()) << code.error().Message();
  return code.ok() ? *code : -1;
}

struct CurlCase {
  std::string name;
  std::string method;
  std::string path;
  std::string token;
  std::string body;
  bool huge_header = false;
  int status;
  std::string want_body;  // compared unless empty
};

struct CurlAnswer {
  std::string version;  // "2" or "1.1"
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The last header block curl wrote (after any interim 100 answer).
CurlAnswer ParseCurl(const std::string& head, std::string body) {
  CurlAnswer a;
  a.body = std::move(body);
  size_t block = head.rfind("HTTP/");
  while (block != std::string::npos && block > 0 && head[block - 1] != '\n') {
    block = head.rfind("HTTP/", block - 1);
  }
  if (block == std::string::npos) return a;
  size_t eol = head.find("\r\n", block);
  std::string status_line = head.substr(block, eol - block);
  size_t sp = status_line.find(' ');
  a.version = status_line.substr(5, sp - 5);
  a.status = std::atoi(status_line.c_str() + sp + 1);
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    a.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  return a;
}

CurlAnswer Curl(const RunningCoordinator& c, const CurlCase& k, const std::string& protocol,
                const std::string& work) {
  const std::string head = work + "/head", body = work + "/body", log = work + "/curl.log";
  for (const auto& f : {head, body, log}) unlink(f.c_str());
  // -q skips any curlrc; no proxy is ever used on loopback.
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-q", "-sS",    "--noproxy", "*",  "--cacert", c.Dir() + "/cert.pem",
      "--max-time",    "30", protocol, "-D",        head, "-o",       body};
  if (k.method == "HEAD") {
    argv.push_back("--head");
  } else {
    argv.insert(argv.end(), {"-X", k.method});
  }
  if (!k.token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + k.token});
  if (!k.body.empty() || k.method == "POST") {
    pellmora::testing::WriteFile(work + "/request", k.body);
    argv.insert(argv.end(),
                {"-H", "Content-Type: application/json", "--data-binary", "@" + work + "/request"});
  }
  if (k.huge_header) {
    // Over HTTP/1.1 the cap counts the header's bytes: ten fields of 7,000 bytes. curl's HTTP/2
    // library sends no header block past 64 KiB by its own estimate, so over HTTP/2 the list is
    // 2,000 short fields, which a header list counts at 32 bytes more each: 82,000 bytes.
    std::string fields;
    if (protocol == "--http2") {
      for (int i = 0; i < 2000; ++i) fields += "X-F" + std::to_string(10000 + i) + ": v\r\n";
    } else {
      for (int i = 0; i < 10; ++i) {
        fields += "X-Filler-" + std::to_string(i) + ": " + std::string(7000, 'a' + i) + "\r\n";
      }
    }
    pellmora::testing::WriteFile(work + "/fields", fields);
    argv.insert(argv.end(), {"-H", "@" + work + "/fields"});
  }
  argv.push_back(c.Url(k.path));
  int code = RunTool(argv, log);
  EXPECT_EQ(code, 0) << protocol << ": " << ReadAll(log);
  return ParseCurl(ReadAll(head), k.method == "HEAD" ? "" : ReadAll(body));
}

std::string TempDir() {
  char tmpl[] = "/tmp/pellmora-coord-serve-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// The same request over HTTP/2 and HTTP/1.1 gets the same status, fields and body: the router's
// own answers, problem documents, HEAD, the header-list cap and a body past the route's limit.
TEST(CoordServeTest, CurlGetsTheSameAnswersOverHttp2AndHttp11) {
  if (!Installed("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
  RunningCoordinator c;
  ASSERT_TRUE(c.started);
  const std::string work = TempDir();
  ASSERT_FALSE(work.empty());
  const std::string user = c.fleet->users()[0].token;
  const std::string admin = c.admin_token;
  const std::vector<CurlCase> cases = {
      {"health", "GET", "/healthz", "", "", false, 200, "ok\n"},
      {"status", "GET", "/v1/status", "", "", false, 200, "{\"nodes\":[]}\n"},
      {"status head", "HEAD", "/v1/status", "", "", false, 200, ""},
      {"wrong method", "POST", "/v1/me", "", "", false, 405, "Method Not Allowed\n"},
      {"unknown path", "GET", "/v1/nothing", "", "", false, 404, "404 page not found\n"},
      {"no token", "GET", "/v1/me", "", "", false, 401, ""},
      {"dev user", "GET", "/v1/me", user, "", false, 200, ""},
      {"wrong relay secret", "POST", "/v1/relay/heartbeat", "not-the-secret", "{}", false, 401, ""},
      {"admin rooms", "GET", "/v1/admin/rooms", admin, "", false, 200, ""},
      {"unknown node", "POST", "/v1/admin/rooms/close", admin, R"({"node":"x","room":"y"})", false,
       404, ""},
      {"body past the limit", "POST", "/v1/admin/rooms/close", admin,
       R"({"node":"x","room":"y","pad":")" + std::string(70000, 'p') + "\"}", false, 400, ""},
      {"header list past the cap", "GET", "/healthz", "", "", true, 431,
       "431 Request Header Fields Too Large"},
  };
  for (const CurlCase& k : cases) {
    SCOPED_TRACE(k.name);
    CurlAnswer h2 = Curl(c, k, "--http2", work);
    CurlAnswer h1 = Curl(c, k, "--http1.1", work);
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.status, k.status);
    EXPECT_EQ(h1.status, k.status);
    if (!k.want_body.empty()) {
      EXPECT_EQ(h2.body, k.want_body);
    }
    EXPECT_EQ(h2.body, h1.body);
    for (const char* name : {"content-type", "content-length", "cache-control", "allow",
                             "retry-after", "x-content-type-options"}) {
      EXPECT_EQ(h2.headers[name], h1.headers[name]) << name;
    }
    EXPECT_EQ(h2.headers.count("connection"), 0u);
  }
  // The fields that make each answer what it is.
  CurlAnswer problem = Curl(c, cases[5], "--http2", work);
  EXPECT_EQ(problem.headers["content-type"], "application/problem+json");
  EXPECT_NE(problem.body.find("\"code\":\"invalid_token\""), std::string::npos) << problem.body;
  CurlAnswer status = Curl(c, cases[1], "--http2", work);
  EXPECT_EQ(status.headers["cache-control"], "no-store");
  CurlAnswer head = Curl(c, cases[2], "--http2", work);
  EXPECT_EQ(head.headers["content-length"], "13");
  CurlAnswer allow = Curl(c, cases[3], "--http2", work);
  EXPECT_EQ(allow.headers["allow"], "GET, HEAD");
  std::filesystem::remove_all(work);
}

// One connection carrying 100 concurrent streams (the server's stream limit): every request
// answered.
TEST(CoordServeTest, H2loadHundredStreamsOnOneConnection) {
  if (!Installed("/usr/bin/h2load")) {
    GTEST_SKIP() << "h2load is not installed (nghttp2-client, scripts/install-deps)";
  }
  RunningCoordinator c;
  ASSERT_TRUE(c.started);
  const std::string log = c.fleet->dir() + "/h2load.log";
  int code = RunTool(
      {"/usr/bin/h2load", "-n", "2000", "-c", "1", "-m", "100", "-t", "1", c.Url("/v1/status")},
      log);
  const std::string out = ReadAll(log);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Application protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("2000 done, 2000 succeeded, 0 failed, 0 errored, 0 timeout"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("status codes: 2000 2xx"), std::string::npos) << out;
}

// The pinned client of relays and players speaks HTTP/2 with the coordinator.
TEST(CoordServeTest, PinnedClientNegotiatesHttp2) {
  RunningCoordinator c;
  ASSERT_TRUE(c.started);
  auto client = fleet::PinnedClient(c.fleet->coordinator_fingerprint(), 10s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  https::Request req;
  req.url = c.Url("/v1/status");
  auto res = (*client)->Do(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->proto, "HTTP/2.0");
  EXPECT_EQ(res->status, 200);
}

int OpenFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n - 2;
}

// Resident memory in KiB from /proc/<pid>/status.
long ResidentKiB(pid_t pid) {
  std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Adds an item to a colon-separated list in the environment until destroyed.
class EnvItem {
 public:
  EnvItem(const char* name, const std::string& item) : name_(name) {
    const char* old = std::getenv(name);
    if (old) saved_ = old;
    setenv(name, (saved_ && !saved_->empty() ? *saved_ + ":" + item : item).c_str(), 1);
  }
  ~EnvItem() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvItem(const EnvItem&) = delete;
  EnvItem& operator=(const EnvItem&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// 4,000 silent connections held for a second and closed, eight times over: the coordinator's
// resident memory after the last round stays within 6 MiB of that after the first, and it answers
// /healthz between rounds. A silent connection holds about 2 KiB; a kilobyte of each left behind
// would add about 4 MiB a round, 28 MiB by the last. The mark is the first round: free memory the
// allocator kept from earlier floods takes up such leftovers for a few rounds, so a later round as
// the mark let a leak pass. The coordinator's open descriptors tell when it has taken in and let go
// of every connection. The coordinator runs with one malloc arena and, under the address
// sanitizer, without its quarantine of freed memory and without its timed return of free pages to
// the system, so memory given back counts as given back and no round's figure dips: with an arena
// per thread, how much free memory each keeps after a flood's close changes from round to round by
// several MiB while the memory in use stays flat, and the timed return lowered single rounds by
// 5 MiB.
TEST(CoordServeTest, RepeatedConnectionFloodsReachAPlateau) {
  constexpr int kFlood = 4000;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < kFlood + 512) {
    GTEST_SKIP() << "the descriptor limit " << nofile.rlim_max << " is below " << kFlood + 512;
  }
  nofile.rlim_cur = nofile.rlim_max == RLIM_INFINITY ? kFlood * 2 : nofile.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
  std::unique_ptr<RunningCoordinator> c;
  {
    EnvItem asan("ASAN_OPTIONS", "quarantine_size_mb=0:allocator_release_to_os_interval_ms=-1");
    EnvItem arenas("GLIBC_TUNABLES", "glibc.malloc.arena_max=1");
    c = std::make_unique<RunningCoordinator>();
  }
  ASSERT_TRUE(c->started);
  const pid_t pid = c->fleet->coordinator_pid();
  auto client = fleet::PinnedClient(c->fleet->coordinator_fingerprint(), 10s);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto healthy = [&] {
    https::Request req;
    req.url = c->Url("/healthz");
    auto res = (*client)->Do(base::Context::Background(), req);
    return res.ok() && res->status == 200 && res->body == "ok\n";
  };
  ASSERT_TRUE(healthy());
  const int base_fds = OpenFds(pid);
  ASSERT_GT(base_fds, 0);

  const std::string address = c->fleet->coordinator_url().substr(std::string("https://").size());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<long> after;
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> fds;
    for (int i = 0; i < kFlood; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
      fds.push_back(fd);
    }
    base::Error taken = fleetdemo::Fleet::WaitFor(30s, "connections taken in", [&] {
      return base::Result<bool>(OpenFds(pid) >= base_fds + kFlood);
    });
    EXPECT_FALSE(taken) << taken.Message();
    std::this_thread::sleep_for(1s);  // the flood's hold
    for (int fd : fds) close(fd);
    // A few descriptors of the coordinator's own may come and go meanwhile.
    base::Error released = fleetdemo::Fleet::WaitFor(30s, "connections released", [&] {
      return base::Result<bool>(OpenFds(pid) <= base_fds + 8);
    });
    ASSERT_FALSE(released) << released.Message();
    after.push_back(ResidentKiB(pid));
    ASSERT_TRUE(healthy());
  }
  std::string figures;
  for (long kib : after) figures += " " + std::to_string(kib / 1024) + " MiB";
  EXPECT_LE(after.back(), after.front() + 6 * 1024) << "resident after each round:" << figures;
}

}  // namespace
}  // namespace pellmora::coord
