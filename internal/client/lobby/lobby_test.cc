/*
 * Runs the lobby service against TLS servers on loopback and checks what searches return, how
 * often files are downloaded and which errors come back. The fixture owns a scriptable fake lobby
 * and a clock that moves only when a test sets it, so cache expiry can be checked to the
 * millisecond. Tests about shared or cancelled refreshes hold the server's answers, wait until the
 * expected callers have arrived, and only then release, cancel or close. The last tests call the
 * settings code and the parsing helpers directly, without a server.
 */
#include "internal/client/lobby/lobby.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>

#include "testing/fakeaccount/testcert.h"
#include "testing/fakelobby/fakelobby.h"

namespace pellmora::lobby {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeLobby;
using testing::Gzip;

const std::string kDiscovery = "/regioncapabilities-v2.json";
const std::string kEu = "/eu-west-1-Steam.json.gz";
const std::string kUs = "/us-east-1-Steam.json.gz";

// Builds one listing record as JSON text. The arguments are pasted in unescaped, so names must not
// hold quotes or backslashes, and caves has to be a complete JSON array.
std::string Room(const std::string& name, const std::string& ip, int port,
                 const std::string& caves = "") {
  std::string r =
      R"({"name":")" + name + R"(","__addr":")" + ip + R"(","port":)" + std::to_string(port);
  if (!caves.empty()) r += R"(,"secondaries":)" + caves;
  return r + "}";
}

std::string Regions(const std::vector<std::string>& names) {
  std::string s = R"({"LobbyRegions":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ",";
    // The extra "Other" field makes each test also cover that unknown fields in the discovery file
    // are tolerated.
    s += R"({"Region":")" + names[i] + R"(","Other":1})";
  }
  return s + "]}";
}

FakeLobby::File Ok(std::string body) { return {200, std::move(body), {}}; }

FakeLobby::File Redirect(const std::string& location) {
  FakeLobby::File f{302, "", {}};
  f.headers.Set("Location", location);
  return f;
}

// A TLS server on loopback that answers the discovery file whole and every other path with a
// declared length it never completes: it sends a few bytes of the body and closes.
class CutShortServer {
 public:
  explicit CutShortServer(std::string discovery)
      : discovery_(std::move(discovery)),
        cert_(testing::MakeCert({"127.0.0.1"})),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(boost::asio::buffer(cert_.cert_pem));
    tls_.use_private_key(boost::asio::buffer(cert_.key_pem), boost::asio::ssl::context::pem);
    // Started last, once the certificate and key are loaded, because Run uses the TLS context and
    // the acceptor at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~CutShortServer() {
    boost::system::error_code ec;
    // Set before the connection below is made, so that the accept it wakes sees the flag and Run
    // returns; otherwise join would hang.
    stopping_ = true;
    // Wakes the blocked accept with one last connection.
    boost::asio::ip::tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  const std::string& CertPem() const { return cert_.cert_pem; }

 private:
  // Serves one connection at a time and one request on each. A failed handshake or read drops that
  // connection and goes back to accepting, so a client giving up does not stop the server.
  void Run() {
    for (;;) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(ioc_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(s.next_layer(), ec);
      if (ec || stopping_) return;
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string head;
      char buf[4096];
      // A request head may arrive in several reads, so reading goes on until the blank line that
      // ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        head.append(buf, n);
      }
      if (ec) continue;
      const bool whole = head.find(kDiscovery) != std::string::npos;
      const std::string body = whole ? discovery_ : "[{\"name\":";
      // For a listing the header promises 4096 bytes but only the 9 bytes of the body above
      // follow, so the client sees the connection end 4087 bytes short.
      const size_t declared = whole ? body.size() : 4096;
      // The buffer points into a temporary string, which lives until the end of this statement;
      // that is enough because the write is synchronous.
      boost::asio::write(s,
                         boost::asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                             std::to_string(declared) + "\r\n\r\n" + body),
                         ec);
      s.shutdown(ec);
    }
  }

  std::string discovery_;
  testing::TestCert cert_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Written by the destructor while the server thread reads it, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback lobby file server and services that read it under a settable clock.
class LobbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeLobby::Start({kDiscovery, kEu, kUs, "/r1", "/r2", "/final"});
    ASSERT_TRUE(fake.ok()) << fake.error().Message();
    fake_ = std::move(*fake);
  }

  // Builds a service that reads the fake lobby, or the given server instead, and accepts that
  // server's own certificate as its CA. The lifetime is left at 0, so the 45 s default applies.
  // The clock reads the fixture's clock_ms_, so the service must not outlive the fixture.
  std::unique_ptr<Service> NewService(const CutShortServer* cut = nullptr) {
    Service::Options o;
    https::ClientOptions c;
    c.ca_pem = cut ? cut->CertPem() : fake_->CertPem();
    o.client = c;
    o.origin = {"127.0.0.1", cut ? cut->Port() : fake_->Port()};
    o.now = [this] { return Time{} + std::chrono::hours(500000) + milliseconds(clock_ms_.load()); };
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*s);
  }

  void ServeTwoRegions() {
    // Naming eu-west-1 twice checks that a repeated region is downloaded and reported once.
    fake_->Set(kDiscovery, Ok(Regions({"eu-west-1", "us-east-1", "eu-west-1"})));
    fake_->Set(
        kEu,
        Ok(Gzip("[" +
                Room("My World", "192.0.2.7", 10999, R"([{"__addr":"192.0.2.7","port":10998}])") +
                "," + Room("Beta", "2001:db8::1", 11000) + "]")));
    // This listing differs from the other on purpose: it is uncompressed, wraps its records in an
    // object under "GET", and carries a Last-Modified date.
    FakeLobby::File us = Ok(R"({"GET":[)" + Room("Alpha", "198.51.100.1", 10999) + "]}");
    us.headers.Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    fake_->Set(kUs, us);
  }

  // Polls for up to 5 s (500 waits of 10 ms) until n requests are held. A failed ASSERT leaves
  // only this helper, so the test body goes on to join its threads.
  void WaitHeld(int n) {
    for (int i = 0; i < 500 && fake_->Held() < n; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GE(fake_->Held(), n);
  }

  static void WaitWaiters(Service& svc, int n) {
    // Polls for up to 10 s. The final check wants exactly n, so an unexpected extra waiter fails
    // too.
    for (int i = 0; i < 1000 && svc.waiters() < n; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(svc.waiters(), n);
  }

  std::unique_ptr<FakeLobby> fake_;
  // Milliseconds added to a fixed start time. Atomic because download threads read the clock while
  // the test thread may set it.
  std::atomic<int64_t> clock_ms_{0};
};

std::vector<std::string> Names(const Result& r) {
  std::vector<std::string> out;
  for (const auto& room : r.rooms) out.push_back(room.name);
  return out;
}

TEST_F(LobbyTest, ConcurrentSearchesShareOneRefreshThenCache) {
  ServeTwoRegions();
  auto svc = NewService();
  // Holding the answers keeps the first refresh unfinished, so the second search has to join it
  // rather than find a filled cache.
  fake_->Hold();
  Result r1, r2;
  base::Error e1, e2;
  std::thread t1([&] { e1 = svc->Search(base::Context::Background(), {}, &r1); });
  WaitHeld(1);
  std::thread t2([&] { e2 = svc->Search(base::Context::Background(), {}, &r2); });
  // Without this wait the answers could be released before the second search arrives, and it would
  // then be served from the cache.
  WaitWaiters(*svc, 2);
  fake_->Release();
  t1.join();
  t2.join();
  ASSERT_FALSE(e1) << e1.Message();
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(Names(r1), (std::vector<std::string>{"Alpha", "Beta", "My World"}));
  EXPECT_EQ(r1.total, 3);
  EXPECT_FALSE(r1.cached);
  // The caller that joined did not start the refresh, yet its result does not count as cached
  // either.
  EXPECT_FALSE(r2.cached);
  EXPECT_FALSE(r1.partial);
  EXPECT_EQ(fake_->Downloads(kDiscovery), 1);
  EXPECT_EQ(fake_->Downloads(kEu), 1);
  EXPECT_EQ(fake_->Downloads(kUs), 1);

  // Two statuses for three listed names, in discovery order and not in order of completion.
  ASSERT_EQ(r1.regions.size(), 2u);
  EXPECT_EQ(r1.regions[0].region, "eu-west-1");
  EXPECT_EQ(r1.regions[0].source,
            "https://127.0.0.1:" + std::to_string(fake_->Port()) + "/eu-west-1-Steam.json.gz");
  EXPECT_EQ(r1.regions[0].record_count, 2);
  EXPECT_FALSE(r1.regions[0].last_modified.has_value());
  ASSERT_TRUE(r1.regions[1].last_modified.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*r1.regions[1].last_modified), 784111777);
  EXPECT_EQ(r1.expires_at - r1.checked_at, seconds(45));

  // The snapshot was taken at 0 and expires at 45000, so 44999 is the last millisecond served from
  // the cache.
  clock_ms_ = 44999;
  Result r3;
  ASSERT_FALSE(svc->Search(base::Context::Background(), {}, &r3));
  EXPECT_TRUE(r3.cached);
  EXPECT_EQ(fake_->Downloads(kDiscovery), 1);

  // At exactly 45000 the snapshot has expired, because the cache is used only while now is before
  // the expiry time.
  clock_ms_ = 45000;
  ASSERT_FALSE(svc->Search(base::Context::Background(), {}, &r3));
  EXPECT_FALSE(r3.cached);
  EXPECT_EQ(fake_->Downloads(kDiscovery), 2);
  EXPECT_EQ(fake_->Downloads(kEu), 2);
}

