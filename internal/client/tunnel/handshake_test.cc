// Start, refusals, control answers and close reasons against a scripted stand-in relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "internal/base/lookup_test_util.h"
#include "internal/client/tunnel/session_impl.h"
#include "internal/client/tunnel/test_util.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/shared/wire/datagram.h"
#include "testing/scriptrelay/scriptrelay.h"

namespace pellmora::tunnel {
namespace {

using namespace std::chrono_literals;
using scriptrelay::Script;
using scriptrelay::StandIn;
using testutil::WaitUntil;

// Builds a Welcome that Start accepts with ConfigFor's settings: an IPv4 address, and one
// unprivileged, distinct port for each of the two shards. The error stays empty, which is what
// makes it an acceptance.
wire::Welcome Room(std::vector<uint16_t> ports = {11000, 11001}) {
  wire::Welcome w;
  w.public_ip = "203.0.113.7";
  w.ports = std::move(ports);
  return w;
}

Config ConfigFor(const StandIn& s) {
  Config c;
  c.address = s.Addr();
  c.token = "operator-token";
  c.fingerprint = s.Fingerprint();
  c.shards = {"Master", "Caves"};
  return c;
}

TEST(Handshake, StartsAndSendsTheSettings) {
  Script sc;
  sc.welcome = Room();
  StandIn relay(sc);
  Config c = ConfigFor(relay);
  c.start_paused = true;
  c.port_hint = {11000};
  // Fills in 20000 to 20099, more than the Hello carries. Dropping the first 100 - 64 = 36 leaves
  // 20036 to 20099, the two ends checked below.
  for (uint16_t p = 0; p < 100; p++) c.avoid_ports.push_back(20000 + p);
  auto s = Start(base::Context::Background(), {}, c);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->PublicIP(), "203.0.113.7");
  EXPECT_EQ((*s)->Ports(), (std::vector<uint16_t>{11000, 11001}));
  // rfind with position 0 matches only at the start of the string, so this is a prefix test. The
  // proxy's port is left out because it is not known in advance.
  EXPECT_EQ((*s)->ProxyURL().rfind("http://127.0.0.1:", 0), 0u) << (*s)->ProxyURL();
  auto h = relay.hello();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->token, "operator-token");
  EXPECT_EQ(*h->shards, c.shards);
  EXPECT_TRUE(h->start_paused);
  EXPECT_EQ(h->port_hint, c.port_hint);
  // Only the last 64 ports to avoid travel.
  ASSERT_EQ(h->avoid_ports.size(), 64u);
  EXPECT_EQ(h->avoid_ports.front(), 20036);
  EXPECT_EQ(h->avoid_ports.back(), 20099);
  {
    // The flag is read under the session's mutex because its tasks run alongside the test. The
    // block ends before Stats and Close, so neither can meet a lock this thread still holds.
    std::lock_guard lock((*s)->impl().mu);
    EXPECT_FALSE((*s)->impl().forwarding);
  }
  tunnel::Stats st = (*s)->Stats();
  EXPECT_EQ(st.rtt_source, "handshake");
  EXPECT_GT(st.rtt_ms, 0);
  EXPECT_FALSE(st.last_activity.has_value());
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());  // same result, still waits for the tasks
  EXPECT_TRUE((*s)->Done().Done());
  // A Close asked for by the caller is not a failure: Done is set while Err stays empty.
  // CloseReasons covers the ends that do leave an error.
  EXPECT_FALSE((*s)->Err());
  // The running session closes with code 0.
  auto* app = base::As<quic::ApplicationError>(relay.WaitClosed(3s));
  // As yields null when the connection ended in some other way than an application close, so the
  // pointer is checked before its code is read.
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->code(), 0u);
}

