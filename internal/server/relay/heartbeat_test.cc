#include "internal/server/relay/heartbeat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/https/server.h"
#include "internal/server/relay/node.h"
#include "internal/server/relay/server.h"
#include "internal/shared/fleet/http.h"
#include "testing/relayclient/relay_client.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::relay {
namespace {

using namespace std::chrono_literals;

const std::string kToken(32, 'h');
const std::string kSecret = "relay-secret-for-tests";
// The heartbeat interval of the tests' relays: long, so that the tests drive every heartbeat
// after the first.
constexpr auto kInterval = 600s;

// One heartbeat as the coordinator received it.
struct Beat {
  fleet::NodeReport report;
  std::string body;
  std::string auth;
  Time at;  // on the test's clock
};

// A coordinator that records heartbeats and answers them as the test says (204 by default).
class FakeCoordinator {
 public:
  using Answer = std::function<void(const Beat&, https::ResponseWriter&)>;

  FakeCoordinator(const relayclient::TestCert& cert, std::shared_ptr<LoopClock> clock)
      : clock_(std::move(clock)) {
    auto kp = https::LoadKeyPair(cert.cert_file, cert.key_file);
    EXPECT_TRUE(kp.ok());
    https::Router router;
    router.Handle("POST", "/v1/relay/heartbeat", 8 << 20,
                  [this](https::ServerRequest& req, https::ResponseWriter& w) { Handle(req, w); });
    https::ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.tls = *kp;
    auto s = https::Server::Listen(std::move(o), std::move(router));
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  ~FakeCoordinator() {
    stop_ = true;
    server_->Shutdown();
  }

  // With trailing slashes, which the relay drops.
  std::string url() const { return "https://" + server_->Address() + "//"; }
  bool stopping() const { return stop_; }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  bool WaitBeats(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return beats_.size() >= n; });
  }
  std::vector<Beat> Beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }
  Beat Last() {
    std::lock_guard lock(mu_);
    return beats_.back();
  }

 private:
  void Handle(https::ServerRequest& req, https::ResponseWriter& w) {
    Beat b;
    b.auth = req.headers().Get("Authorization");
    b.at = clock_->Now();
    auto body = req.ReadBody();
    if (body.ok()) b.body = *body;
    EXPECT_FALSE(base::DecodeJson(b.body, &b.report)) << b.body;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      beats_.push_back(b);
      answer = answer_;
      cv_.notify_all();
    }
    if (answer) {
      answer(b, w);
    } else {
      w.WriteHeader(204);
    }
  }

  const std::shared_ptr<LoopClock> clock_;
  std::unique_ptr<https::Server> server_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Beat> beats_;
  Answer answer_;
};

