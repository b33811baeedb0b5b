// The known HTTP/2 attacks against the server, one connection each, while another client keeps
// asking for answers: each attack ends within two seconds with the GOAWAY that names it and the
// server's line that says which of its checks ended it, or is held down where the protocol's own
// limits hold it, and the other client is answered throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/https/client.h"
#include "internal/https/server.h"
#include "testing/fakeaccount/testcert.h"
#include "testing/h2abuse/h2abuse.h"

namespace pellmora::https {
namespace {

using namespace std::chrono_literals;
using h2abuse::Attack;

const testing::TestCert& Cert() {
  static const testing::TestCert cert = testing::MakeCert();
  return cert;
}

// A server with GET /healthz whose own log lines are kept.
class Served {
 public:
  Served() {
    Router router;
    router.Handle("GET", "/healthz", -1,
                  [](ServerRequest&, ResponseWriter& w) { w.Write("ok\n"); });
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.tls = *ParseKeyPair(Cert().cert_pem, Cert().key_pem);
    opts.error_log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    auto s = Server::Listen(std::move(opts), std::move(router));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) server_ = std::move(*s);
  }

  h2abuse::Target Target() const {
    h2abuse::Target t;
    t.port = static_cast<uint16_t>(
        std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1)));
    return t;
  }
  std::string Url() const {
    return "https://localhost:" + std::to_string(Target().port) + "/healthz";
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Server> server_;  // ends first: it writes to lines_
};

// A well-behaved client asking every 20 ms over one kept connection until stopped.
class GoodClient {
 public:
  explicit GoodClient(std::string url) : url_(std::move(url)) {
    ClientOptions opts;
    opts.ca_pem = Cert().cert_pem;
    opts.timeout = 10s;
    client_ = *Client::New(std::move(opts));
    thread_ = std::thread([this] { Loop(); });
    // Its first request is under way before an attack begins, however late the thread starts.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return asking_; });
  }
  // Stops and returns the failures ("" when every request got its answer).
  std::string Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return asked_ == 0 ? "no request was made" : failures_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      asking_ = true;
      lock.unlock();
      cv_.notify_all();
      Request req;
      req.url = url_;
      auto res = client_->Do(base::Context::Background(), req);
      lock.lock();
      ++asked_;
      if (!res.ok()) {
        failures_ += res.error().Message() + "\n";
      } else if (res->status != 200 || res->body != "ok\n") {
        failures_ += "status " + std::to_string(res->status) + "\n";
      }
      cv_.wait_for(lock, 20ms, [&] { return stop_; });
    }
  }

  std::string url_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool asking_ = false;
  int asked_ = 0;
  std::string failures_;
  std::thread thread_;
};

TEST(AbuseTest, EachAttackEndsOrIsHeldWhileAnotherClientIsAnswered) {
  Served served;
  struct Case {
    Attack attack;
    std::optional<uint32_t> goaway;  // none: the connection is held for the whole hold
    // Why the server's own line says it ended the connection; "" when it wrote none (the
    // session's own limits, or a connection held).
    std::string reason;
    int answers = -1;  // -1: not checked
    int status_431 = 0;
    int refused = 0;
  } cases[] = {
      {.attack = Attack::kRapidReset,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "too many streams reset"},
      {.attack = Attack::kServerReset,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "too many streams reset"},
      {.attack = Attack::kContinuationFlood,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "too many CONTINUATION frames",
       .answers = 0},
      {.attack = Attack::kControlFlood,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "SETTINGS and PING acknowledgements not read",
       .answers = 0},
      {.attack = Attack::kLongSettings,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "too many SETTINGS entries",
       .answers = 0},
      {.attack = Attack::kHpackBomb,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "a header list far past the limit",
       .answers = 0},
      // The first list past the cap may be a mistake and is answered; the second is not.
      {.attack = Attack::kOversizedHeaders,
       .goaway = h2abuse::kEnhanceYourCalm,
       .reason = "a second header list past the limit",
       .answers = 1,
       .status_431 = 1},
      // Answers begun, none finished; the streams past the limit refused, the rest held.
      {.attack = Attack::kZeroWindow, .answers = 100, .refused = 100},
      {.attack = Attack::kPastStreamLimit, .goaway = h2abuse::kProtocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(h2abuse::Name(c.attack)));
    const size_t lines_before = served.Lines().size();
    GoodClient good(served.Url());
    const auto o = h2abuse::Run(served.Target(), c.attack, c.goaway ? 10s : 1s);
    EXPECT_EQ(good.Stop(), "");
    ASSERT_EQ(o.error, "");
    if (c.goaway) {
      EXPECT_TRUE(o.ended);
      EXPECT_EQ(o.goaway, c.goaway);
      EXPECT_LT(o.elapsed, 2s);
    } else {
      EXPECT_FALSE(o.ended);
      EXPECT_EQ(o.goaway, std::nullopt);
    }
    // The line is written before the GOAWAY that follows it.
    const auto lines = served.Lines();
    const std::vector<std::string> row_lines(lines.begin() + lines_before, lines.end());
    if (c.reason.empty()) {
      EXPECT_EQ(row_lines, std::vector<std::string>{});
    } else {
      EXPECT_EQ(row_lines.size(), 1u) << ::testing::PrintToString(row_lines);
      for (const std::string& line : row_lines) {
        EXPECT_TRUE(line.starts_with("http2: ending connection from 127.0.0.1:")) << line;
        EXPECT_TRUE(line.ends_with(": " + c.reason)) << line;
      }
    }
    if (c.answers >= 0) {
      EXPECT_EQ(o.answers, c.answers);
    }
    EXPECT_EQ(o.status_431, c.status_431);
    EXPECT_EQ(o.refused, c.refused);
  }
}

// Thirty connections ended for the same reason write a few lines a second, not one each.
TEST(AbuseTest, AFloodOfEndedConnectionsWritesFewLines) {
  Served served;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    const auto o = h2abuse::Run(served.Target(), Attack::kRapidReset, 10s);
    ASSERT_EQ(o.goaway, h2abuse::kEnhanceYourCalm);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto lines = served.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 3u * (static_cast<size_t>(seconds.count()) + 1));
  EXPECT_NE(lines[0].find("http2: ending connection from 127.0.0.1:"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("too many streams reset"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace pellmora::https
