#include "internal/server/relay/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json.h"

namespace pellmora::relay {
namespace {

const std::string kToken(32, 't');
// base64 of 32 zero bytes: a well-formed Ed25519 public key text.
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

Config Minimal() {
  Config c;
  c.token = kToken;
  c.public_ip = "203.0.113.1";
  c.cert_file = "cert.pem";
  c.key_file = "key.pem";
  return c;
}

TEST(ConfigTest, MinimalGetsDefaults) {
  Config c = Minimal();
  std::string key;
  ASSERT_FALSE(Normalize(c, &key));
  EXPECT_EQ(c.listen, ":24443");
  EXPECT_EQ(c.bind_ip, "0.0.0.0");
  EXPECT_EQ(c.port_min, 20000);
  EXPECT_EQ(c.port_max, 50000);
  EXPECT_EQ(c.max_sessions, 128);
  EXPECT_EQ(c.max_peers_per_shard, 256);
  EXPECT_EQ(c.max_peers_per_ip, 8);
  EXPECT_EQ(c.paused_reclaim_minutes, 120);
  EXPECT_EQ(c.proxy_suffixes, (std::vector<std::string>{"klei.com", "kleientertainment.com",
                                                        "steampowered.com", "steamcommunity.com"}));
  ASSERT_EQ(c.public_ips.size(), 1u);
  EXPECT_EQ(c.public_ips[0].bind, "0.0.0.0");
  EXPECT_EQ(c.public_ips[0].public_ip, "203.0.113.1");
  EXPECT_TRUE(key.empty());
}

TEST(ConfigTest, Checks) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"31-byte token", [](Config& c) { c.token = std::string(31, 't'); },
       "server token must contain at least 32 characters"},
      {"no token, no key", [](Config& c) { c.token.clear(); },
       "server token must contain at least 32 characters (or configure ticket_public_key)"},
      {"key without node", [](Config& c) { c.ticket_public_key = kKey; },
       "node_id is required (1..64 chars) with ticket_public_key"},
      {"key with 65-byte node",
       [](Config& c) {
         c.ticket_public_key = kKey;
         c.node_id = std::string(65, 'n');
       },
       "node_id is required (1..64 chars) with ticket_public_key"},
      {"key alone is enough",
       [](Config& c) {
         c.token.clear();
         c.ticket_public_key = kKey;
         c.node_id = "n1";
       },
       ""},
      {"bad key", [](Config& c) { c.ticket_public_key = "AAAA"; },
       "ticket public key must be 32 bytes of base64"},
      // Node ids the coordinator would refuse in every heartbeat.
      {"node with a space and slashes",
       [](Config& c) {
         c.ticket_public_key = kKey;
         c.node_id = "n 1/../x";
       },
       "node_id \"n 1/../x\": invalid node id"},
      {"node with a line break", [](Config& c) { c.node_id = "n1\n"; },
       "node_id \"n1\\n\": invalid node id"},
      {"coordinator without node",
       [](Config& c) {
         c.coordinator = HeartbeatConfig{"https://203.0.113.9:40001", "", "", 0};
       },
       "node_id is required (1..64 chars) with coordinator.url"},
      {"coordinator without url needs no node",
       [](Config& c) { c.coordinator = HeartbeatConfig{}; }, ""},
      {"public unspecified", [](Config& c) { c.public_ip = "0.0.0.0"; },
       "public_ip must be the server public IPv4"},
      {"public unspecified among several",
       [](Config& c) {
         c.public_ips = {{"10.0.0.1", "203.0.113.1"}, {"10.0.0.2", "::ffff:0.0.0.0"}};
       },
       "public_ip must be the server public IPv4"},
      {"public not IPv4", [](Config& c) { c.public_ip = "2001:db8::1"; },
       "public_ip must be the server public IPv4"},
      {"public missing", [](Config& c) { c.public_ip.clear(); },
       "public_ip must be the server public IPv4"},
      {"bind not IPv4", [](Config& c) { c.bind_ip = "example.com"; },
       "public_ips bind must be an IPv4 address"},
      {"mapped public accepted", [](Config& c) { c.public_ip = "::ffff:203.0.113.1"; }, ""},
      {"duplicate public",
       [](Config& c) {
         c.public_ips = {{"10.0.0.1", "203.0.113.1"}, {"10.0.0.2", "203.0.113.1"}};
       },
       "duplicate public IP"},
      {"duplicate through mapped form",
       [](Config& c) {
         c.public_ips = {{"10.0.0.1", "203.0.113.1"}, {"10.0.0.2", "::ffff:203.0.113.1"}};
       },
       "duplicate public IP"},
      {"unspecified bind with two",
       [](Config& c) {
         c.public_ips = {{"0.0.0.0", "203.0.113.1"}, {"", "203.0.113.2"}};
       },
       "with several public_ips each bind must be a concrete local address"},
      {"port_min 1023", [](Config& c) { c.port_min = 1023; }, "invalid UDP port pool"},
      {"port_max 0 after min", [](Config& c) { c.port_min = 1024; }, "invalid UDP port pool"},
      {"max below min",
       [](Config& c) {
         c.port_min = 30000;
         c.port_max = 29999;
       },
       "invalid UDP port pool"},
      {"max_sessions 10001", [](Config& c) { c.max_sessions = 10001; },
       "max_sessions must be 1..10000"},
      {"max_sessions negative", [](Config& c) { c.max_sessions = -1; },
       "max_sessions must be 1..10000"},
      {"peers 4097", [](Config& c) { c.max_peers_per_shard = 4097; }, "invalid peer limit"},
      {"per ip above per shard",
       [](Config& c) {
         c.max_peers_per_shard = 4;
         c.max_peers_per_ip = 5;
       },
       "max_peers_per_ip must be 1..max_peers_per_shard"},
      {"default per ip above small shard limit", [](Config& c) { c.max_peers_per_shard = 4; },
       "max_peers_per_ip must be 1..max_peers_per_shard"},
      {"wildcard suffix", [](Config& c) { c.proxy_suffixes = {"*.klei.com"}; },
       "proxy_suffixes must contain DNS domain suffixes"},
      {"single label suffix", [](Config& c) { c.proxy_suffixes = {"localhost"}; },
       "proxy_suffixes must contain DNS domain suffixes"},
      {"suffix with port", [](Config& c) { c.proxy_suffixes = {"klei.com:443"}; },
       "proxy_suffixes must contain DNS domain suffixes"},
      {"reclaim off", [](Config& c) { c.paused_reclaim_minutes = -1; }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Minimal();
    tc.edit(c);
    std::string key;
    EXPECT_EQ(Normalize(c, &key).Message(), tc.want);
  }
}