class Lines : public base::LogSink {
 public:
  void Write(const base::Record& r) override {
    std::lock_guard lock(mu_);
    all_.push_back(base::FormatJsonRecord(r));
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(all_.begin(), all_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // Waits until part was logged n times.
  bool Wait(const std::string& part, int n = 1) {
    for (int i = 0; i < 200; i++) {
      if (Count(part) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: the test program has the same pid in every suite on the machine.
    std::string tmpl = (std::filesystem::temp_directory_path() / "heartbeat-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h * 90, &cert_));
    clock_ = LoopClock::Manual();
    t0_ = clock_->Now();
    coord_ = std::make_unique<FakeCoordinator>(cert_, clock_);
    sink_ = std::make_shared<Lines>();
  }
  void TearDown() override {
    server_.reset();
    coord_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A relay reporting to the fake coordinator; the interval is long so that the tests drive
  // every heartbeat after the first.
  void StartRelay(bool with_coordinator = true, int64_t reclaim_minutes = 0) {
    Config c;
    c.listen = "127.0.0.1:0";
    c.token = kToken;
    c.public_ips = {{"127.0.0.1", "127.0.0.1"}};
    c.cert_file = cert_.cert_file;
    c.key_file = cert_.key_file;
    c.node_id = "node-a";
    c.region = "test";
    c.paused_reclaim_minutes = reclaim_minutes;
    std::random_device rd;
    c.port_min = static_cast<uint16_t>(20000 + (rd() % 5500) * 2);
    c.port_max = static_cast<uint16_t>(c.port_min + 99);
    if (with_coordinator)
      c.coordinator = HeartbeatConfig{coord_->url(), cert_.fingerprint, kSecret, kInterval.count()};
    auto s = Server::Start(base::Context::Background(), base::Logger(sink_, base::Level::kInfo),
                           std::move(c), clock_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  Node& node() { return server_->node(); }

  // Opens a room with the operator token.
  std::unique_ptr<relayclient::Client> OpenRoom(std::vector<uint16_t>* ports = nullptr,
                                                bool paused = false) {
    auto c = relayclient::Client::Dial(server_->Addr(), cert_.fingerprint);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    wire::Hello h;
    h.token = kToken;
    h.shards = std::vector<std::string>{"Master", "Caves"};
    h.start_paused = paused;
    auto w = (*c)->Hello(h);
    EXPECT_TRUE(w.ok() && w->error.empty());
    if (ports && w.ok() && w->ports) *ports = *w->ports;
    return std::move(*c);
  }

  // Waits until one of the node's loops sleeps until exactly t on the test's clock.
  bool WaitAsleep(Time t) {
    for (int i = 0; i < 500; i++) {
      if (clock_->Waiting(t) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Asks for one more heartbeat: it leaves once the loop's delay has passed on the test's clock.
  Beat Next() {
    size_t n = coord_->Beats().size();
    const Time due = clock_->Now() + kHeartbeatKickDelay;
    node().fleet().Kick();
    EXPECT_TRUE(WaitAsleep(due));
    clock_->Advance(kHeartbeatKickDelay);
    EXPECT_TRUE(coord_->WaitBeats(n + 1));
    return coord_->Last();
  }

  // Marks a ticket id redeemed, as an admission by ticket does.
  void Redeem(const std::string& id) {
    const auto now = std::chrono::system_clock::now();
    const int64_t exp =
        std::chrono::duration_cast<std::chrono::seconds>((now + 1h).time_since_epoch()).count();
    EXPECT_TRUE(node().admission().Redeem(id, exp, now));
  }

  static void ExpectClosedWith(relayclient::Client& c, const std::string& reason) {
    c.WaitClosed(3s);
    uint64_t code = 99;
    std::string got;
    ASSERT_TRUE(c.ClosedByPeer(&code, &got));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(got, reason);
  }

  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  std::shared_ptr<LoopClock> clock_;
  Time t0_;  // where the test's clock starts; the relay's loops start there too
  std::unique_ptr<FakeCoordinator> coord_;
  std::shared_ptr<Lines> sink_;
  std::unique_ptr<Server> server_;
};

TEST_F(HeartbeatTest, ReportsLoadRoomsAndTrimsRedeemed) {
  StartRelay();
  ASSERT_TRUE(coord_->WaitBeats(1));
  Beat b = coord_->Last();
  EXPECT_EQ(b.auth, "Bearer " + kSecret);
  const fleet::NodeReport& r = b.report;
  EXPECT_EQ(r.node, "node-a");
  EXPECT_EQ(r.address, "127.0.0.1:" + server_->Addr().substr(server_->Addr().rfind(':') + 1));
  EXPECT_EQ(r.fingerprint, cert_.fingerprint);
  EXPECT_EQ(r.region, "test");
  EXPECT_EQ(r.max_sessions, 128);
  EXPECT_EQ(r.sessions, 0);
  ASSERT_EQ(r.ips.size(), 1u);
  EXPECT_EQ(r.ips[0].public_ip, "127.0.0.1");
  EXPECT_EQ(r.ips[0].sessions, 0);
  EXPECT_EQ(r.ips[0].free_ports, 100);
  EXPECT_EQ(r.port_min % 2, 0);
  EXPECT_EQ(r.port_max, r.port_min + 99);
  // An empty node still sends its redeemed list, and no rooms or users.
  EXPECT_NE(b.body.find(R"("redeemed":[])"), std::string::npos) << b.body;
  EXPECT_EQ(b.body.find("\"rooms\""), std::string::npos);
  EXPECT_EQ(b.body.find("\"users\""), std::string::npos);
  EXPECT_EQ(b.body.find("\"version\""), std::string::npos);

  std::vector<uint16_t> ports;
  auto room = OpenRoom(&ports);
  ASSERT_TRUE(room);
  Redeem("t1");
  Redeem("t2");
  // A ticket admitted while the report travels stays for the next one.
  coord_->SetAnswer([this](const Beat&, https::ResponseWriter& w) {
    Redeem("t3");
    w.WriteHeader(204);
  });
  b = Next();
  coord_->SetAnswer(nullptr);
  EXPECT_EQ(b.report.sessions, 1);
  EXPECT_EQ(b.report.ips[0].sessions, 1);
  EXPECT_EQ(b.report.ips[0].free_ports, 98);
  EXPECT_EQ(b.report.users, (std::map<std::string, int>{{"admin", 1}}));
  EXPECT_EQ(b.report.redeemed, (std::vector<std::string>{"t1", "t2"}));
  ASSERT_EQ(b.report.rooms.size(), 1u);
  const fleet::Room& room_report = b.report.rooms[0];
  EXPECT_EQ(room_report.id.size(), 12u);
  EXPECT_EQ(room_report.user, "admin");
  EXPECT_EQ(room_report.public_ip, "127.0.0.1");
  EXPECT_EQ(room_report.ports, ports);
  EXPECT_TRUE(room_report.active);
  EXPECT_TRUE(fleet::ParseTime(room_report.started).ok()) << room_report.started;
  EXPECT_EQ(b.body.find("\"rate_bytes\""), std::string::npos);  // no limit for the operator

  EXPECT_EQ(Next().report.redeemed, (std::vector<std::string>{"t3"}));
  EXPECT_EQ(Next().report.redeemed, (std::vector<std::string>{}));

  // A paused room reports its pause.
  ASSERT_TRUE(room->Control(false).ok());
  clock_->Advance(1100ms);
  b = Next();
  ASSERT_EQ(b.report.rooms.size(), 1u);
  EXPECT_FALSE(b.report.rooms[0].active);
  EXPECT_GE(b.report.rooms[0].paused_seconds, 1);
}

TEST_F(HeartbeatTest, ReleasesAndKicksCauseExtraHeartbeats) {
  StartRelay();
  ASSERT_TRUE(coord_->WaitBeats(1));

  // A released room is reported 200 ms later, without waiting for the interval.
  auto room = OpenRoom();
  ASSERT_TRUE(room);
  const auto closed_at = clock_->Now();
  room->Close();
  ASSERT_TRUE(WaitAsleep(closed_at + kHeartbeatKickDelay));
  EXPECT_EQ(coord_->Beats().size(), 1u);
  clock_->Advance(kHeartbeatKickDelay);
  ASSERT_TRUE(coord_->WaitBeats(2, 3s));
  EXPECT_GE(coord_->Last().at - closed_at, 150ms);
  EXPECT_TRUE(coord_->Last().report.rooms.empty());

  // Three signals within 100 ms: one heartbeat for the first, one for the pending rest.
  const auto kicked_at = clock_->Now();
  node().fleet().Kick();
  ASSERT_TRUE(WaitAsleep(kicked_at + kHeartbeatKickDelay));
  clock_->Advance(50ms);
  node().fleet().Kick();
  clock_->Advance(50ms);
  node().fleet().Kick();
  clock_->Advance(kHeartbeatKickDelay - 100ms);
  ASSERT_TRUE(coord_->WaitBeats(3, 3s));
  ASSERT_TRUE(WaitAsleep(clock_->Now() + kHeartbeatKickDelay));
  clock_->Advance(kHeartbeatKickDelay);
  ASSERT_TRUE(coord_->WaitBeats(4, 3s));
  // Then the loop sleeps until its next tick with nothing pending.
  ASSERT_TRUE(WaitAsleep(t0_ + kInterval));
  auto beats = coord_->Beats();
  EXPECT_EQ(beats.size(), 4u);
  EXPECT_GE(beats[2].at - kicked_at, 190ms);
  EXPECT_GE(beats[3].at - beats[2].at, 190ms);
}

TEST_F(HeartbeatTest, CoordinatorOrdersRoomsClosed) {
  StartRelay();
  ASSERT_TRUE(coord_->WaitBeats(1));
  auto doomed = OpenRoom();
  auto kept = OpenRoom();
  ASSERT_TRUE(doomed && kept);
  Beat b = Next();
  ASSERT_EQ(b.report.rooms.size(), 2u);
  // Which report entry belongs to which client: the doomed one is paused.
  ASSERT_TRUE(doomed->Control(false).ok());
  b = Next();
  std::string id;
  for (const auto& r : b.report.rooms) {
    if (!r.active) id = r.id;
  }
  ASSERT_FALSE(id.empty());

  coord_->SetAnswer([&](const Beat&, https::ResponseWriter& w) {
    fleet::HeartbeatReply reply;
    reply.close = {"no-such-room", id};
    fleet::WriteJSON(w, 200, reply);
  });
  Next();
  coord_->SetAnswer(nullptr);
  ExpectClosedWith(*doomed, "closed by administrator");
  // The release asks for a report; the loop waits out its delay only after the closes it was
  // ordered, and the kept room still answers.
  ASSERT_TRUE(WaitAsleep(clock_->Now() + kHeartbeatKickDelay));
  ASSERT_TRUE(kept->Control(true).ok());
  uint64_t code;
  std::string reason;
  EXPECT_FALSE(kept->ClosedByPeer(&code, &reason));
  EXPECT_TRUE(sink_->Wait(R"("msg":"room closed by administrator","room":")" + id));
  EXPECT_EQ(sink_->Count("room closed by administrator"), 1);

  // The release itself triggers a report without the room.
  clock_->Advance(kHeartbeatKickDelay);
  for (int i = 0; i < 50; i++) {
    if (coord_->Last().report.rooms.size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(coord_->Last().report.rooms.size(), 1u);
  EXPECT_NE(coord_->Last().report.rooms[0].id, id);
}

// The coordinator hands a close again while the room is still listed; for a room already closed
// that is done: no second log line, no second close.
TEST_F(HeartbeatTest, ClosingAClosedRoomAgainIsDone) {
  StartRelay(false, 1);
  auto room = OpenRoom(nullptr, true);
  ASSERT_TRUE(room);
  std::shared_ptr<SessionInfo> record;
  node().sessions().ForEach([&](const SessionInfo& info) {
    record = std::make_shared<SessionInfo>();
    record->id = info.id;
    record->user = info.user;
    record->sess = info.sess;
    record->conn = info.conn;
  });
  ASSERT_TRUE(record && record->sess);
  CloseRooms(node(), {record->id});
  ExpectClosedWith(*room, "closed by administrator");
  ASSERT_TRUE(sink_->Wait(R"("msg":"session released")"));

  // The record of a closed connection stays until its serving task releases the room: here it
  // is put back to stand for that moment.
  struct Case {
    std::string name;
    bool held;
  } cases[] = {{"record gone", false}, {"record still held", true}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    bool stopping = false;
    if (cs.held) {
      ASSERT_FALSE(node().sessions().Admit(record, 0, &stopping));
    }
    CloseRooms(node(), {record->id});
    // The paused room's reclaim shares the selection.
    ReclaimPaused(node(), clock_->Now() + 10h);
    if (cs.held) node().sessions().Remove(*record);
    EXPECT_EQ(sink_->Count("room closed by administrator"), 1);
    EXPECT_EQ(sink_->Count("paused room reclaimed"), 0);
  }
}

TEST_F(HeartbeatTest, FailuresKeepRedeemedAndAreLoggedOnce) {
  // The coordinator fails the first three heartbeats.
  std::atomic<int> answered{0};
  coord_->SetAnswer([&](const Beat&, https::ResponseWriter& w) {
    if (answered++ < 3) {
      fleet::WriteProblem(w, 500, "internal", "down for a moment");
    } else {
      w.WriteHeader(204);
    }
  });
  StartRelay();
  Redeem("t9");
  ASSERT_TRUE(coord_->WaitBeats(1));
  Next();
  Next();
  Beat ok = Next();  // the fourth is accepted
  EXPECT_TRUE(sink_->Wait("coordinator heartbeat restored"));
  Beat after = Next();
  auto beats = coord_->Beats();
  ASSERT_EQ(beats.size(), 5u);
  for (int i = 0; i < 4; i++) {
    // A failed heartbeat keeps the ids (the first may have been built before they were set).
    if (i > 0) {
      EXPECT_EQ(beats[i].report.redeemed, (std::vector<std::string>{"t9"})) << i;
    }
  }
  EXPECT_EQ(after.report.redeemed, (std::vector<std::string>{}));
  EXPECT_EQ(sink_->Count(R"("level":"WARN","msg":"coordinator heartbeat failed")"), 1);
  EXPECT_EQ(sink_->Count(R"("error":"down for a moment")"), 1);
  EXPECT_EQ(sink_->Count(R"("level":"INFO","msg":"coordinator heartbeat restored")"), 1);
}

TEST_F(HeartbeatTest, CloseSendsFinalReportWithinItsOwnLimit) {
  // The coordinator never answers the final report; Close still ends in about 2 s.
  coord_->SetAnswer([c = coord_.get()](const Beat& b, https::ResponseWriter& w) {
    while (b.report.max_sessions == 0 && !c->stopping()) std::this_thread::sleep_for(20ms);
    w.WriteHeader(204);
  });
  StartRelay();
  ASSERT_TRUE(coord_->WaitBeats(1));
  EXPECT_EQ(coord_->Last().report.max_sessions, 128);
  const auto start = base::Clock::now();
  server_->Close();
  const auto took = base::Clock::now() - start;
  EXPECT_LT(took, 3500ms);
  ASSERT_TRUE(coord_->WaitBeats(2, 2s));
  EXPECT_EQ(coord_->Last().report.max_sessions, 0);
  // The shutdown itself is no heartbeat failure.
  EXPECT_EQ(sink_->Count("coordinator heartbeat failed"), 0);
}

TEST_F(HeartbeatTest, NoCoordinatorNoHeartbeat) {
  StartRelay(false);
  node().fleet().Kick();
  clock_->Advance(kInterval);
  // Only the sweep runs: it has run for the advance and sleeps again.
  ASSERT_TRUE(WaitAsleep(clock_->Now() + kMaintenancePeriod));
  EXPECT_EQ(clock_->Waiting(), 1);
  EXPECT_FALSE(coord_->WaitBeats(1, 0ms));
  server_->Close();
  EXPECT_TRUE(coord_->Beats().empty());
}

TEST_F(HeartbeatTest, PausedRoomsAreReclaimedAfterTheirLimit) {
  StartRelay(false, 1);
  auto paused = OpenRoom(nullptr, true);
  auto active = OpenRoom();
  ASSERT_TRUE(paused && active);
  const Time now = clock_->Now();

  ReclaimPaused(node(), now + 50s);
  ReclaimPaused(node(), now + 59s);
  // A reclaim is logged before its close is sent.
  EXPECT_EQ(sink_->Count("paused room reclaimed"), 0);
  uint64_t code;
  std::string reason;
  EXPECT_FALSE(paused->ClosedByPeer(&code, &reason));

  // The sweep runs on the node's clock, once a period.
  clock_->Advance(70s);
  ExpectClosedWith(*paused, "paused too long");
  EXPECT_TRUE(sink_->Wait(R"("msg":"paused room reclaimed")"));
  ASSERT_TRUE(sink_->Wait(R"("msg":"session released")"));
  // Forwarding rooms are never reclaimed.
  ReclaimPaused(node(), now + 10h);
  EXPECT_FALSE(active->ClosedByPeer(&code, &reason));

  EXPECT_EQ(sink_->Count("paused room reclaimed"), 1);
}

TEST_F(HeartbeatTest, NegativeReclaimLimitKeepsPausedRooms) {
  StartRelay(false, -1);
  auto paused = OpenRoom(nullptr, true);
  ASSERT_TRUE(paused);
  clock_->Advance(1000h);
  ASSERT_TRUE(WaitAsleep(clock_->Now() + kMaintenancePeriod));
  uint64_t code;
  std::string reason;
  EXPECT_FALSE(paused->ClosedByPeer(&code, &reason));
  EXPECT_EQ(sink_->Count("paused room reclaimed"), 0);
}

}  // namespace
}  // namespace pellmora::relay
