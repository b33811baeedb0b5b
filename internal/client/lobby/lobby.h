// The public lobby service: downloads the game maker's lobby listings (a discovery file naming
// the regions, one compressed listing per region), merges them into one sorted snapshot, caches
// it briefly, shares one refresh among concurrent callers, and answers paged, filtered searches.
#ifndef PELLMORA_INTERNAL_CLIENT_LOBBY_LOBBY_H_
#define PELLMORA_INTERNAL_CLIENT_LOBBY_LOBBY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/client/lobby/rooms.h"
#include "internal/https/client.h"
#include "internal/shared/services/services.h"

namespace pellmora::lobby {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// "lobby service is closed": Search after Close.
extern const base::Error ErrLobbyClosed;
// "Klei public lobby is currently unavailable": no region could be loaded.
extern const base::Error ErrLobbyUnavailable;

// The outcome of one downloaded file.
struct RegionStatus {
  std::string region;                 // region name, or "discovery"
  std::string source;                 // full HTTPS address of the file
  std::optional<Time> last_modified;  // the file's Last-Modified, when given
  Time checked_at{};                  // when this outcome was recorded
  int64_t record_count = 0;           // records seen
  int64_t skipped_records = 0;        // records skipped as unusable
  std::string error;                  // failure text; empty on success
};

// A search. Page and PageSize 0 mean 1 and 25.
struct Query {
  std::string text;  // substring of the search key, any letter case
  std::string ip;    // address filter
  int64_t port = 0;  // port filter
  int64_t page = 0;
  int64_t page_size = 0;
  bool only_current = false;            // only the caller's own room
  std::string current_ip;               // the caller's public address
  std::vector<uint16_t> current_ports;  // the caller's room ports
};

// One page of matches.
struct Result {
  std::vector<Room> rooms;
  int64_t total = 0;  // matches in the whole snapshot
  int64_t page = 0;
  int64_t page_size = 0;
  Time checked_at{};
  Time expires_at{};
  std::vector<RegionStatus> regions;
  bool partial = false;
  bool cached = false;  // served from the fresh cache rather than a refresh made for this call
};

// The discovery file naming the regions.
inline constexpr std::string_view kDiscoveryFile = "regioncapabilities-v2.json";
// The listing file of a region.
std::string ListingFile(std::string_view region);

// Where the listings live: https://<host>[:<port>]/, by default the build's lobby file server.
struct Origin {
  std::string host = std::string(services::kLobbyHost);
  uint16_t port = 443;

  // The full address of a file on the server.
  std::string Address(std::string_view file) const;
};

class Service {
 public:
  // Options beyond the cache lifetime and client, for stand-ins and tests.
  struct Options {
    // Client settings to copy; none: proxy from the environment, default connection settings.
    std::optional<https::ClientOptions> client;
    // Cache lifetime: 0 means 45 s; clamped to 30..60 s.
    Duration ttl{0};
    Origin origin;
    // The clock; none: the system clock. Called from the download threads too.
    std::function<Time()> now;
  };

  // A service reading the build's lobby file server. Fails only when the given client settings
  // are refused.
  static base::Result<std::unique_ptr<Service>> New(std::optional<https::ClientOptions> client,
                                                    Duration ttl);
  static base::Result<std::unique_ptr<Service>> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One page of rooms matching q. The snapshot's own error (ErrLobbyUnavailable, or a cached
  // one) comes back beside a usable result. Fails with ErrLobbyClosed after Close, the caller's
  // context error when it ends first, or "invalid lobby filter or pagination limit" / "invalid
  // lobby IP filter" for a bad query. Thread-safe; blocks while a refresh runs.
  base::Error Search(const base::Context& ctx, const Query& q, Result* out);

  // Stops the service: cancels a running refresh and waits for it. Idempotent, thread-safe.
  void Close();

  // The effective cache lifetime and client time limit, and the callers waiting for the refresh
  // under way (for tests).
  Duration ttl() const { return ttl_; }
  int waiters();
  std::chrono::milliseconds client_timeout() const { return client_timeout_; }

 private:
  struct Snapshot;
  struct Refresh;
  struct RegionResult;
  // One downloaded (and unpacked) file.
  struct Fetched {
    std::string body;
    std::optional<Time> last_modified;
  };

  Service() = default;
  base::Result<Fetched> Fetch(const base::Context& ctx, const std::string& name,
                              size_t download_limit, size_t decompress_limit);
  bool Official(std::string_view url) const;
  std::pair<std::shared_ptr<const Snapshot>, base::Error> FetchSnapshot(const base::Context& ctx);
  RegionResult FetchRegion(const base::Context& ctx, const std::string& region);
  base::Error GetSnapshot(const base::Context& ctx, std::shared_ptr<const Snapshot>* snap,
                          bool* from_cache);
  void RunRefresh(std::shared_ptr<Refresh> r);

  std::shared_ptr<https::Client> http_;
  Duration ttl_{0};
  std::chrono::milliseconds client_timeout_{0};
  std::function<Time()> now_;
  Origin origin_;

  std::mutex mu_;  // guards the fields below; never held during a download
  std::shared_ptr<const Snapshot> cache_;
  base::Error cache_error_;
  std::shared_ptr<Refresh> inflight_;
  bool closed_ = false;
  base::TaskGroup workers_;
};

// Helpers of the service, exposed for tests.

// Region names from the discovery file; fails with a LobbyError.
base::Result<std::vector<std::string>> ParseRegions(std::string_view body);
// The Last-Modified date in any of the three HTTP forms, as UTC.
std::optional<Time> ParseHttpDate(std::string_view text);
// Decompresses a gzip body (one or more members) up to limit bytes; fails with a LobbyError.
base::Result<std::string> Gunzip(std::string_view body, size_t limit);

}  // namespace pellmora::lobby

#endif  // PELLMORA_INTERNAL_CLIENT_LOBBY_LOBBY_H_