// What a tool that writes server.json checks on top of Normalize, with Start's texts.
TEST(ConfigTest, CheckConfigCoversCoordinatorAndListen) {
  const std::string pin(64, 'a');
  const std::string secret(32, 's');
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"minimal", [](Config&) {}, ""},
      {"normalize first", [](Config& c) { c.token = "short"; },
       "server token must contain at least 32 characters"},
      {"listen negative port", [](Config& c) { c.listen = ":-1"; }, "address :-1: invalid port"},
      {"listen port too big", [](Config& c) { c.listen = ":70000"; },
       "address :70000: invalid port"},
      {"listen without port", [](Config& c) { c.listen = "abc"; },
       "address abc: missing port in address"},
      {"listen host not looked up", [](Config& c) { c.listen = "relay.invalid:40002"; }, ""},
      {"listen port with a sign", [](Config& c) { c.listen = ":+80"; },
       "address :+80: invalid port"},
      {"listen port after a blank", [](Config& c) { c.listen = ": 80"; },
       "address : 80: invalid port"},
      {"listen IPv6 host without brackets", [](Config& c) { c.listen = "::1:40002"; },
       "address \"::1:40002\": too many colons in address"},
      {"listen IPv6 host in brackets", [](Config& c) { c.listen = "[::1]:40002"; }, ""},
      {"listen any free port", [](Config& c) { c.listen = "127.0.0.1:0"; }, ""},
      {"coordinator",
       [&](Config& c) {
         c.coordinator = HeartbeatConfig{"https://203.0.113.9:40001", pin, secret, 0};
       },
       ""},
      {"coordinator not https",
       [&](Config& c) {
         c.coordinator = HeartbeatConfig{"ftp://x", pin, secret, 0};
       },
       "coordinator.url must be an https URL"},
      {"coordinator without host",
       [&](Config& c) {
         c.coordinator = HeartbeatConfig{"notaurl", pin, secret, 0};
       },
       "coordinator.url must be an https URL"},
      {"coordinator empty secret",
       [&](Config& c) {
         c.coordinator = HeartbeatConfig{"https://203.0.113.9", pin, "", 0};
       },
       "coordinator.secret must not be empty"},
      {"coordinator bad pin",
       [&](Config& c) {
         c.coordinator = HeartbeatConfig{"https://203.0.113.9", "zz", secret, 0};
       },
       "coordinator.fingerprint: certificate fingerprint must be 64 hex digits"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Minimal();
    c.node_id = "n1";
    tc.edit(c);
    EXPECT_EQ(CheckConfig(c).Message(), tc.want);
  }
}

