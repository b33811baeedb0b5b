// The relay node's configuration (server.json) and its defaults and checks.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_CONFIG_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

namespace pellmora::relay {

// One public IPv4 address served and the local address its room sockets bind.
struct IPBinding {
  std::string bind;
  std::string public_ip;  // JSON key "public"

  static auto JsonFields() {
    return std::make_tuple(base::JsonField("bind", &IPBinding::bind),
                           base::JsonField("public", &IPBinding::public_ip));
  }
};

// Heartbeat settings toward the coordinator.
struct HeartbeatConfig {
  std::string url;
  std::string fingerprint;
  std::string secret;
  int64_t interval = 0;  // seconds; 0 or less means 5

  static auto JsonFields() {
    using H = HeartbeatConfig;
    return std::make_tuple(base::JsonField("url", &H::url),
                           base::JsonField("fingerprint", &H::fingerprint),
                           base::JsonField("secret", &H::secret),
                           base::JsonField("interval", &H::interval, base::kOmitEmpty));
  }
};

// The JSON object of server.json, keys in this order.
struct Config {
  std::string listen;
  std::string bind_ip;
  std::string public_ip;
  std::string token;
  std::string cert_file;
  std::string key_file;
  uint16_t port_min = 0;
  uint16_t port_max = 0;
  int64_t max_sessions = 0;
  int64_t max_peers_per_shard = 0;
  int64_t max_peers_per_ip = 0;
  std::vector<std::string> proxy_suffixes;
  std::vector<IPBinding> public_ips;
  std::string node_id;
  std::string region;
  std::string ticket_public_key;
  std::optional<HeartbeatConfig> coordinator;
  std::string advertise;
  int64_t paused_reclaim_minutes = 0;

  static auto JsonFields() {
    using C = Config;
    using base::JsonField;
    using base::kOmitEmpty;
    return std::make_tuple(
        JsonField("listen", &C::listen), JsonField("bind_ip", &C::bind_ip),
        JsonField("public_ip", &C::public_ip), JsonField("token", &C::token),
        JsonField("cert_file", &C::cert_file), JsonField("key_file", &C::key_file),
        JsonField("port_min", &C::port_min), JsonField("port_max", &C::port_max),
        JsonField("max_sessions", &C::max_sessions),
        JsonField("max_peers_per_shard", &C::max_peers_per_shard),
        JsonField("max_peers_per_ip", &C::max_peers_per_ip, kOmitEmpty),
        JsonField("proxy_suffixes", &C::proxy_suffixes),
        JsonField("public_ips", &C::public_ips, kOmitEmpty),
        JsonField("node_id", &C::node_id, kOmitEmpty), JsonField("region", &C::region, kOmitEmpty),
        JsonField("ticket_public_key", &C::ticket_public_key, kOmitEmpty),
        JsonField("coordinator", &C::coordinator, kOmitEmpty),
        JsonField("advertise", &C::advertise, kOmitEmpty),
        JsonField("paused_reclaim_minutes", &C::paused_reclaim_minutes, kOmitEmpty));
  }
};

// The suffixes CONNECT may reach when none are configured: the game maker's two web domains and
// Steam's store and community domains.
extern const char* const kDefaultProxySuffixes[4];

// Applies the defaults and checks of the configuration, in order, up to (not including) loading
// the certificate. On success cfg holds the normalised values and, when a ticket key is set,
// *ticket_key its 32 bytes. Bindings end up in cfg.public_ips (the single bind_ip/public_ip pair
// when none were given), every address written as dotted IPv4 so an IPv4-mapped form equals its
// IPv4. Returns the first failing check's error.
base::Error Normalize(Config& cfg, std::string* ticket_key);

// The host and port of a listen address ("host:port", "[v6]:port", ":port"); the host is not
// looked up.
struct ListenAddress {
  std::string host;  // empty: every address
  uint16_t port = 0;
};

// Splits listen into host and port (base::SplitHostPort; the port a decimal 0 to 65535). Fails with
// "address <listen>: missing port in address" for a text without a colon, the splitter's failure
// for another malformed text (an unbracketed IPv6 host among them), or "address <listen>: invalid
// port".
base::Result<ListenAddress> ParseListen(const std::string& listen);

// The coordinator settings' checks, for a non-empty url: an HTTPS URL naming a host
// ("coordinator.url must be an https URL"), a secret ("coordinator.secret must not be empty") and a
// fingerprint that parses ("coordinator.fingerprint: ...").
base::Error CheckCoordinator(const HeartbeatConfig& hb);

// Every check Start makes that needs neither the files nor the network, with Start's texts:
// Normalize, the coordinator settings and the listen address's form. For tools that write a
// configuration for Start to read.
base::Error CheckConfig(Config cfg);

// Parses an IP address text that has an IPv4 form (IPv4, or IPv6 mapping an IPv4 address) and
// writes its dotted form. False otherwise.
bool ToIPv4(std::string_view text, std::string* dotted);

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_CONFIG_H_