// The text shown to the player is chosen by the refusal's code, never by the relay's own words:
// each case sends the same error string and expects a different or a generic text. An unknown code
// such as "teapot" is reported as an empty code, with the generic text and no retry.
TEST(Handshake, RefusalsCarryThePlayerTexts) {
  struct Case {
    const char* code;
    const char* want_code;
    const char* text;
    bool retryable;
  };
  const Case cases[] = {
      {"auth", "auth", "中转节点拒绝了本次授权（凭据无效或已过期），请重试或重新登录", false},
      {"capacity", "capacity", "中转节点已满，暂时无法分配房间", true},
      {"account_limit", "account_limit",
       "该账号的上一个房间仍在运行或正在释放（每个账号同时只能开 1 个房间）", true},
      {"ports_exhausted", "ports_exhausted", "中转节点的公网端口已用完，请稍后再试", false},
      {"bad_request", "bad_request", "中转节点拒绝了客户端请求，请更新 Pellmora", false},
      {"teapot", "", "relay rejected authentication or port allocation", false},
      {"", "", "relay rejected authentication or port allocation", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    Script sc;
    // A non-empty error is what turns the Welcome into a refusal. A code alone does not, as the
    // "code beside empty error" case of WelcomeChecks shows.
    sc.welcome.error = "whatever the relay says";
    sc.welcome.code = tc.code;
    StandIn relay(sc);
    auto s = Start(base::Context::Background(), {}, ConfigFor(relay));
    ASSERT_FALSE(s.ok());
    const auto* rej = base::As<RejectError>(s.error());
    ASSERT_NE(rej, nullptr) << s.error().Message();
    EXPECT_EQ(s.error().Message(), tc.text);
    EXPECT_EQ(rej->Code(), tc.want_code);
    EXPECT_EQ(rej->Retryable(), tc.retryable);
    // The relay frees what it allocated: the connection ends with code 1.
    auto* app = base::As<quic::ApplicationError>(relay.WaitClosed(3s));
    ASSERT_NE(app, nullptr);
    // Code 1 marks a start that did not complete, where a session that ran and was closed ends
    // with code 0.
    EXPECT_EQ(app->code(), 1u);
    EXPECT_EQ(app->reason(), "session initialization failed");
  }
}

TEST(Handshake, WelcomeChecks) {
  struct Case {
    const char* name;
    wire::Welcome welcome;
    // When empty, the relay's own choice of ports is accepted. When set to 11000 and 11001, an
    // answer of 11000 and 11002 fails although both ports are valid in themselves.
    std::vector<uint16_t> preferred;
    const char* want;  // empty: success
  };
  wire::Welcome code_without_error = Room();
  code_without_error.code = "capacity";
  wire::Welcome v6 = Room();
  v6.public_ip = "::1";
  // An IPv4 address in its IPv6-mapped form still counts as IPv4 and passes, while the plain IPv6
  // address "::1" above is refused.
  wire::Welcome mapped = Room();
  mapped.public_ip = "::ffff:203.0.113.9";
  const Case cases[] = {
      {"privileged", Room({80, 11000}), {}, "relay returned a privileged or duplicate game port"},
      {"duplicate", Room({11000, 11000}), {}, "relay returned a privileged or duplicate game port"},
      {"one port", Room({11000}), {}, "relay returned the wrong number of ports"},
      {"ipv6", v6, {}, "relay returned an invalid IPv4 address"},
      {"not preferred",
       Room({11000, 11002}),
       {11000, 11001},
       "relay did not allocate the requested game ports"},
      {"preferred", Room({11000, 11001}), {11000, 11001}, ""},
      {"code beside empty error", code_without_error, {}, ""},
      {"mapped ipv4", mapped, {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script sc;
    sc.welcome = tc.welcome;
    StandIn relay(sc);
    Config c = ConfigFor(relay);
    c.preferred_ports = tc.preferred;
    auto s = Start(base::Context::Background(), {}, c);
    // want is a char pointer, so comparing it with "" would compare addresses; the temporary
    // string compares the text.
    if (std::string(tc.want).empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), tc.want);
    auto* app = base::As<quic::ApplicationError>(relay.WaitClosed(3s));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->code(), 1u);
  }
}

// The Hello carries the token, so the certificate must be checked before it is sent: a relay with
// another certificate must not receive the credential.
TEST(Handshake, WrongPinSendsNoHello) {
  StandIn relay(Script{});
  Config c = ConfigFor(relay);
  c.fingerprint = std::string(64, 'a');
  auto s = Start(base::Context::Background(), {}, c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "connect to relay: relay certificate fingerprint mismatch");
  // Anything the client sent has reached the relay once it has seen the handshake end.
  EXPECT_TRUE(WaitUntil([&] { return relay.handshakes_failed() > 0; }, 3s));
  EXPECT_FALSE(relay.hello().has_value());
}

TEST(Handshake, SilentRelayAndCancellation) {
  Script sc;
  // The connection comes up and the relay receives the Hello but sends no Welcome, which leaves
  // Start waiting for the allocation.
  sc.answer_hello = false;
  {
    // The start limit's deadline (here the caller's, shorter) ends the wait for the Welcome.
    StandIn relay(sc);
    // The 700 ms must leave time to connect and send the Hello. If they ran out earlier, the error
    // would belong to an earlier step and not to reading the allocation.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 700ms);
    auto s = Start(ctx, {}, ConfigFor(relay));
    cancel();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message().rfind("read relay allocation failed", 0), 0u)
        << s.error().Message();
    // The message names the step that failed, while Is finds the cause beneath it, so callers can
    // tell a deadline from a cancellation without parsing text.
    EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded));
    auto* app = base::As<quic::ApplicationError>(relay.WaitClosed(3s));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->code(), 1u);
    EXPECT_EQ(app->reason(), "session initialization cancelled");
  }
  {
    StandIn relay(sc);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      // Cancelling only once the Hello has arrived makes sure that the wait for the Welcome is
      // interrupted, not the connecting before it.
      WaitUntil([&] { return relay.hello().has_value(); }, 3s);
      cancel();
    });
    auto s = Start(ctx, {}, ConfigFor(relay));
    // The join has to come before the assertions: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().Message();
    auto* app = base::As<quic::ApplicationError>(relay.WaitClosed(3s));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->code(), 1u);
  }
}

