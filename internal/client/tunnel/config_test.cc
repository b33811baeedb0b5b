// The tunnel settings checks, fingerprint texts and address choices.
#include <gtest/gtest.h>

#include "internal/client/tunnel/netaddr.h"
#include "internal/client/tunnel/session_impl.h"

namespace pellmora::tunnel::internal {
namespace {

// A configuration that passes the checks, so a case has to change only what it is about. It has a
// token but no ticket, and leaves out the optional proxy address, port hint and preferred ports.
Config Valid() {
  Config c;
  c.address = "relay.example.com:40000";
  c.token = "secret";
  c.fingerprint = std::string(64, 'a');
  c.shards = {"Master", "Caves"};
  return c;
}

// A case changes a fresh copy of Valid() and compares the exact message, where an accepted
// configuration gives empty text. Some limits are tried from both sides, such as tickets of 2048
// and 2049 bytes and shard names of 64 and 65.
TEST(Settings, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"no port", [](Config& c) { c.address = "relay.example.com"; },
       "network.address must be a host:port"},
      {"blank host", [](Config& c) { c.address = "  :40000"; },
       "network.address must be a host:port"},
      {"bare ipv6", [](Config& c) { c.address = "::1:40000"; },
       "network.address must be a host:port"},
      {"ipv6 literal", [](Config& c) { c.address = "[::1]:40000"; }, ""},
      {"port 0", [](Config& c) { c.address = "relay.example.com:0"; },
       "network.address contains an invalid port"},
      {"port 65536", [](Config& c) { c.address = "relay.example.com:65536"; },
       "network.address contains an invalid port"},
      {"named port", [](Config& c) { c.address = "relay.example.com:https"; },
       "network.address contains an invalid port"},
      {"blank token", [](Config& c) { c.token = "   "; },
       "network.token must contain 1 to 4096 bytes"},
      {"long token", [](Config& c) { c.token = std::string(4097, 't'); },
       "network.token must contain 1 to 4096 bytes"},
      {"ticket alone",
       [](Config& c) {
         // Valid() sets a token, so it has to be cleared here; otherwise the case would not show
         // that a ticket alone is enough.
         c.token.clear();
         c.ticket = std::string(2048, 'k');
       },
       ""},
      {"long ticket",
       [](Config& c) {
         // One byte too many in the ticket gives the token message, because both are judged in one
         // condition.
         c.token.clear();
         c.ticket = std::string(2049, 'k');
       },
       "network.token must contain 1 to 4096 bytes"},
      {"no shards", [](Config& c) { c.shards.clear(); },
       "network.shards must contain 1 to 8 shard names"},
      {"nine shards", [](Config& c) { c.shards = {"a", "b", "c", "d", "e", "f", "g", "h", "i"}; },
       "network.shards must contain 1 to 8 shard names"},
      {"repeated shard",
       [](Config& c) {
         // The repeated name is not next to the first one, so comparing neighbours alone would
         // miss it.
         c.shards = {"Master", "Caves", "Master"};
       },
       "network.shards contains an empty, duplicate, or oversized name"},
      {"65-byte shard", [](Config& c) { c.shards = {std::string(65, 's')}; },
       "network.shards contains an empty, duplicate, or oversized name"},
      {"64-byte shard", [](Config& c) { c.shards = {std::string(64, 's')}; }, ""},
      {"blank shard",
       [](Config& c) {
         // One space is not empty text, yet it counts as blank.
         c.shards = {"Master", " "};
       },
       "network.shards contains an empty, duplicate, or oversized name"},
      {"proxy by name", [](Config& c) { c.proxy_listen = "localhost:8080"; },
       "proxy listen address must be a loopback IPv4 host:port"},
      {"proxy port 0", [](Config& c) { c.proxy_listen = "127.0.0.1:0"; },
       "proxy listen address must be a loopback IPv4 host:port"},
      {"proxy not loopback", [](Config& c) { c.proxy_listen = "10.0.0.1:9000"; },
       "proxy listen address must be a loopback IPv4 host:port"},
      {"proxy ipv6 loopback", [](Config& c) { c.proxy_listen = "[::1]:9000"; },
       "proxy listen address must be a loopback IPv4 host:port"},
      {"proxy 127.0.0.2", [](Config& c) { c.proxy_listen = "127.0.0.2:9000"; }, ""},
      {"proxy mapped", [](Config& c) { c.proxy_listen = "[::ffff:127.0.0.1]:9000"; }, ""},
      {"hint too long",
       [](Config& c) {
         c.port_hint = {11000, 11001, 11002};
       },
       "port hint must not exceed one port per shard"},
      {"preferred count", [](Config& c) { c.preferred_ports = {11000}; },
       "network.preferred_ports must have one port per shard"},
      {"preferred duplicate",
       [](Config& c) {
         // Two ports for two shards get past the count check, so this case reaches the duplicate
         // check.
         c.preferred_ports = {11000, 11000};
       },
       "network.preferred_ports contains a privileged or duplicate port"},
      {"preferred privileged",
       [](Config& c) {
         // 1023 is the highest port refused as privileged; the accepted case after this one starts
         // at 1024.
         c.preferred_ports = {1023, 11000};
       },
       "network.preferred_ports contains a privileged or duplicate port"},
      {"preferred",
       [](Config& c) {
         c.preferred_ports = {1024, 11000};
       },
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Valid();
    tc.change(c);
    EXPECT_EQ(ValidateConfig(c).Message(), tc.want);
  }
}

TEST(Settings, Fingerprints) {
  std::string pairs;
  // Joins 32 pairs with colons: 64 digits and 31 colons, 95 characters in all.
  for (int i = 0; i < 32; i++) pairs += std::string(i ? ":" : "") + "AB";
  const std::string kMessage =
      "network.fingerprint must be the relay certificate SHA256 (64 hex digits)";
  struct Case {
    std::string text;
    bool ok;
  };
  // 62 digits make only 31 bytes. The next text has the right length of 64 but ends in g, which is
  // not a hex digit.
  const Case cases[] = {
      {"SHA256:" + pairs, true},
      {"  sha256:" + std::string(64, 'f') + "\n", true},
      {std::string(62, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto pin = ParsePin(tc.text);
    EXPECT_EQ(pin.ok(), tc.ok);
    if (!pin.ok()) {
      EXPECT_EQ(pin.error().Message(), kMessage);
    }
  }
  // Looking at the last of the 32 bytes shows that the colons were skipped all the way to the end.
  EXPECT_EQ((*ParsePin("SHA256:" + pairs))[31], 0xAB);
}

TEST(Settings, AddressChoicesAndAvoidList) {
  // The first IPv4 address wins even when an IPv6 one stands before it.
  EXPECT_EQ(ChooseAddress({"2001:db8::1", "198.51.100.4", "198.51.100.5"}), "198.51.100.4");
  // An IPv4-mapped address counts as IPv4 and comes back in dotted form.
  EXPECT_EQ(ChooseAddress({"2001:db8::1", "::ffff:198.51.100.9"}), "198.51.100.9");
  // Without any IPv4 address the first entry is taken, and an empty list gives empty text.
  EXPECT_EQ(ChooseAddress({"2001:db8::1", "2001:db8::2"}), "2001:db8::1");
  EXPECT_EQ(ChooseAddress({}), "");

  std::vector<uint16_t> hundred, sixty_four;
  // Values equal their index, so the front of the result shows where the cut fell: 100 - 64 = 36.
  for (uint16_t i = 0; i < 100; i++) hundred.push_back(i);
  for (uint16_t i = 0; i < 64; i++) sixty_four.push_back(i);
  auto last = LastAvoidPorts(hundred);
  ASSERT_EQ(last.size(), 64u);
  EXPECT_EQ(last.front(), 36);
  EXPECT_EQ(LastAvoidPorts(sixty_four), sixty_four);
}

TEST(Settings, ProxyRequestHeads) {
  // The result is the length of the head with its blank line: 22 bytes of request line and 4 for
  // two CRLF pairs make 26. Bare line feeds are accepted too and give 24.
  EXPECT_EQ(*FindHeadEnd("CONNECT a:443 HTTP/1.1\r\n\r\nrest"), 26u);
  EXPECT_EQ(*FindHeadEnd("CONNECT a:443 HTTP/1.1\n\n"), 24u);
  EXPECT_EQ(*FindHeadEnd("CONNECT a:443 HTTP/1.1\r\n"), 0u);  // wants more
  // At 8192 bytes without an end the answer turns from a request for more into an error, which
  // bounds how much a caller has to buffer.
  EXPECT_FALSE(FindHeadEnd(std::string(8192, 'x')).ok());
  // 3 + 8187 + 2 bytes make 8192. The closing CRLF could still be the start of a blank line, but
  // at this size that no longer helps.
  std::string exact = "A\r\n" + std::string(8192 - 5, 'x') + "\r\n";  // 8192 bytes, no end yet
  EXPECT_FALSE(FindHeadEnd(exact).ok());

  std::string status;
  // The brackets stay in the target, so the port can still be told apart from the colons of the
  // address.
  EXPECT_EQ(*ConnectTarget("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", &status),
            "[2001:db8::1]:443");
  // A backslash in the host, an empty host and a lower-case method, each with an otherwise
  // complete head.
  for (const char* bad : {"CONNECT a\\b:443 HTTP/1.1\r\n\r\n", "CONNECT :443 HTTP/1.1\r\n\r\n",
                          "connect a:443 HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    // Cleared so that a status left by the previous round cannot satisfy the last check.
    status.clear();
    auto t = ConnectTarget(bad, &status);
    EXPECT_FALSE(t.ok());
    EXPECT_FALSE(status.empty());
  }
}

}  // namespace
}  // namespace pellmora::tunnel::internal
