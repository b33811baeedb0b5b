/*
 * Exercises the relay's CONNECT proxy at three levels. The address and target checks are called
 * directly, with a table standing in for DNS; the system resolver is run on a local io_context;
 * and whole tunnels go through a running relay on loopback. For the tunnels, a client opens one
 * QUIC stream per CONNECT, a replaced resolver gives a public-looking address, and a replaced
 * dialer turns that address into a local echo server. The resolver, dialer and idle settings are
 * shared by the whole process, so the fixture sets them before use and restores them when each
 * test ends.
 */
#include "internal/server/relay/connect_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/log.h"
#include "internal/quic/quic.h"
#include "internal/server/relay/clock.h"
#include "internal/server/relay/server.h"
#include "internal/shared/wire/frame.h"
#include "testing/relayclient/test_cert.h"

namespace pellmora::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Drives one coroutine to its end on an io_context of its own and returns its result. The optional
// lets T go without a default constructor.
template <typename T>
T RunCo(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  // run() returns once the coroutine has finished and no work is left, so the references the
  // lambda holds to this frame stay valid throughout, and out is filled before it is read.
  io.run();
  return std::move(*out);
}

TEST(PublicIPTest, RefusedBlocksOfBothFamilies) {
  const char* refused[] = {
      "0.1.2.3",
      "10.1.2.3",
      "100.64.0.1",
      "100.127.255.255",
      "127.0.0.1",
      "169.254.1.1",
      "172.16.0.1",
      "172.31.255.255",
      "192.0.0.8",
      "192.0.2.1",
      "192.168.1.1",
      "198.18.0.1",
      "198.19.255.255",
      "198.51.100.7",
      "203.0.113.9",
      "224.0.0.1",
      "239.255.255.250",
      "240.0.0.1",
      "255.255.255.255",
      "::",
      "::1",
      "::1.2.3.4",
      "64:ff9b::808:808",
      "64:ff9b:1::1",
      "2001::1",
      "2001:0:ffff::1",
      "2002::1",
      "fc00::1",
      "fd12:3456::1",
      "fe80::1",
      "ff02::1",
      "2001:db8::1",
      "::ffff:10.0.0.1",
      "::ffff:127.0.0.1",
      "::ffff:169.254.9.9",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(PublicIP(ip::make_address(text))) << text;
  }
  const char* allowed[] = {
      "8.8.8.8",
      "1.1.1.1",
      "100.63.255.255",
      "100.128.0.0",
      "172.15.255.255",
      "172.32.0.0",
      "192.0.1.1",
      "198.17.255.255",
      "198.20.0.0",
      "223.255.255.255",
      "93.184.216.34",
      "2606:4700::1111",
      "2001:4860:4860::8888",
      "::ffff:8.8.8.8",
      "2001:1::1",
      "64:ff9b:2::1",
  };
  for (const char* text : allowed) {
    EXPECT_TRUE(PublicIP(ip::make_address(text))) << text;
  }
  EXPECT_FALSE(PublicIP(ip::address()));  // the zero value
}

// A resolver over a fixed table; names it does not know fail. Records what it was asked.
struct TableResolver {
  std::map<std::string, std::vector<std::string>> table;
  std::vector<std::string> asked;

  // The returned function points back at this table, so the TableResolver must outlive every
  // lookup made through it.
  ConnectResolver Fn() {
    return [this](base::Context,
                  std::string host) -> asio::awaitable<base::Result<std::vector<ip::address>>> {
      // Recorded before the table is searched, so names that fail to resolve are in the list as
      // well.
      asked.push_back(host);
      auto it = table.find(host);
      // An unknown name is a lookup error, whereas a name listed with no addresses gives a
      // successful empty answer. ConnectTarget has to turn both into the same DNS refusal.
      if (it == table.end()) co_return base::NewError("no such host");
      std::vector<ip::address> out;
      for (const auto& a : it->second) out.push_back(ip::make_address(a));
      co_return out;
    };
  }
};