TEST_F(LobbyTest, LastWaiterLeavingCancelsTheRefresh) {
  ServeTwoRegions();
  auto svc = NewService();

  // Two waiters: one leaving does not end the refresh for the other.
  fake_->Hold();
  auto [ctx_a, cancel_a] = base::WithCancel(base::Context::Background());
  Result ra, rb;
  base::Error ea, eb;
  std::thread a([&, ctx = ctx_a] { ea = svc->Search(ctx, {}, &ra); });
  WaitHeld(1);
  std::thread b([&] { eb = svc->Search(base::Context::Background(), {}, &rb); });
  // Both callers must be counted before the first leaves; with only one waiter, its leaving would
  // cancel the refresh.
  WaitWaiters(*svc, 2);
  cancel_a();
  a.join();
  EXPECT_TRUE(base::Is(ea, base::ErrCanceled));
  fake_->Release();
  b.join();
  ASSERT_FALSE(eb) << eb.Message();
  EXPECT_EQ(rb.total, 3);
  // Still one download: the second caller was served by the refresh that the first had started.
  EXPECT_EQ(fake_->Downloads(kDiscovery), 1);

  // The only waiter leaving abandons the refresh: nothing is cached, the next search refreshes.
  clock_ms_ = 60000;
  // The clock now stands at 60000, past the 45000 expiry, so the next search cannot be answered
  // from the cache and has to refresh.
  fake_->Hold();
  auto [ctx_c, cancel_c] = base::WithCancel(base::Context::Background());
  base::Error ec;
  Result rc;
  std::thread c([&, ctx = ctx_c] { ec = svc->Search(ctx, {}, &rc); });
  WaitHeld(1);
  cancel_c();
  c.join();
  EXPECT_TRUE(base::Is(ec, base::ErrCanceled));
  // Cancelled while waiting, the search leaves the result empty.
  EXPECT_TRUE(rc.rooms.empty());
  fake_->Release();
  Result rd;
  ASSERT_FALSE(svc->Search(base::Context::Background(), {}, &rd));
  EXPECT_FALSE(rd.cached);
  EXPECT_EQ(rd.total, 3);
  // The three downloads are the shared refresh, the abandoned one and the one made by the last
  // search.
  EXPECT_EQ(fake_->Downloads(kDiscovery), 3);

  // A caller whose context has already ended starts nothing.
  cancel_c();
  EXPECT_TRUE(base::Is(svc->Search(ctx_c, {}, &rd), base::ErrCanceled));
}