TEST(Handshake, ForwardingSwitchOutcomes) {
  struct Case {
    const char* name;
    // Returning nullopt sends no answer at all, which is how the last case runs into the control
    // timeout.
    std::function<std::optional<wire::ControlResult>(const wire::Control&)> answer;
    bool active;
    const char* want;  // SetForwarding's error, empty for success
    // A plain rejection leaves the session running in its old state. After a wrong acknowledgement
    // or silence the client cannot tell which state the relay is in, and the session ends with
    // that same error.
    bool session_ends;
  };
  const Case cases[] = {
      {"resume acknowledged",
       [](const wire::Control& c) {
         return wire::ControlResult{c.active, ""};
       },
       true, "", false},
      {"pause acknowledged",
       [](const wire::Control& c) {
         return wire::ControlResult{c.active, ""};
       },
       false, "", false},
      {"rejected",
       [](const wire::Control& c) {
         return wire::ControlResult{c.active, "no"};
       },
       true, "relay rejected forwarding state change", false},
      {"other state",
       [](const wire::Control& c) {
         return wire::ControlResult{!c.active, ""};
       },
       true, "relay acknowledged an unexpected forwarding state", true},
      {"no answer", [](const wire::Control&) { return std::optional<wire::ControlResult>(); }, true,
       "forwarding control response timed out", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script sc;
    sc.welcome = Room();
    sc.on_control = tc.answer;
    StandIn relay(sc);
    Config c = ConfigFor(relay);
    c.start_paused = true;
    auto s = Start(base::Context::Background(), {}, c);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (*s)->impl().control_timeout = 500ms;
    base::Error e = (*s)->SetForwarding(tc.active);
    EXPECT_EQ(e.Message(), tc.want);
    if (tc.session_ends) {
      EXPECT_TRUE((*s)->Done().WaitFor(3s));
      EXPECT_EQ((*s)->Err().Message(), tc.want);
      // Once the session has ended, a further switch reports the closed session, not the error
      // that ended it; that one stays in Err.
      EXPECT_EQ((*s)->SetForwarding(true).Message(), "relay session is closed");
    } else {
      EXPECT_FALSE((*s)->Done().Done());
      std::lock_guard lock((*s)->impl().mu);
      // The last operand is true when want is the empty string. The session started paused, so
      // only an acknowledged resume gives true; a rejected resume has active true but a non-empty
      // want, and forwarding must still be false.
      EXPECT_EQ((*s)->impl().forwarding, tc.active && !*tc.want);
    }
    // Exactly one control reached the relay, so the SetForwarding call on an ended session sent
    // nothing.
    EXPECT_EQ(relay.controls(), std::vector<bool>{tc.active});
  }
}

TEST(Handshake, CloseReasons) {
  struct Case {
    const char* name;
    std::optional<std::pair<uint64_t, std::string>> close;
    bool unsolicited;
    std::chrono::milliseconds idle;
    // One end can match several errors: a close for "paused too long" is both ErrPausedTooLong and
    // the general ErrRelayClosed. Loss of the network matches ErrRelayLost but not ErrRelayClosed,
    // since the relay never said goodbye.
    std::vector<base::Error> is;
    std::vector<base::Error> is_not;
    const char* text;
  };
  const Case cases[] = {
      {"paused too long",
       std::make_pair(0, "paused too long"),
       false,
       30s,
       {ErrPausedTooLong, ErrRelayClosed},
       {ErrClosedByAdministrator, ErrRelayLost},
       "relay closed the session: paused too long"},
      {"administrator",
       std::make_pair(0, "closed by administrator"),
       false,
       30s,
       {ErrClosedByAdministrator, ErrRelayClosed},
       {ErrPausedTooLong},
       "relay closed the session: closed by administrator"},
      {"other reason",
       std::make_pair(0, "control closed"),
       false,
       30s,
       {ErrRelayClosed},
       {ErrPausedTooLong, ErrClosedByAdministrator},
       "relay closed the session"},
      {"idle",
       std::nullopt,
       false,
       1s,
       {ErrRelayLost},
       {ErrRelayClosed},
       "network to the relay was lost"},
      {"unsolicited",
       std::nullopt,
       true,
       30s,
       {},
       {ErrRelayClosed},
       "relay sent an unsolicited control response"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script sc;
    sc.welcome = Room();
    sc.close_after_welcome = tc.close;
    sc.unsolicited = tc.unsolicited;
    sc.idle_timeout = tc.idle;
    // A close right after the Welcome may beat the datagram check, which is not what is tested
    // here: such a start is tried again on a fresh relay.
    std::unique_ptr<StandIn> relay;
    // Starts out as an error so that the loop makes its first attempt.
    base::Result<std::unique_ptr<Session>> s = base::NewError("not started");
    for (int attempt = 0; attempt < 5 && !s.ok(); ++attempt) {
      relay = std::make_unique<StandIn>(sc);
      s = Start(base::Context::Background(), {}, ConfigFor(*relay));
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE((*s)->Done().WaitFor(10s));
    base::Error err = (*s)->Err();
    EXPECT_EQ(err.Message(), tc.text);
    for (const auto& e : tc.is) EXPECT_TRUE(base::Is(err, e)) << e.Message();
    for (const auto& e : tc.is_not) EXPECT_FALSE(base::Is(err, e)) << e.Message();
    // Closing a session that has already ended succeeds, and the check below shows that it does
    // not overwrite the first reason.
    EXPECT_FALSE((*s)->Close());
    EXPECT_EQ((*s)->Err().Message(), tc.text);
  }
}

// The context given to Start governs the whole session, not just the start. A caller must keep it
// uncancelled for as long as the session is wanted.
TEST(Handshake, CallerCancellationEndsTheSession) {
  Script sc;
  sc.welcome = Room();
  StandIn relay(sc);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = Start(ctx, {}, ConfigFor(relay));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  cancel();
  ASSERT_TRUE((*s)->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is((*s)->Err(), base::ErrCanceled)) << (*s)->Err().Message();
  EXPECT_EQ((*s)->Stats().proxy_connections, 0);
}

}  // namespace
}  // namespace pellmora::tunnel

namespace pellmora::tunnel {
namespace {

// A game socket on 127.0.0.1 at a free port, which then serves as the room port.
struct Game {
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind. getsockname
  // then reads it back, and ntohs turns it into host order for use in a Welcome or an address.
  Game() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Game() { close(fd); }
  // The next datagram and where it came from.
  std::optional<std::pair<std::string, sockaddr_in>> Recv(std::chrono::milliseconds t) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error, and both come back as nullopt. A timeout of
    // 0 ms only looks at what is already queued.
    if (poll(&p, 1, static_cast<int>(t.count())) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, n), from);
  }
  int fd;
  uint16_t port;
};

// Collects the frames of one message in the order they are cut, so that a test can send them one
// by one and hold some back.
std::vector<wire::FramePtr> Fragments(uint16_t route, uint64_t peer, uint64_t message,
                                      const std::string& payload) {
  std::vector<wire::FramePtr> out;
  (void)wire::EachFragment(
      route, peer, message,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
      [&](wire::FramePtr f) { out.push_back(std::move(f)); });
  return out;
}

TEST(Datagrams, EpochsAndNumbering) {
  Game game;
  Script sc;
  sc.welcome.public_ip = "203.0.113.7";
  // The game's socket stands in for the room port: what the relay sends on route 0 arrives at this
  // port on 127.0.0.1. One port goes with the one shard configured below.
  sc.welcome.ports = std::vector<uint16_t>{game.port};
  StandIn relay(sc);
  Config c;
  c.address = relay.Addr();
  c.token = "operator-token";
  c.fingerprint = relay.Fingerprint();
  c.shards = {"Master"};
  auto s = Start(base::Context::Background(), {}, c);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  quic::Connection conn = relay.conn();

  // Half a message before a pause, the other half after the resume: never delivered.
  const std::string two(1500, 'h');
  auto half = Fragments(0, 7, 1, two);
  ASSERT_FALSE(conn.SendDatagram(half[0]->Bytes()));
  auto& impl = (*s)->impl();
  WaitUntil(
      [&] {
        size_t held = 0;
        // The reassembler is looked at on the session's I/O thread, where incoming datagrams are
        // handled. The pause must wait until the fragment is held, or the half could arrive after
        // the switch and the test would prove nothing.
        impl.RunOnIo([&] { held = impl.reassembler->Pending(); });
        return held == 1;
      },
      3s);
  ASSERT_FALSE((*s)->SetForwarding(false));
  ASSERT_FALSE((*s)->SetForwarding(true));
  // Had the first half survived the pause, this fragment would complete the message and the game
  // would receive all 1500 bytes.
  ASSERT_FALSE(conn.SendDatagram(half[1]->Bytes()));
  EXPECT_FALSE(game.Recv(300ms).has_value());

  // Two remote players get one loopback socket each; the game's answers are numbered 1, 2, 3
  // across both and carry each player's route and peer.
  for (uint64_t peer : {11, 12}) {
    // The relay's message numbers here are 111 and 112. The client's answers are numbered
    // independently of them and start at 1.
    for (auto& f : Fragments(0, peer, 100 + peer, "hello " + std::to_string(peer))) {
      ASSERT_FALSE(conn.SendDatagram(f->Bytes()));
    }
  }
  std::map<std::string, sockaddr_in> from;
  for (int i = 0; i < 2; i++) {
    auto got = game.Recv(2s);
    ASSERT_TRUE(got.has_value());
    // The two greetings may arrive in either order, so the sender is filed under the text and not
    // under the position.
    from[got->first] = got->second;
  }
  ASSERT_EQ(from.size(), 2u);
  EXPECT_NE(from["hello 11"].sin_port, from["hello 12"].sin_port);
  EXPECT_EQ((*s)->Stats().peers, 2);
  auto answer = [&](const std::string& to, const std::string& text) {
    // The answer goes to the loopback port its player's greeting came from; that port is what
    // tells the session which peer it is for. The name must be one of the two greetings in the
    // map.
    sendto(game.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from[to]),
           sizeof(sockaddr_in));
  };
  // Each answer goes out once the one before it has reached the relay, so the order is known.
  auto relayed = [&](size_t n) {
    return WaitUntil([&] { return relay.datagrams().size() >= n; }, 2s);
  };
  answer("hello 11", "a");
  relayed(1);
  answer("hello 12", "b");
  relayed(2);
  answer("hello 11", "c");
  relayed(3);
  std::vector<std::vector<uint8_t>> got = relay.datagrams();
  ASSERT_EQ(got.size(), 3u);
  const uint64_t want_peer[] = {11, 12, 11};
  for (size_t i = 0; i < 3; i++) {
    auto h = wire::ParseHeader(got[i]);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->route, 0);
    EXPECT_EQ(h->peer, want_peer[i]);
    // Expects message 1 for peer 11, 2 for peer 12 and 3 for peer 11. A separate counter for each
    // peer would give 1, 1, 2 instead.
    EXPECT_EQ(h->message, i + 1);
  }
  EXPECT_EQ((*s)->Stats().packets_out, 3u);
}