TEST(ConfigTest, BindingsAreNormalised) {
  Config c = Minimal();
  c.public_ips = {{"", "::ffff:203.0.113.1"}, {"10.0.0.2", "203.0.113.2"}};
  std::string key;
  ASSERT_FALSE(Normalize(c, &key));
  ASSERT_EQ(c.public_ips.size(), 2u);
  // An empty bind of several becomes the binding's public address.
  EXPECT_EQ(c.public_ips[0].bind, "203.0.113.1");
  EXPECT_EQ(c.public_ips[0].public_ip, "203.0.113.1");
  EXPECT_EQ(c.public_ips[1].bind, "10.0.0.2");
  EXPECT_EQ(c.public_ip, "203.0.113.1");

  Config one = Minimal();
  one.public_ips = {{"", "203.0.113.9"}};
  ASSERT_FALSE(Normalize(one, &key));
  EXPECT_EQ(one.public_ips[0].bind, "0.0.0.0");
  EXPECT_EQ(one.public_ip, "203.0.113.9");
}

TEST(ConfigTest, SuffixesTrimmedAndLowered) {
  Config c = Minimal();
  c.proxy_suffixes = {"  Example.COM. ", "steamcontent.com"};
  std::string key;
  ASSERT_FALSE(Normalize(c, &key));
  EXPECT_EQ(c.proxy_suffixes, (std::vector<std::string>{"example.com", "steamcontent.com"}));
}

TEST(ConfigTest, TicketKeyBytes) {
  Config c = Minimal();
  c.ticket_public_key = kKey;
  c.node_id = "n1";
  std::string key;
  ASSERT_FALSE(Normalize(c, &key));
  EXPECT_EQ(key, std::string(32, '\0'));
}

TEST(ConfigTest, StrictFileReading) {
  Config c;
  base::JsonDecodeOptions strict{.strict = true, .first_value_only = true, .max_bytes = 65536};
  EXPECT_FALSE(base::DecodeJson(
      R"({"token":"x","public_ips":[{"bind":"10.0.0.1","public":"203.0.113.1"}],)"
      R"("coordinator":{"url":"https://c","fingerprint":"f","secret":"s","interval":3}} tail)",
      &c, strict));
  ASSERT_EQ(c.public_ips.size(), 1u);
  EXPECT_EQ(c.public_ips[0].public_ip, "203.0.113.1");
  ASSERT_TRUE(c.coordinator.has_value());
  EXPECT_EQ(c.coordinator->interval, 3);
  EXPECT_TRUE(base::DecodeJson(R"({"tokn":"x"})", &c, strict));
  EXPECT_TRUE(base::DecodeJson(R"({"port_min":70000})", &c, strict));
}

}  // namespace
}  // namespace pellmora::relay
