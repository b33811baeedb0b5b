// The coordinator's configuration file (coordinator.json) and the account identity records.
#ifndef PELLMORA_INTERNAL_SERVER_COORD_CONFIG_H_
#define PELLMORA_INTERNAL_SERVER_COORD_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/json_fields.h"

namespace pellmora::coord {

// The account service check.
struct IdentityConfig {
  std::string base_url;  // account service origin; empty: the built-in default
  std::string me_path;   // path of the "me" route; empty: "/api/v1/app-auth/me"

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("base_url", &IdentityConfig::base_url),
                           JsonField("me_path", &IdentityConfig::me_path));
  }
};

// Per-account overrides; values of 1 or more replace the configured defaults.
struct Entitlements {
  int max_sessions = 0;
  int64_t rate_kbps = 0;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("max_sessions", &Entitlements::max_sessions, kOmitEmpty),
                           JsonField("rate_kbps", &Entitlements::rate_kbps, kOmitEmpty));
  }
};

// An account as the account service returns it; also the answer of GET /v1/me.
struct User {
  std::string public_id;
  std::string display_name;
  bool disabled = false;
  std::string plan;
  std::optional<Entitlements> entitlements;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("public_id", &User::public_id),
                           JsonField("display_name", &User::display_name),
                           JsonField("disabled", &User::disabled, kOmitEmpty),
                           JsonField("plan", &User::plan, kOmitEmpty),
                           JsonField("entitlements", &User::entitlements, kOmitEmpty));
  }
};

// coordinator.json.
struct Config {
  std::string listen;              // TCP address; empty: ":40001"
  std::string cert_file;           // PEM certificate chain
  std::string key_file;            // PEM private key
  std::string ticket_private_key;  // Ed25519 seed or key, base64
  std::string relay_secret;        // bearer token of relay heartbeats, at least 32 characters
  IdentityConfig identity;
  std::map<std::string, User> dev_users;  // static tokens checked before the account service
  int max_sessions_per_user = 0;          // 0: 1; below 0 refused
  int64_t rate_kbps = 0;                  // default per-account limit; 0 (or negative): none
  int ticket_ttl = 0;                     // seconds; 0 or less: 60; at most 120
  int node_ttl = 0;                       // seconds; 0 or less: 20
  std::string admin_token;                // empty: no administration endpoints

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(
        JsonField("listen", &Config::listen), JsonField("cert_file", &Config::cert_file),
        JsonField("key_file", &Config::key_file),
        JsonField("ticket_private_key", &Config::ticket_private_key),
        JsonField("relay_secret", &Config::relay_secret), JsonField("identity", &Config::identity),
        JsonField("dev_users", &Config::dev_users, kOmitEmpty),
        JsonField("max_sessions_per_user", &Config::max_sessions_per_user, kOmitEmpty),
        JsonField("rate_kbps", &Config::rate_kbps, kOmitEmpty),
        JsonField("ticket_ttl", &Config::ticket_ttl, kOmitEmpty),
        JsonField("node_ttl", &Config::node_ttl, kOmitEmpty),
        JsonField("admin_token", &Config::admin_token, kOmitEmpty));
  }
};

}  // namespace pellmora::coord

#endif  // PELLMORA_INTERNAL_SERVER_COORD_CONFIG_H_
