/*
 * Fills in a relay's configuration and refuses one that breaks its rules, returning the first
 * failure found. Normalize rewrites the Config in place and hands out the parsed ticket key;
 * CheckConfig runs it on a copy and then checks the coordinator settings and the listen address.
 * Defaults are set before the ranges are checked, and addresses are brought to dotted form before
 * they are compared. After an error the Config may be partly rewritten.
 */
#include "internal/server/relay/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>
#include <set>

#include "internal/base/hostport.h"
#include "internal/shared/fleet/pin.h"
#include "internal/shared/fleet/records.h"
#include "internal/shared/ticket/ticket.h"

namespace pellmora::relay {

// Used only when proxy_suffixes is empty; a configured list replaces these and is not added to
// them.
const char* const kDefaultProxySuffixes[4] = {"klei.com", "kleientertainment.com",
                                              "steampowered.com", "steamcommunity.com"};

bool ToIPv4(std::string_view text, std::string* dotted) {
  std::string s(text);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, s.c_str(), &v4) != 1) {
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    // A mapped address keeps the IPv4 part in the last 4 of its 16 bytes, already in the network
    // order that in_addr uses.
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  }
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &v4, buf, sizeof(buf));
  *dotted = buf;
  return true;
}

namespace {

bool IsUnspecified(const std::string& dotted) { return dotted == "0.0.0.0"; }

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Error Normalize(Config& cfg, std::string* ticket_key) {
  if (cfg.listen.empty()) cfg.listen = ":24443";
  if (cfg.bind_ip.empty()) cfg.bind_ip = "0.0.0.0";

  // An empty key means "no tickets" in the token check below, so a value left by the caller must
  // not survive.
  ticket_key->clear();
  if (!cfg.ticket_public_key.empty()) {
    auto key = ticket::ParsePublicKey(cfg.ticket_public_key);
    if (!key.ok()) return key.error();
    *ticket_key = *key;
    if (cfg.node_id.empty() || cfg.node_id.size() > 64) {
      return base::NewError("node_id is required (1..64 chars) with ticket_public_key");
    }
  }
  // The coordinator refuses every heartbeat of a node whose id breaks its rule, so such a relay
  // would run without ever being chosen.
  if (cfg.node_id.empty() && cfg.coordinator && !cfg.coordinator->url.empty()) {
    return base::NewError("node_id is required (1..64 chars) with coordinator.url");
  }
  if (!cfg.node_id.empty()) {
    if (base::Error err = fleet::CheckNodeID(cfg.node_id)) {
      return base::Errorf("node_id %q: %w", cfg.node_id, err);
    }
  }

  // Either a token or a ticket key is enough, but a token that is given must be long enough even
  // beside a key.
  if (!cfg.token.empty() && cfg.token.size() < 32) {
    return base::NewError("server token must contain at least 32 characters");
  }
  if (cfg.token.empty() && ticket_key->empty()) {
    return base::NewError(
        "server token must contain at least 32 characters (or configure ticket_public_key)");
  }

  std::vector<IPBinding> bindings = cfg.public_ips;
  // The single-address settings become a list of one, so the loop handles both forms. A non-empty
  // public_ips takes precedence over them.
  if (bindings.empty()) bindings.push_back(IPBinding{cfg.bind_ip, cfg.public_ip});
  std::set<std::string> seen;
  for (IPBinding& b : bindings) {
    std::string pub;
    // The unspecified address names no host, so clients handed it could never reach a room.
    if (!ToIPv4(b.public_ip, &pub) || IsUnspecified(pub)) {
      return base::NewError("public_ip must be the server public IPv4");
    }
    // A lone address may listen on every interface; with several, each binds its own public
    // address unless told otherwise.
    if (b.bind.empty()) b.bind = bindings.size() == 1 ? "0.0.0.0" : pub;
    std::string bind;
    if (!ToIPv4(b.bind, &bind)) return base::NewError("public_ips bind must be an IPv4 address");
    // The wildcard covers every local address, so it would overlap with the other bindings.
    if (bindings.size() > 1 && IsUnspecified(bind)) {
      return base::NewError("with several public_ips each bind must be a concrete local address");
    }
    // Compared in dotted form: "::ffff:203.0.113.1" is the same address as "203.0.113.1".
    if (!seen.insert(pub).second) return base::NewError("duplicate public IP");
    b.public_ip = pub;
    b.bind = bind;
  }
  // Stored only after every entry has passed; public_ip then mirrors the first entry in dotted
  // form.
  cfg.public_ips = bindings;
  cfg.public_ip = bindings.front().public_ip;

  // The default range needs both ends unset: a port_max of 30000 alone leaves port_min at 0, which
  // is refused below.
  if (cfg.port_min == 0 && cfg.port_max == 0) {
    cfg.port_min = 20000;
    cfg.port_max = 50000;
  }
  if (cfg.port_min < 1024 || cfg.port_max < cfg.port_min) {
    return base::NewError("invalid UDP port pool");
  }
  // Zero counts as unset in this and the following limits, so it cannot be used to mean "none" or
  // "unlimited".
  if (cfg.max_sessions == 0) cfg.max_sessions = 128;
  if (cfg.max_sessions < 1 || cfg.max_sessions > 10000) {
    return base::NewError("max_sessions must be 1..10000");
  }
  if (cfg.paused_reclaim_minutes == 0) cfg.paused_reclaim_minutes = 120;
  if (cfg.max_peers_per_shard == 0) cfg.max_peers_per_shard = 256;
  if (cfg.max_peers_per_shard < 1 || cfg.max_peers_per_shard > 4096) {
    return base::NewError("invalid peer limit");
  }
  // The default is held to the shard limit as well: with max_peers_per_shard at 4, an unset value
  // becomes 8 and is refused.
  if (cfg.max_peers_per_ip == 0) cfg.max_peers_per_ip = 8;
  if (cfg.max_peers_per_ip < 1 || cfg.max_peers_per_ip > cfg.max_peers_per_shard) {
    return base::NewError("max_peers_per_ip must be 1..max_peers_per_shard");
  }

  if (cfg.proxy_suffixes.empty()) {
    cfg.proxy_suffixes.assign(std::begin(kDefaultProxySuffixes), std::end(kDefaultProxySuffixes));
  }
  // " Example.COM. " becomes "example.com". The final dot goes before the check for an inner one,
  // so "com." is refused just like "com".
  for (std::string& s : cfg.proxy_suffixes) {
    std::string n = TrimSpace(s);
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.find_first_of("/:*") != std::string::npos || n.find('.') == std::string::npos) {
      return base::NewError("proxy_suffixes must contain DNS domain suffixes");
    }
    s = n;
  }
  return {};
}