TEST_F(LobbyTest, DownloadRules) {
  const std::string listing = "[" + Room("Solo", "192.0.2.9", 10999) + "]";
  const std::string origin = "127.0.0.1:" + std::to_string(fake_->Port());
  auto labelled = [](std::string body) {
    FakeLobby::File f = Ok(std::move(body));
    f.headers.Set("Content-Encoding", "GZIP");
    return f;
  };
  std::string corrupt = Gzip(listing);
  // A gzip member ends in an 8-byte trailer with checksum and length. Cutting 6 bytes leaves the
  // compressed data whole but the trailer incomplete, which must still count as corrupt.
  corrupt.resize(corrupt.size() - 6);
  // These repeat the region limits of the service, 8 MiB as downloaded and 32 MiB unpacked, and
  // have to change with them.
  const size_t kDownload = 8u << 20, kUnpacked = 32u << 20;
  // Makes a valid, empty JSON array of exactly n bytes: two brackets and n - 2 spaces. Spaces
  // compress to very little, so the unpacked limit can be reached without coming near the download
  // limit.
  auto spaces = [](size_t n) { return "[" + std::string(n - 2, ' ') + "]"; };
  CutShortServer cut(Regions({"eu-west-1"}));
  struct Case {
    std::string name;
    std::map<std::string, FakeLobby::File> files;
    std::string want_error;  // of the region status
    int64_t rooms = 1;
    bool partial = false;
    const CutShortServer* server = nullptr;  // instead of the fake lobby
  };
  // Compression is recognized by content, so a gzip body passes with or without the header, while
  // a body labelled gzip that is not fails. Two redirects are followed and a third is refused. The
  // "localhost" case points at the same server under another name and is refused for the name
  // alone. Size cases come in pairs, one exactly at the limit and one a byte above.
  const std::vector<Case> cases = {
      {"gzip listing", {{kEu, Ok(Gzip(listing))}}, ""},
      {"plain listing", {{kEu, Ok(listing)}}, ""},
      {"labelled gzip without gzip bytes",
       {{kEu, labelled(listing)}},
       "Klei lobby: invalid gzip response",
       0},
      {"labelled gzip with gzip bytes", {{kEu, labelled(Gzip(listing))}}, ""},
      {"corrupt gzip", {{kEu, Ok(corrupt)}}, "Klei lobby: invalid gzip response", 0},
      {"not found",
       {{kEu, {404, "gone", {}}}},
       "Klei lobby: official endpoint returned HTTP 404",
       0},
      {"bad listing",
       {{kEu, Ok(Gzip("\"x\""))}},
       "Klei lobby: unsupported lobby response shape",
       0},
      {"skipped record makes the snapshot partial",
       {{kEu, Ok("[" + Room("Solo", "192.0.2.9", 10999) + "," + Room("Bad", "x", 1) + "]")}},
       "",
       1,
       true},
      {"two redirects",
       {{kEu, Redirect("/r1")}, {"/r1", Redirect("/final")}, {"/final", Ok(listing)}},
       ""},
      {"three redirects",
       {{kEu, Redirect("/r1")},
        {"/r1", Redirect("/r2")},
        {"/r2", Redirect("/final")},
        {"/final", Ok(listing)}},
       "Klei lobby: official endpoint request failed",
       0},
      {"redirect to another host",
       {{kEu, Redirect("https://localhost:" + std::to_string(fake_->Port()) + "/final")},
        {"/final", Ok(listing)}},
       "Klei lobby: official endpoint request failed",
       0},
      {"redirect to plain HTTP",
       {{kEu, Redirect("http://" + origin + "/final")}, {"/final", Ok(listing)}},
       "Klei lobby: official endpoint request failed",
       0},
      {"download at its limit", {{kEu, Ok(spaces(kDownload))}}, "", 0},
      {"download over its limit",
       {{kEu, Ok(spaces(kDownload + 1))}},
       "Klei lobby: response exceeds download limit",
       0},
      {"unpacked at its limit", {{kEu, Ok(Gzip(spaces(kUnpacked)))}}, "", 0},
      {"unpacked over its limit",
       {{kEu, Ok(Gzip(spaces(kUnpacked + 1)))}},
       "Klei lobby: response exceeds decompression limit",
       0},
      {"declared length, closed early",
       {},
       "Klei lobby: response body read failed",
       0,
       false,
       &cut},
  };
  fake_->Set(kDiscovery, Ok(Regions({"eu-west-1"})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the answers left by the previous case, so that each case sees only the files it
    // lists.
    for (const std::string& p :
         {kEu, std::string("/r1"), std::string("/r2"), std::string("/final")})
      fake_->Set(p, {0, "", {}});
    for (const auto& [path, file] : c.files) fake_->Set(path, file);
    // A new service for each case starts with an empty cache; a shared one would answer all cases
    // from the first snapshot.
    auto svc = NewService(c.server);
    Result r;
    base::Error err = svc->Search(base::Context::Background(), {}, &r);
    ASSERT_EQ(r.regions.size(), 1u);
    EXPECT_EQ(r.regions[0].error, c.want_error);
    EXPECT_EQ(r.total, c.rooms);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(r.partial, c.partial);
    } else {
      // With one region in the discovery file, its failure means nothing was loaded, so the search
      // as a whole reports the lobby as unavailable.
      EXPECT_TRUE(base::Is(err, ErrLobbyUnavailable));
      EXPECT_TRUE(r.partial);
    }
  }
}

