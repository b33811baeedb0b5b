// The coordinator: checks players' app tokens, picks a relay node and public address by load,
// signs single-use admission tickets, keeps the registry of relays that heartbeat to it, and
// offers status and administration endpoints over HTTPS.
#ifndef PELLMORA_INTERNAL_SERVER_COORD_COORD_H_
#define PELLMORA_INTERNAL_SERVER_COORD_COORD_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/https/server.h"
#include "internal/server/coord/config.h"
#include "internal/server/coord/identity.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::coord {

// Most distinct relay node ids the registry keeps; heartbeats of further new ids are refused.
inline constexpr size_t kMaxNodes = 4096;

// The listen address of a configuration without one.
inline constexpr std::string_view kDefaultListen = ":40001";

// Applies New's defaults and checks to cfg in New's order, with its texts: the ticket key (the key
// parser's text, "ticket_private_key does not match its seed"), "relay_secret must contain at
// least 32 characters", "max_sessions_per_user must not be negative (0 means 1)" and "ticket_ttl
// must not exceed 120 seconds". On success *signing_key holds the 64-byte signing key.
base::Error ApplyConfig(Config& cfg, std::string* signing_key);

// Every check the coordinator makes at start that needs neither its files nor the network, with
// its texts: ApplyConfig, the account service's URL (as NewCorvynIdentity checks it) and the listen
// address's form. For tools that write a configuration for the coordinator to read.
base::Error CheckConfig(Config cfg);

// A fixed-window request counter by key. Thread-safe.
class Limiter {
 public:
  Limiter(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}
  // Counts one request of key at now (also a refused one); true while the window's count is at
  // most the limit.
  bool Allow(const std::string& key, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  const int limit_;
  const std::chrono::seconds window_;
  std::chrono::system_clock::time_point start_{};
  std::unordered_map<std::string, int> counts_;
};

class Server {
 public:
  // Looks a listen host's name up to one address, blocking. A stop abandons it on its own thread,
  // so it must own (capture by value) everything it uses.
  using HostLookup = std::function<base::Result<std::string>(const std::string& host)>;

  // Checks the configuration (ApplyConfig) and builds the coordinator. identity: the token checker
  // (built from cfg.identity when null; dev_users go in front of it either way). Fails with
  // ApplyConfig's failure or the identity construction failure.
  static base::Result<std::unique_ptr<Server>> New(Config cfg,
                                                   std::shared_ptr<Identity> identity = nullptr,
                                                   std::optional<base::Logger> logger = {});

  // The route table. The server must outlive the router's use.
  https::Router Handler();

  // Serves HTTPS on cfg.listen (":40001" when empty) until ctx ends, then shuts down gracefully
  // (at most 5 s for running requests) and returns nothing; when ctx ends before the listener is
  // up (its host's name lookup may wait), returns nothing at once. Fails when the certificate or
  // key cannot be loaded or the address cannot be bound.
  base::Error ListenAndServe(const base::Context& ctx);

  // Replaces the clock (tests). Not thread-safe against running requests.
  void SetClock(WallClock clock) { clock_ = std::move(clock); }

  // Replaces the system's lookup of the listen host (tests). Not thread-safe against
  // ListenAndServe.
  void SetHostLookup(HostLookup lookup) { lookup_ = std::move(lookup); }

  const Config& config() const { return cfg_; }

 private:
  // A room an operator asked to close, queued for the node's heartbeat answers.
  struct CloseOrder {
    std::string room;
    bool handed = false;  // sent in an answer that may have been lost
  };
  struct Node {
    fleet::NodeReport report;
    std::chrono::system_clock::time_point seen;
    std::vector<CloseOrder> close;  // in the order asked, at most 256
  };
  struct Issued {
    std::string user, node, ip;
    std::chrono::system_clock::time_point expires;
  };

  Server() = default;

  std::optional<User> CheckUser(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleSession(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleMe(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleHeartbeat(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleStatus(https::ServerRequest& r, https::ResponseWriter& w);
  bool Admin(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleAdminRooms(https::ServerRequest& r, https::ResponseWriter& w);
  void HandleAdminClose(https::ServerRequest& r, https::ResponseWriter& w);

  base::Result<fleet::Assignment> Assign(const User& user, const fleet::SessionRequest& want);
  base::Result<fleet::Assignment> Pick(const User& user, const fleet::SessionRequest& want,
                                       const std::string& sticky,
                                       std::chrono::system_clock::time_point now);
  void ExpirePending(std::chrono::system_clock::time_point now);
  void AddPending(const std::string& id, Issued t);
  void RemovePending(const std::string& id);
  // Under mu_, for n's report just accepted: the queued rooms to hand in its answer, in queued
  // order. Those the report lists stay queued; the others are handed this once, or, when handed
  // before, dropped unhanded.
  std::vector<std::string> TakeCloses(Node& n);
  bool Online(const Node& n, std::chrono::system_clock::time_point now) const;
  bool Fresh(const Node& n, std::chrono::system_clock::time_point now) const;

  Config cfg_;
  base::Logger log_;
  std::shared_ptr<Identity> identity_;
  std::string signing_key_;
  std::string relay_secret_digest_;
  WallClock clock_;
  HostLookup lookup_;

  std::mutex mu_;
  std::map<std::string, Node> nodes_;  // by node id, byte order
  // Pending tickets by id, with indexes kept in step by AddPending and RemovePending so that a
  // pick does not walk every pending ticket.
  std::unordered_map<std::string, Issued> issued_;
  std::multimap<std::chrono::system_clock::time_point, std::string> issued_by_expiry_;
  std::unordered_map<std::string, std::string> issued_by_user_;  // account -> ticket id
  std::unordered_map<std::string, int> pending_by_node_;
  std::unordered_map<std::string, int> pending_by_addr_;  // node "\n" address

  std::chrono::system_clock::time_point registry_full_logged_{};

  std::unique_ptr<Limiter> limiter_, lookups_, per_user_;
};

}  // namespace pellmora::coord

#endif  // PELLMORA_INTERNAL_SERVER_COORD_COORD_H_