using Answer = base::Result<std::vector<std::string>>;

// A relay host name goes through the lookup the start is given: the first IPv4 address of the
// answer is dialled, a failure comes back unchanged under the step's words.
TEST(Handshake, RelayNameLookup) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want_err;  // empty: the start succeeds
  };
  const Case cases[] = {
      {"IPv6 before IPv4", std::vector<std::string>{"2001:db8::1", "127.0.0.1"}, ""},
      {"lookup failure", base::NewError("lookup relay.test: Host not found (authoritative)"),
       "resolve relay: lookup relay.test: Host not found (authoritative)"},
      {"no addresses", std::vector<std::string>{},
       "resolve relay: relay hostname returned no addresses"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script sc;
    sc.welcome = Room();
    StandIn relay(sc);
    Config c = ConfigFor(relay);
    c.address = "relay.test" + relay.Addr().substr(relay.Addr().rfind(':'));
    auto s = Start(base::Context::Background(), {}, c,
                   [answer = tc.answer](const std::string& host) -> Answer {
                     // The lookup must be asked for the bare host, without the port. Any other
                     // question comes back as an error that names it, which then shows up in the
                     // failed start's message.
                     if (host != "relay.test") return base::NewError("asked for " + host);
                     return answer;
                   });
    if (tc.want_err.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_TRUE(relay.hello().has_value());
      EXPECT_FALSE((*s)->Close());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), tc.want_err);
    }
  }
}