TEST_F(LobbyTest, DiscoveryFailures) {
  struct Case {
    std::string name;
    FakeLobby::File file;
    std::string want;
  };
  // One bad name refuses the whole file: "us-east-1" is valid but is not used beside "EU-1". The
  // path case checks that a name cannot steer the download to another file.
  const std::vector<Case> cases = {
      {"nine regions",
       Ok(Regions({"eu-west-1", "eu-west-2", "eu-west-3", "eu-west-4", "eu-west-5", "eu-west-6",
                   "eu-west-7", "eu-west-8", "eu-west-9"})),
       "Klei lobby: invalid region discovery response"},
      {"no regions", Ok(Regions({})), "Klei lobby: invalid region discovery response"},
      {"not JSON", Ok("<html>"), "Klei lobby: invalid region discovery response"},
      {"upper-case region", Ok(Regions({"us-east-1", "EU-1"})),
       "Klei lobby: unsafe region name in discovery response"},
      {"path in region", Ok(Regions({"../etc-x-1"})),
       "Klei lobby: unsafe region name in discovery response"},
      {"server error", {500, "", {}}, "Klei lobby: official endpoint returned HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Set(kDiscovery, c.file);
    auto svc = NewService();
    Result r;
    base::Error err = svc->Search(base::Context::Background(), {}, &r);
    EXPECT_TRUE(base::Is(err, ErrLobbyUnavailable));
    // The search fails yet still fills the result, with a single status that stands for the
    // discovery file.
    ASSERT_EQ(r.regions.size(), 1u);
    EXPECT_EQ(r.regions[0].region, "discovery");
    EXPECT_EQ(r.regions[0].error, c.want);
    EXPECT_EQ(r.regions[0].source,
              "https://127.0.0.1:" + std::to_string(fake_->Port()) + "/regioncapabilities-v2.json");
    EXPECT_TRUE(r.partial);
  }
  // After a failed discovery no listing is requested.
  EXPECT_EQ(fake_->Downloads(kEu), 0);
}

TEST_F(LobbyTest, EveryRegionFailingIsCachedAsUnavailable) {
  // No listing is set for either region, so the server answers both with 404.
  fake_->Set(kDiscovery, Ok(Regions({"eu-west-1", "us-east-1"})));
  auto svc = NewService();
  // The first pass refreshes and the second, with the clock unmoved, must be served from the cache
  // with the same error. The download counts below confirm that the failure was not retried.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    Result r;
    base::Error err = svc->Search(base::Context::Background(), {}, &r);
    EXPECT_TRUE(base::Is(err, ErrLobbyUnavailable));
    EXPECT_TRUE(r.rooms.empty());
    EXPECT_TRUE(r.partial);
    EXPECT_EQ(r.cached, cached);
    ASSERT_EQ(r.regions.size(), 2u);
    for (const auto& st : r.regions)
      EXPECT_EQ(st.error, "Klei lobby: official endpoint returned HTTP 404");
  }
  EXPECT_EQ(fake_->Downloads(kEu), 1);
  EXPECT_EQ(fake_->Downloads(kUs), 1);
}