TEST(ConnectTargetTest, ChecksPortHostSuffixAndAddresses) {
  const std::string long_ok = std::string(244, 'a') + ".klei.com";  // 253 bytes
  const std::string too_long = "a" + long_ok;                       // 254 bytes
  TableResolver dns;
  dns.table = {
      {"klei.com", {"93.184.216.34"}},
      {"api.klei.com", {"93.184.216.35"}},
      {long_ok, {"93.184.216.36"}},
      {"store.steampowered.com", {"2606:4700::1", "93.184.216.37"}},
      {"v6.klei.com", {"2606:4700::2"}},
      {"empty.klei.com", {}},
      {"mixed.klei.com", {"93.184.216.34", "10.0.0.5"}},
      {"mapped.klei.com", {"::ffff:192.168.0.1"}},
      {"local6.klei.com", {"93.184.216.34", "fe80::1"}},
      {"under_score.klei.com", {"93.184.216.38"}},
  };
  // One string serves both outcomes: an endpoint never reads like a refusal text, so a target that
  // is wrongly let through, or wrongly refused, fails the comparison.
  struct Case {
    std::string target;
    std::string want;  // the endpoint, or the refusal text
  };
  const std::string kPort(kConnectBadPort), kHost(kConnectBadHost), kSuffix(kConnectNotAllowed),
      kDNS(kConnectDNSFailed), kPublic(kConnectNotPublic);
  // Grouped by the check expected to decide: accepted targets, then port, host name, suffix,
  // lookup and address. The port must be the exact text 443, so "0443" fails. "evilklei.com" ends
  // in an allowed suffix but not at a dot, so it is refused. The string with a zero byte is given
  // its length, 18, because a plain literal would end at "evil". "mixed" and "local6" list a
  // public address first and are still refused: one address that is not public spoils the whole
  // answer.
  const Case cases[] = {
      {"klei.com:443", "93.184.216.34:443"},
      {"KLEI.COM.:443", "93.184.216.34:443"},
      {"api.klei.com:443", "93.184.216.35:443"},
      {"[api.klei.com]:443", "93.184.216.35:443"},
      {"under_score.klei.com:443", "93.184.216.38:443"},
      {long_ok + ":443", "93.184.216.36:443"},
      {"store.steampowered.com:443", "93.184.216.37:443"},  // IPv4 preferred
      {"v6.klei.com:443", "[2606:4700::2]:443"},
      {"klei.com:80", kPort},
      {"klei.com", kPort},
      {"klei.com:", kPort},
      {"klei.com:0443", kPort},
      {"klei.com:443:443", kPort},
      {"[klei.com:443", kPort},
      {too_long + ":443", kHost},
      {"a b.klei.com:443", kHost},
      {"a@klei.com:443", kHost},
      {"a/klei.com:443", kHost},
      {"a\\klei.com:443", kHost},
      {"a\tklei.com:443", kHost},
      {"a\r\nklei.com:443", kHost},
      {std::string("evil\0.klei.com:443", 18), kHost},
      {"\x01.klei.com:443", kHost},
      {"caf\xc3\xa9.klei.com:443", kHost},
      {"[::1]:443", kHost},
      {"evilklei.com:443", kSuffix},
      {"klei.com.evil.net:443", kSuffix},
      {"127.0.0.1:443", kSuffix},
      {":443", kSuffix},
      {"nowhere.klei.com:443", kDNS},
      {"empty.klei.com:443", kDNS},
      {"mixed.klei.com:443", kPublic},
      {"mapped.klei.com:443", kPublic},
      {"local6.klei.com:443", kPublic},
  };
  const std::vector<std::string> suffixes = {"klei.com", "steampowered.com"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = RunCo(ConnectTarget(base::Context::Background(), c.target, suffixes, dns.Fn()));
    if (got.ok()) {
      std::ostringstream ep;
      // Streaming an endpoint puts an IPv6 address in brackets, hence "[2606:4700::2]:443" in the
      // table.
      ep << *got;
      EXPECT_EQ(ep.str(), c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // The lookup sees the normalised name, and refusals before it never reach DNS.
  EXPECT_EQ(std::count(dns.asked.begin(), dns.asked.end(), "klei.com"), 2);
  // Upper-case letters, brackets, spaces, control bytes and non-ASCII bytes all occur in the
  // targets above; finding one here would mean that a raw name got past the checks. The count of
  // two before this comes from "klei.com" and "KLEI.COM.", which must reach the resolver as the
  // same name.
  for (const std::string& h : dns.asked) {
    EXPECT_EQ(h.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_"), std::string::npos);
  }
}

TEST(ConnectTargetTest, SystemResolverRunsLookupsSideBySide) {
  // Several lookups at once on one I/O thread: each completes, none waits for another's answer.
  asio::io_context io;
  // A plain int is enough: the coroutines that raise it all run on the one thread inside io.run().
  int done = 0;
  for (int i = 0; i < 6; i++) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await SystemResolver()(base::Context::Background(), "localhost");
          if (r.ok() && !r->empty()) done++;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 6);
  // A cancelled lookup returns the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the lookup starts, so the result does not depend on how fast "localhost"
  // resolves.
  cancel();
  // The temporary resolver lives until the end of this full expression, and RunCo finishes the
  // coroutine within it.
  auto r = RunCo(SystemResolver()(ctx, "localhost"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

// ---- Through a relay ---------------------------------------------------------------------------

const std::string kToken(32, 't');
// Passes the public address check, which stays active in these tests; only the replaced dialer
// knows that it leads to the echo server.
const ip::address kEchoPublic = ip::make_address("93.184.216.34");

// A loopback TCP server that echoes each connection until the client half-closes, then
// half-closes its own side. Counts connections that ended.
class EchoServer {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname for the dialer to use.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // shutdown() wakes the accept4 call the acceptor is blocked in. The acceptor is joined before
  // conns_ is walked, because it is the thread that appends to it. Each connection thread ends
  // only when its peer ends or fails, so the relay has to be gone by now or the joins would wait.
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  // Waits until n connections have ended.
  bool WaitEnded(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The count covers the server's whole life and never goes down, so connections that ended
    // before the call are included. Returns false if the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        char buf[4096];
        for (;;) {
          ssize_t n = read(c, buf, sizeof(buf));
          // Zero is the peer's half-close and a negative value a broken connection; both lead to
          // the same closing steps.
          if (n <= 0) break;
          if (write(c, buf, n) != n) break;
        }
        shutdown(c, SHUT_WR);
        close(c);
        std::lock_guard lock(mu_);
        // Raised only after the socket is closed, so a successful WaitEnded means the server has
        // finished with that connection.
        ended_++;
        cv_.notify_all();
      });
    }
  }

  int fd_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

// Runs a relay with an operator token on loopback and keeps one QUIC connection to it for the
// length of a test. The test thread blocks in Run while the client's coroutines work on
// io_thread_.
class ConnectProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: the test program has the same pid in every suite on the machine.
    std::string tmpl = (std::filesystem::temp_directory_path() / "connect-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so tmpl holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
    ASSERT_FALSE(relayclient::WriteTestCert(dir_.string(), 24h * 90, &cert_));
    // The echo server stands for a public HTTPS host under an allowed name.
    const uint16_t echo_port = echo_.port();
    SetConnectSeamForTesting(
        [](base::Context,
           std::string host) -> asio::awaitable<base::Result<std::vector<ip::address>>> {
          if (host == "echo.example.com") co_return std::vector<ip::address>{kEchoPublic};
          if (host == "private.example.com") {
            co_return std::vector<ip::address>{ip::make_address("10.1.2.3")};
          }
          co_return base::NewError("no such host");
        },
        [echo_port](base::Context ctx,
                    ip::tcp::endpoint ep) -> asio::awaitable<base::Result<ip::tcp::socket>> {
          // Accepts only the address the resolver gave, on port 443. A tunnel that works therefore
          // shows that the relay dialled exactly the endpoint it had checked.
          if (ep != ip::tcp::endpoint(kEchoPublic, 443)) {
            co_return base::NewError("connection refused");
          }
          co_return co_await SystemDialer()(
              ctx, ip::tcp::endpoint(ip::make_address("127.0.0.1"), echo_port));
        });
    Config c;
    c.listen = "127.0.0.1:0";
    c.token = kToken;
    c.public_ips = {{"127.0.0.1", "127.0.0.1"}};
    c.cert_file = cert_.cert_file;
    c.key_file = cert_.key_file;
    c.proxy_suffixes = {"example.com"};
    std::random_device rd;
    // The start is even and lies between 20000 and 30998 (20000 + 5499 * 2), and the window is 100
    // ports wide, so the highest port is 31097. The random start makes it unlikely that test
    // programs running side by side want the same ports.
    c.port_min = static_cast<uint16_t>(20000 + (rd() % 5500) * 2);
    c.port_max = static_cast<uint16_t>(c.port_min + 99);
    sink_ = std::make_shared<Lines>();
    // Time for the node stands still until a test calls Advance, so a slow machine cannot make a
    // tunnel idle out.
    clock_ = LoopClock::Manual();
    auto s = Server::Start(base::Context::Background(), base::Logger(sink_, base::Level::kInfo),
                           std::move(c), clock_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    io_thread_ = std::thread([this] {
      // Without the guard, run() would return as soon as io_ had nothing to do, and a later Run
      // would wait forever for its result.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    auto t = quic::Transport::Open(quic::Address{"127.0.0.1", 0});
    ASSERT_TRUE(t.ok());
    transport_ = *t;
    // An Error is true when it holds a failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(Run(Open()));
  }
  void TearDown() override {
    // conn_ is still empty when Open failed to dial.
    if (conn_) conn_.CloseWithError(0, "done");
    server_.reset();
    transport_.Close();
    // The work guard keeps run() going, so the thread can be joined only after stop().
    io_.stop();
    io_thread_.join();
    // Both settings belong to the process and not to the server, so leaving them in place would
    // affect the tests that follow.
    SetConnectSeamForTesting(nullptr, nullptr);
    SetConnectIdleForTesting(0ms, 0ms);
    std::filesystem::remove_all(dir_);
  }

  // Keeps each log record as its JSON line. The relay may write while the test thread searches, so
  // both sides take the lock.
  struct Lines : base::LogSink {
    void Write(const base::Record& r) override {
      std::lock_guard lock(mu);
      all.push_back(base::FormatJsonRecord(r));
    }
    // Matches plain text within one line, so an expected fragment must have its fields in the
    // order in which the record prints them.
    bool Has(const std::string& part) {
      std::lock_guard lock(mu);
      for (const auto& l : all) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    }
    std::mutex mu;
    std::vector<std::string> all;
  };

  // Runs a coroutine on io_ and blocks the caller until its result arrives. Call it from the test
  // thread only: on io_thread_ it would block the one thread that could finish the coroutine.
  // Because it blocks, a lambda coroutine written in the call keeps its captures until it is done.
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    std::promise<std::optional<T>> done;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          std::optional<T> out;
          out.emplace(co_await std::move(aw));
          done.set_value(std::move(out));
        },
        asio::detached);
    return std::move(*done.get_future().get());
  }

  // Dials the relay and opens a room with the operator token.
  asio::awaitable<base::Error> Open() {
    quic::ClientConfig cc;
    cc.alpn = "pellmora/1";
    // An empty error means acceptance, so the certificate generated in SetUp passes whatever its
    // fingerprint.
    cc.verify_peer = [](std::span<const uint8_t>) { return base::Error(); };
    cc.idle_timeout = 30s;
    // The limit covers the dial and the opening of the stream; the JSON exchange below does not
    // take ctx.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto conn = co_await transport_.Dial(ctx, *quic::Address::Parse(server_->Addr()), cc);
    if (!conn.ok()) co_return conn.error();
    conn_ = *conn;
    auto ctrl = co_await conn_.OpenStream(ctx);
    if (!ctrl.ok()) co_return ctrl.error();
    control_ = *ctrl;
    wire::Hello h;
    h.token = kToken;
    h.shards = std::vector<std::string>{"Master"};
    if (auto err = co_await wire::WriteJSON(control_, h)) co_return err;
    wire::Welcome w;
    if (auto err = co_await wire::ReadJSON(control_, &w)) co_return err;
    // A refused Hello still arrives as a readable Welcome, so the refusal has to be taken from its
    // text.
    if (!w.error.empty()) co_return base::NewError(w.error);
    co_return base::Error();
  }

  // Opens a CONNECT stream for target and returns the relay's answer text ("" for success).
  asio::awaitable<base::Result<std::string>> Connect(std::string target, quic::Stream* out) {
    // Each CONNECT has a stream of its own, which becomes the tunnel after an empty answer. An
    // error result means that the exchange itself failed; a refusal by the relay is a successful
    // result with text in it.
    auto s = co_await conn_.OpenStream(base::Context::Background());
    if (!s.ok()) co_return s.error();
    *out = *s;
    wire::ConnectRequest req;
    req.target = target;
    if (auto err = co_await wire::WriteJSON(*out, req)) co_return err;
    wire::ConnectResult res;
    if (auto err = co_await wire::ReadJSON(*out, &res)) co_return err;
    co_return res.error;
  }

  static asio::awaitable<base::Result<std::string>> ReadAll(quic::Stream s) {
    std::string got;
    std::vector<uint8_t> buf(8192);
    // Set once, so the five seconds cover the whole read and not each part of it.
    s.SetReadDeadline(base::Clock::now() + 5s);
    for (;;) {
      auto n = co_await s.Read(buf);
      if (!n.ok()) co_return n.error();
      // Zero bytes mark the orderly end of the stream; a reset or a missed deadline comes back as
      // an error instead, and what was read so far is dropped.
      if (*n == 0) co_return got;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  }

  std::filesystem::path dir_;
  relayclient::TestCert cert_;
  // Built with the fixture, so its port is known before SetUp runs, and destroyed after TearDown
  // has stopped the relay, which its destructor relies on.
  EchoServer echo_;
  std::shared_ptr<Lines> sink_;
  std::shared_ptr<LoopClock> clock_;  // the node's; only the idle test moves it
  std::unique_ptr<Server> server_;
  asio::io_context io_;
  std::thread io_thread_;
  quic::Transport transport_;
  quic::Connection conn_;
  quic::Stream control_;
};

TEST_F(ConnectProxyTest, CopiesBothWaysWithHalfClose) {
  quic::Stream s;
  auto answer = Run(Connect("echo.example.com:443", &s));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(*answer, "");
  // More than one copy buffer each way, then our half-close: the echo server sees the end of
  // data, answers everything and ends its side, which ends the stream toward us.
  std::string payload;
  // 100000 bytes fill three copy buffers of 32768 and part of a fourth. The letters repeat every
  // 26 bytes and 32768 leaves a remainder of 8, so each buffer starts at a different letter and
  // two swapped buffers would show in the comparison.
  for (int i = 0; i < 100000; i++) payload.push_back(static_cast<char>('a' + i % 26));
  auto echoed = Run([&]() -> asio::awaitable<base::Result<std::string>> {
    // The coroutine does not start until it is awaited below, so everything is written and the
    // sending side closed before the first read, and its five-second deadline starts only then.
    auto reader = ReadAll(s);
    auto err = co_await s.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (err) co_return err;
    (void)s.CloseWrite();
    co_return co_await std::move(reader);
  }());
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_EQ(echoed->size(), payload.size());
  EXPECT_TRUE(*echoed == payload);
  // The echo server sees its input end only if the relay passes our half-close on to the TCP side.
  EXPECT_TRUE(echo_.WaitEnded(1, 3s));
  EXPECT_TRUE(sink_->Has(R"("msg":"CONNECT","target":"echo.example.com:443")"));
}

// The cases follow the order of the checks: port, host name, suffix, lookup, address. They share
// one connection, so each later case also shows that a refusal ends its own stream and not the
// connection.
TEST_F(ConnectProxyTest, RefusalsAreAnsweredAndLogged) {
  struct Case {
    std::string target;
    std::string_view want;
  };
  const Case cases[] = {
      {"echo.example.com:80", kConnectBadPort},
      {"echo example.com:443", kConnectBadHost},
      {"echo.example.org:443", kConnectNotAllowed},
      {"missing.example.com:443", kConnectDNSFailed},
      {"private.example.com:443", kConnectNotPublic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    quic::Stream s;
    auto answer = Run(Connect(c.target, &s));
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(*answer, c.want);
    // The relay ends the stream after its answer.
    auto rest = Run(ReadAll(s));
    // The stream may end cleanly or with an error; what matters is that no bytes follow the
    // answer.
    EXPECT_TRUE(!rest.ok() || rest->empty());
    EXPECT_TRUE(sink_->Has(R"("msg":"CONNECT rejected","target":")" + c.target + R"(","reason":")" +
                           std::string(c.want) + "\""));
  }
}

// Replaces the resolver and dialer that SetUp installed; TearDown restores the system ones. The
// target passes every check and only the dial fails, which must not be logged as a rejection.
TEST_F(ConnectProxyTest, UnreachableDestinationIsAnsweredWithoutLog) {
  // Resolves to a public address the dialer cannot reach.
  SetConnectSeamForTesting(
      [](base::Context, std::string) -> asio::awaitable<base::Result<std::vector<ip::address>>> {
        co_return std::vector<ip::address>{ip::make_address("93.184.216.99")};
      },
      [](base::Context, ip::tcp::endpoint) -> asio::awaitable<base::Result<ip::tcp::socket>> {
        co_return base::NewError("connection refused");
      });
  quic::Stream s;
  auto answer = Run(Connect("down.example.com:443", &s));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(*answer, kConnectUnreachable);
  EXPECT_FALSE(sink_->Has("CONNECT rejected"));
}

TEST_F(ConnectProxyTest, ConnectionEndClosesTcpAtOnce) {
  quic::Stream a, b;
  for (quic::Stream* s : {&a, &b}) {
    auto answer = Run(Connect("echo.example.com:443", s));
    ASSERT_TRUE(answer.ok() && answer->empty());
  }
  // Both tunnels carry data; then the client's connection goes away without ending its streams.
  for (quic::Stream* s : {&a, &b}) {
    // A completed round trip proves that the TCP side is up before the connection is closed, so
    // the test really covers tunnels in the middle of copying.
    auto round = Run([s]() -> asio::awaitable<base::Result<std::string>> {
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      if (auto err = co_await s->Write(ping)) co_return err;
      std::vector<uint8_t> buf(16);
      s->SetReadDeadline(base::Clock::now() + 5s);
      auto n = co_await s->Read(buf);
      if (!n.ok()) co_return n.error();
      co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
    }());
    ASSERT_TRUE(round.ok()) << round.error().Message();
    EXPECT_EQ(*round, "ping");
  }
  conn_.CloseWithError(0, "bye");
  // The node's clock does not move in this test, so the idle deadline cannot be what ends the two
  // TCP connections.
  EXPECT_TRUE(echo_.WaitEnded(2, 3s));
}

TEST_F(ConnectProxyTest, IdleTunnelsEndAndBusyOnesStay) {
  // Short deadlines: 400 ms idle, moved at most every 100 ms.
  SetConnectIdleForTesting(400ms, 100ms);
  quic::Stream idle, busy;
  for (quic::Stream* s : {&idle, &busy}) {
    auto answer = Run(Connect("echo.example.com:443", s));
    ASSERT_TRUE(answer.ok() && answer->empty());
  }
  auto trip = [&](quic::Stream* s) {
    return Run([s]() -> asio::awaitable<base::Result<std::string>> {
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      if (auto err = co_await s->Write(ping)) co_return err;
      std::vector<uint8_t> buf(4);
      s->SetReadDeadline(base::Clock::now() + 2s);
      // The echo may arrive in pieces; ReadFull waits for all four bytes. The deadline above is
      // the client's own, in real time, apart from the node's clock.
      if (auto err = co_await s->ReadFull(buf)) co_return err;
      co_return std::string(reinterpret_cast<char*>(buf.data()), buf.size());
    }());
  };
  // The busy tunnel carries data every 150 ms of the node's clock for three idle periods and
  // stays open; the idle one is ended by its deadline meanwhile.
  for (int i = 0; i < 8; i++) {
    auto got = trip(&busy);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Message();
    EXPECT_EQ(*got, "ping");
    clock_->Advance(150ms);
  }
  EXPECT_TRUE(echo_.WaitEnded(1, 2s));
  // The idle tunnel never carried data, so bytes here would belong to another stream.
  auto rest = Run(ReadAll(idle));
  EXPECT_TRUE(!rest.ok() || rest->empty());
  SetConnectIdleForTesting(0ms, 0ms);
}

}  // namespace
}  // namespace pellmora::relay