base::Result<ListenAddress> ParseListen(const std::string& listen) {
  auto hp = base::SplitHostPort(listen);
  if (!hp.ok()) {
    // A missing port is named like an invalid one below; other malformed forms get the splitter's
    // reason.
    if (listen.find(':') == std::string::npos) {
      return base::Errorf("address %v: missing port in address", listen);
    }
    return hp.error();
  }
  std::optional<uint16_t> port = base::ParseListenPort(hp->port);
  if (!port) return base::Errorf("address %v: invalid port", listen);
  return ListenAddress{std::move(hp->host), *port};
}

base::Error CheckCoordinator(const HeartbeatConfig& hb) {
  // An absolute URI has a scheme and no fragment, so a bare host name or a URL ending in "#x" is
  // refused here.
  auto u = boost::urls::parse_absolute_uri(hb.url);
  if (!u || u->scheme() != "https" || u->host().empty()) {
    return base::NewError("coordinator.url must be an https URL");
  }
  // The coordinator answers a heartbeat without its secret with 401, every time.
  if (hb.secret.empty()) return base::NewError("coordinator.secret must not be empty");
  if (auto fp = fleet::ParseFingerprint(hb.fingerprint); !fp.ok()) {
    return base::Errorf("coordinator.fingerprint: %w", fp.error());
  }
  return {};
}

base::Error CheckConfig(Config cfg) {
  std::string ticket_key;
  if (base::Error err = Normalize(cfg, &ticket_key)) return err;
  // A coordinator with an empty url counts as not configured, the same rule Normalize applies to
  // node_id.
  if (cfg.coordinator && !cfg.coordinator->url.empty()) {
    if (base::Error err = CheckCoordinator(*cfg.coordinator)) return err;
  }
  auto listen = ParseListen(cfg.listen);
  return listen.ok() ? base::Error() : listen.error();
}

}  // namespace pellmora::relay