TEST_F(LobbyTest, ClosedServiceRefusesSearches) {
  ServeTwoRegions();
  auto svc = NewService();
  Result r;
  ASSERT_FALSE(svc->Search(base::Context::Background(), {}, &r));
  svc->Close();
  // A second Close must be harmless.
  svc->Close();
  EXPECT_TRUE(base::Is(svc->Search(base::Context::Background(), {}, &r), ErrLobbyClosed));
  // The result still held rooms from the first search; the refused one has to clear them.
  EXPECT_TRUE(r.rooms.empty());

  // Closing while a caller waits for a refresh ends the wait.
  auto other = NewService();
  fake_->Hold();
  base::Error err;
  std::thread t([&] { err = other->Search(base::Context::Background(), {}, &r); });
  WaitHeld(1);
  // Called while the answers are still held, so it can return promptly only if it cancels the
  // download. The waiter must see the closed error and not the cancellation behind it.
  other->Close();
  t.join();
  fake_->Release();
  EXPECT_TRUE(base::Is(err, ErrLobbyClosed));
}

TEST_F(LobbyTest, SearchFilters) {
  fake_->Set(kDiscovery, Ok(Regions({"eu-west-1"})));
  std::string rooms = "[";
  // The 30 fillers use ports 10000 to 10029 and their own address, so none meets the address and
  // port filters below. With the four named rooms the listing has 34.
  for (int i = 0; i < 30; ++i)
    rooms += Room("Filler " + std::to_string(100 + i), "203.0.113.1", 10000 + i) + ",";
  rooms += Room("My World", "192.0.2.7", 10999) + "," +
           Room("Caves Only", "192.0.2.7", 12000, R"([{"__addr":"192.0.2.7","port":10998}])") +
           "," + Room("Other Port", "192.0.2.7", 11001) + "," + Room("Six", "2001:db8::1", 10999) +
           "]";
  fake_->Set(kEu, Ok(Gzip(rooms)));
  auto svc = NewService();
  struct Case {
    std::string name;
    Query q;
    std::string want_err;
    int64_t total = 0;
    std::vector<std::string> names;  // checked when not empty
    int64_t page = 1, page_size = 25;
    size_t rooms = 0;
  };
  // With 34 rooms, page 2 of 25 has 9, and page 9 of size 10 skips 80 and has none, though its
  // total stays 34. The own-room case lists ports 10998, 10999 and 0: the first finds "Caves Only"
  // by its cave, the second "My World", and 0 must be ignored or "Other Port" would match as well.
  // "Six" also uses 10999 but at another address.
  const std::vector<Case> cases = {
      {"defaults", {}, "", 34, {}, 1, 25, 25},
      {"second page", {.page = 2}, "", 34, {}, 2, 25, 9},
      {"page past the end", {.page = 9, .page_size = 10}, "", 34, {}, 9, 10, 0},
      {"text trimmed and lower-cased", {.text = "  MY World "}, "", 1, {"My World"}},
      {"text matches addresses", {.text = "2001:db8::1:10999"}, "", 1, {"Six"}},
      {"IPv6 filter in canonical form", {.ip = " 2001:DB8:0::1 "}, "", 1, {"Six"}},
      {"mapped IPv4 filter", {.ip = "::ffff:192.0.2.7", .port = 10998}, "", 1, {"Caves Only"}},
      {"port filter", {.port = 10999}, "", 2, {"My World", "Six"}},
      {"own room needs an address", {.only_current = true, .current_ports = {10999}}, "", 0},
      {"own room by main or cave port",
       {.only_current = true, .current_ip = "192.0.2.7", .current_ports = {10998, 10999, 0}},
       "",
       2,
       {"Caves Only", "My World"}},
      {"own room and text",
       {.text = "caves", .only_current = true, .current_ip = "192.0.2.7", .current_ports = {10998}},
       "",
       1,
       {"Caves Only"}},
      {"page size 101", {.page_size = 101}, "invalid lobby filter or pagination limit"},
      {"page 10001", {.page = 10001}, "invalid lobby filter or pagination limit"},
      {"negative page", {.page = -1}, "invalid lobby filter or pagination limit"},
      {"port 65536", {.port = 65536}, "invalid lobby filter or pagination limit"},
      {"text of 257 bytes",
       {.text = std::string(257, 'a')},
       "invalid lobby filter or pagination limit"},
      {"17 current ports",
       {.current_ports = std::vector<uint16_t>(17, 1)},
       "invalid lobby filter or pagination limit"},
      {"bad address", {.ip = "192.0.2"}, "invalid lobby IP filter"},
      {"zone in address", {.current_ip = "fe80::1%en0"}, "invalid lobby IP filter"},
  };
  // The cases share one service, so after the first search they run against the same cached
  // snapshot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    base::Error err = svc->Search(base::Context::Background(), c.q, &r);
    EXPECT_EQ(err.Message(), c.want_err);
    if (!c.want_err.empty()) {
      EXPECT_TRUE(r.rooms.empty());
      continue;
    }
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.page, c.page);
    EXPECT_EQ(r.page_size, c.page_size);
    if (!c.names.empty()) {
      EXPECT_EQ(Names(r), c.names);
    } else {
      EXPECT_EQ(r.rooms.size(), c.rooms);
    }
    // Cases without only_current give no address of the caller, so no room may be marked; with it,
    // each returned room must be.
    for (const auto& room : r.rooms) EXPECT_EQ(room.is_current, c.q.only_current);
  }
  // A single download for all cases also shows that refused queries do not trigger a refresh.
  EXPECT_EQ(fake_->Downloads(kEu), 1);
}