// A stop, or the start limit's end, while the relay's name lookup hangs ends the start at once
// with the start's own error. The lookup is left behind; its late answer leads nowhere.
TEST(Handshake, HangingLookupIsAbandoned) {
  struct Case {
    const char* name;
    bool deadline;  // the limit ends the start; else the caller cancels it
    base::Error want;
    std::string text;
  };
  const Case cases[] = {
      {"stop", false, base::ErrCanceled, "resolve relay: context canceled"},
      {"start limit", true, base::ErrDeadlineExceeded, "resolve relay: context deadline exceeded"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Where the late answer points: a dial would send its first packet here.
    Game relay;
    base::testutil::HangingLookup lookup("relay.test");
    auto entered = [&lookup] { return lookup.Entered() > 0; };

    auto [ctx, cancel] = tc.deadline ? base::WithTimeout(base::Context::Background(), 300ms)
                                     : base::WithCancel(base::Context::Background());
    // When the start was ended: the deadline, or the stop below.
    auto ended_at = std::chrono::steady_clock::now() + 300ms;
    Config c;
    c.address = "relay.test:" + std::to_string(relay.port);
    c.token = "operator-token";
    c.fingerprint = std::string(64, 'a');
    c.shards = {"Master"};
    std::thread stopper([&, cancel = cancel] {
      if (tc.deadline) return;
      // The stop waits until the lookup is under way; an earlier cancel could end the start before
      // it ever asked for the name.
      WaitUntil(entered, 5s);
      // Taken before cancel, so the time measured covers the whole reaction to the stop.
      ended_at = std::chrono::steady_clock::now();
      cancel();
    });
    auto s = Start(ctx, {}, c, lookup.Lookup());
    const auto returned_at = std::chrono::steady_clock::now();
    // The stopper writes ended_at, so it must be joined before the value is read. returned_at is
    // taken ahead of the join to keep the thread's own ending out of the measurement.
    stopper.join();
    cancel();
    EXPECT_TRUE(entered());
    EXPECT_LT(returned_at - ended_at, 1s);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), tc.want)) << s.error().Message();
    EXPECT_EQ(s.error().Message(), tc.text);

    // The answer comes after the start has returned; once the lookup's thread has let go of it,
    // nothing has been sent toward the address it gave.
    EXPECT_TRUE(lookup.ReleaseAndAwaitReturn());
    // No wait is needed: a packet sent over loopback before the lookup returned would already be
    // queued on this socket.
    EXPECT_FALSE(relay.Recv(0ms).has_value());
  }
}

}  // namespace
}  // namespace pellmora::tunnel