TEST_F(LobbyTest, TotalRecordLimit) {
  // Four full regions fill the snapshot; a fifth one is refused as a whole.
  const std::vector<std::string> names = {"eu-west-1", "us-east-1", "ap-east-1", "sa-east-1",
                                          "eu-north-1"};
  // The fixture's server was started with a shorter list of paths, so this test starts its own
  // with all five listings.
  auto fake = FakeLobby::Start({kDiscovery, "/eu-west-1-Steam.json.gz", "/us-east-1-Steam.json.gz",
                                "/ap-east-1-Steam.json.gz", "/sa-east-1-Steam.json.gz",
                                "/eu-north-1-Steam.json.gz"});
  ASSERT_TRUE(fake.ok());
  fake_ = std::move(*fake);
  fake_->Set(kDiscovery, Ok(Regions(names)));
  for (size_t k = 0; k < names.size(); ++k) {
    std::string s = "[";
    int n = k < 4 ? 20000 : 1;
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      // Ports run from 1 to 20000 and each region has its own last address byte, so no two rooms
      // share an endpoint.
      s += Room("r", "192.0.2." + std::to_string(k), 1 + i);
    }
    fake_->Set("/" + names[k] + "-Steam.json.gz", Ok(Gzip(s + "]")));
  }
  auto svc = NewService();
  Result r;
  // One room per page keeps the result small, while total still counts the whole snapshot. The
  // search succeeds because four regions loaded.
  ASSERT_FALSE(svc->Search(base::Context::Background(), {.page_size = 1}, &r));
  EXPECT_EQ(r.total, 80000);
  EXPECT_TRUE(r.partial);
  ASSERT_EQ(r.regions.size(), 5u);
  EXPECT_EQ(r.regions[4].error, "total lobby record limit reached");
  // The refused region still reports the record it held; only its rooms are left out.
  EXPECT_EQ(r.regions[4].record_count, 1);
  EXPECT_EQ(r.regions[3].error, "");
}

TEST(ServiceSettingsTest, LifetimeAndClientLimit) {
  struct Case {
    Duration ttl;
    std::optional<std::chrono::milliseconds> timeout;  // none: no client given
    Duration want_ttl;
    std::chrono::milliseconds want_timeout;
  };
  // A lifetime of 0 selects 45 s and is not clamped to 30, while 10 s and 90 s are pulled to the
  // nearer bound. A client limit of 0 or 30 s becomes 20 s, and 5 s is kept.
  const std::vector<Case> cases = {
      {seconds(0), std::nullopt, seconds(45), seconds(20)},
      {seconds(10), milliseconds(0), seconds(30), seconds(20)},
      {seconds(90), seconds(30), seconds(60), seconds(20)},
      {seconds(50), seconds(5), seconds(50), seconds(5)},
  };
  for (const Case& c : cases) {
    std::optional<https::ClientOptions> client;
    if (c.timeout) {
      client.emplace();
      client->timeout = *c.timeout;
    }
    auto s = Service::New(client, c.ttl);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->ttl(), c.want_ttl);
    EXPECT_EQ((*s)->client_timeout(), c.want_timeout);
  }
}

TEST(HelpersTest, RegionNames) {
  auto ok = ParseRegions(Regions({"us-east-1", "ap-southeast-12", "us-east-1", "eu-a-b-c-99"}));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The repeated name is dropped and the others keep the order in which they first appeared.
  EXPECT_EQ(*ok, (std::vector<std::string>{"us-east-1", "ap-southeast-12", "eu-a-b-c-99"}));
  // Near misses of the accepted form: no number, upper case, a number of 0, above 99 or with a
  // leading zero, an empty part, one part more than the accepted "eu-a-b-c-99", a one-letter first
  // part, a trailing space and an underscore.
  for (std::string bad : {"eu", "EU-1", "eu-0", "eu-west-100", "eu-west-01", "eu--1",
                          "eu-a-b-c-d-1", "e-west-1", "eu-west-1 ", "eu-we_st-1"}) {
    EXPECT_EQ(ParseRegions(Regions({bad})).error().Message(),
              "Klei lobby: unsafe region name in discovery response")
        << bad;
  }
  // A region that is not a string is reported as a malformed file, not as an unsafe name.
  EXPECT_EQ(ParseRegions(R"({"LobbyRegions":[{"Region":1}]})").error().Message(),
            "Klei lobby: invalid region discovery response");
}

TEST(HelpersTest, HttpDates) {
  const time_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  // The same moment in the three HTTP date forms. The second has a two-digit year, 94 for 1994,
  // and the third pads the day with a space and names no zone.
  for (std::string text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), want) << text;
  }
  // Right shape is not enough: 31 February and hour 25 are refused, and so is a zone other than
  // GMT.
  for (std::string text : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

TEST(HelpersTest, GzipMembers) {
  // A gzip body may consist of several members, whose contents are joined.
  auto two = Gunzip(Gzip("ab") + Gzip("cd"), 100);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, "abcd");
  // Bytes after the last member have to be another member; anything else makes the whole body
  // invalid, although "ab" was already unpacked.
  EXPECT_EQ(Gunzip(Gzip("ab") + "junk", 100).error().Message(),
            "Klei lobby: invalid gzip response");
  // Three bytes against a limit of 2 fail, while the next check shows that output exactly as long
  // as the limit passes.
  EXPECT_EQ(Gunzip(Gzip("abc"), 2).error().Message(),
            "Klei lobby: response exceeds decompression limit");
  EXPECT_TRUE(Gunzip(Gzip("ab"), 2).ok());
}

}  // namespace
}  // namespace pellmora::lobby
