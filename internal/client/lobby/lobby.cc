/*
 * Answers paged room searches from a cached, sorted snapshot of the lobby. A search normalizes its
 * query, then takes the cached snapshot or joins the refresh under way, which reads the discovery
 * file, downloads the region listings on parallel threads and merges them. Service::mu_ guards the
 * cache, the current refresh and the closed flag, while each Refresh has its own mutex for its
 * outcome; where both are held, mu_ is taken first. A refresh is given up when its last waiter
 * leaves, and a failed snapshot is cached together with its error.
 */
#include "internal/client/lobby/lobby.h"

#include <algorithm>
#include <thread>

#include "internal/client/lobby/text.h"

namespace pellmora::lobby {

const base::Error ErrLobbyClosed = base::NewError("lobby service is closed");
const base::Error ErrLobbyUnavailable =
    base::NewError("Klei public lobby is currently unavailable");

namespace {

constexpr auto kDefaultTtl = std::chrono::seconds(45);
constexpr auto kMinTtl = std::chrono::seconds(30);
constexpr auto kMaxTtl = std::chrono::seconds(60);
constexpr auto kMaxClientTimeout = std::chrono::seconds(20);
// Bounds a whole refresh, discovery and listings together; kMaxClientTimeout only caps the time
// limit handed to the HTTP client.
constexpr auto kRefreshLimit = std::chrono::seconds(45);
constexpr int kMaxRedirects = 2;
constexpr int kParallelDownloads = 4;
constexpr size_t kDiscoveryDownload = 128 * 1024;
constexpr size_t kDiscoveryUnpacked = 256 * 1024;
constexpr size_t kRegionDownload = 8u << 20;
constexpr size_t kRegionUnpacked = 32u << 20;
constexpr size_t kMaxSnapshotRooms = 80000;

const base::Error kInvalidQuery = base::NewError("invalid lobby filter or pagination limit");
const base::Error kInvalidIPFilter = base::NewError("invalid lobby IP filter");

std::string SafeError(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "request cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "request timed out";
  return err.Message();
}

// A counting gate of download slots whose waiters give up when their context ends.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  base::Error Acquire(const base::Context& ctx) {
    // Taking mu_ before notifying keeps the wake-up from slipping between a waiter's test of the
    // predicate and its sleep, where it would be lost.
    base::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // A free slot wins over an ended context: the caller then gets the slot and must still release
    // it.
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    if (free_ == 0) {
      lock.unlock();  // reg must not be released while holding mu_
      return ctx.Err();
    }
    --free_;
    return base::Error();
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

struct NormalizedQuery {
  std::string text, ip, current_ip;
  uint16_t port = 0;
  int64_t page = 1, page_size = 25;
  bool only_current = false;
  std::vector<uint16_t> current_ports;
};

// Blank input is accepted and leaves *out empty, which the matching code reads as "no filter".
// Other input must parse, and is stored in the parser's form so that later comparisons can be
// plain string equality.
base::Error CanonicalIP(std::string_view in, std::string* out) {
  std::string_view t = TrimSpace(in);
  out->clear();
  if (t.empty()) return base::Error();
  auto ip = ParseIP(t);
  if (!ip.ok()) return kInvalidIPFilter;
  *out = std::move(*ip);
  return base::Error();
}

base::Error NormalizeQuery(const Query& q, NormalizedQuery* n) {
  // Sizes are checked on the raw input, before trimming, so 257 spaces are refused. The port range
  // check comes before the cast to uint16_t below, which would otherwise turn 65536 into 0,
  // meaning no port filter.
  if (q.page < 0 || q.page > 10000 || q.page_size < 0 || q.page_size > 100 || q.port < 0 ||
      q.port > 65535 || q.text.size() > 256 || q.ip.size() > 64 || q.current_ip.size() > 64 ||
      q.current_ports.size() > 16)
    return kInvalidQuery;
  n->page = q.page == 0 ? 1 : q.page;
  n->page_size = q.page_size == 0 ? 25 : q.page_size;
  n->port = static_cast<uint16_t>(q.port);
  n->text = ToLower(TrimSpace(q.text));
  if (base::Error e = CanonicalIP(q.ip, &n->ip)) return e;
  if (base::Error e = CanonicalIP(q.current_ip, &n->current_ip)) return e;
  n->only_current = q.only_current;
  n->current_ports = q.current_ports;
  return base::Error();
}

// Address and port must match on the same endpoint, either the room's own or one of its caves. An
// empty ip or a zero port matches anything, so callers have to rule out the case where both are
// unset.
bool MatchesEndpoint(const std::string& ip, uint16_t port, const Room& room) {
  auto match = [&](const std::string& rip, uint16_t rport) {
    return (ip.empty() || ip == rip) && (port == 0 || port == rport);
  };
  if (match(room.ip, room.port)) return true;
  return std::any_of(room.caves.begin(), room.caves.end(),
                     [&](const Endpoint& c) { return match(c.ip, c.port); });
}

bool MatchesCurrent(const NormalizedQuery& q, const Room& room) {
  if (q.current_ip.empty()) return false;
  // Port 0 is skipped because MatchesEndpoint would take it as any port and mark each room at the
  // caller's address as the caller's own.
  return std::any_of(q.current_ports.begin(), q.current_ports.end(),
                     [&](uint16_t p) { return p != 0 && MatchesEndpoint(q.current_ip, p, room); });
}

}  // namespace

struct Service::Snapshot {
  std::vector<Entry> entries;
  std::vector<RegionStatus> regions;
  Time checked{};
  Time expires{};
  bool partial = false;
};

struct Service::RegionResult {
  std::vector<Entry> entries;
  RegionStatus status;
};

// One download of the whole lobby, shared by its waiters.
struct Service::Refresh {
  base::Context ctx;
  base::CancelFunc cancel;
  int waiters = 0;  // guarded by Service::mu_
  // Outcome, guarded by m; done is set once.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const Snapshot> snapshot;
  base::Error err;
};

base::Result<std::unique_ptr<Service>> Service::New(std::optional<https::ClientOptions> client,
                                                    Duration ttl) {
  Options o;
  o.client = std::move(client);
  o.ttl = ttl;
  return New(std::move(o));
}

base::Result<std::unique_ptr<Service>> Service::New(Options options) {
  std::unique_ptr<Service> s(new Service);
  s->origin_ = options.origin;
  Duration ttl = options.ttl == Duration::zero() ? Duration(kDefaultTtl) : options.ttl;
  s->ttl_ = std::clamp<Duration>(ttl, kMinTtl, kMaxTtl);
  // The clock decides cache expiry and stamps the region results, so replacing it controls both.
  s->now_ = options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); };

  https::ClientOptions copts;
  if (options.client) {
    copts = std::move(*options.client);
  } else {
    copts.proxy_from_environment = true;
  }
  // A limit of zero or less, or above 20 s, becomes 20 s; 5 s stays 5 s.
  if (copts.timeout <= std::chrono::milliseconds::zero() || copts.timeout > kMaxClientTimeout)
    copts.timeout = kMaxClientTimeout;
  s->client_timeout_ = copts.timeout;
  copts.max_redirects = kMaxRedirects;
  // The redirect check keeps a raw pointer, which stays valid because the Service lives on the
  // heap and can be neither copied nor assigned. It reads origin_, set above before the client
  // exists.
  Service* self = s.get();
  copts.check_redirect = [self](const std::string& next, int) -> base::Error {
    if (!self->Official(next)) return base::NewError("lobby redirect refused");
    return base::Error();
  };
  auto http = https::Client::New(std::move(copts));
  if (!http.ok()) return http.error();
  s->http_ = std::move(*http);
  return s;
}

Service::~Service() { Close(); }

Service::RegionResult Service::FetchRegion(const base::Context& ctx, const std::string& region) {
  RegionResult r;
  r.status.region = region;
  r.status.source = origin_.Address(ListingFile(region));
  base::Error err;
  auto fetched = Fetch(ctx, ListingFile(region), kRegionDownload, kRegionUnpacked);
  if (fetched.ok()) {
    r.status.last_modified = fetched->last_modified;
    ParseResult parsed = ParseRooms(ctx, fetched->body, region);
    r.status.record_count = parsed.records;
    r.status.skipped_records = parsed.skipped;
    err = parsed.err;
    r.entries = std::move(parsed.entries);
  } else {
    err = fetched.error();
  }
  // Stamped after download and parsing, for failures too. Entries parsed before an error may still
  // be in the result; FetchSnapshot drops them because the error text is set.
  r.status.checked_at = now_();
  if (err) r.status.error = SafeError(err);
  return r;
}

std::pair<std::shared_ptr<const Service::Snapshot>, base::Error> Service::FetchSnapshot(
    const base::Context& ctx) {
  auto snap = std::make_shared<Snapshot>();
  auto finish = [&] {
    // Names compare byte by byte, so "Zed" comes before "alpha". Address, port and region break
    // ties, which keeps the page order repeatable between refreshes of the same data.
    std::sort(snap->entries.begin(), snap->entries.end(), [](const Entry& a, const Entry& b) {
      const Room &x = a.room, &y = b.room;
      if (x.name != y.name) return x.name < y.name;
      if (x.ip != y.ip) return x.ip < y.ip;
      if (x.port != y.port) return x.port < y.port;
      return x.region < y.region;
    });
    snap->checked = now_();
    // The lifetime starts when the downloads have ended, so a slow refresh does not use up its own
    // cache time.
    snap->expires = snap->checked + ttl_;
  };

  // The initial error is a placeholder: it is replaced when discovery succeeds, and when discovery
  // fails its own error is reported instead.
  base::Result<std::vector<std::string>> regions = LobbyError("unreachable");
  auto discovery = Fetch(ctx, std::string(kDiscoveryFile), kDiscoveryDownload, kDiscoveryUnpacked);
  if (discovery.ok()) regions = ParseRegions(discovery->body);
  if (!discovery.ok() || !regions.ok()) {
    RegionStatus st;
    st.region = "discovery";
    st.source = origin_.Address(kDiscoveryFile);
    st.checked_at = now_();
    st.error = SafeError(discovery.ok() ? regions.error() : discovery.error());
    // A discovery failure still yields a snapshot, holding one status and no rooms, so that it can
    // be cached and shown like any other outcome.
    snap->partial = true;
    snap->regions.push_back(std::move(st));
    finish();
    return {snap, ErrLobbyUnavailable};
  }

  // Sized before the threads start. Each thread writes only its own element and the vector does
  // not grow, so no lock is needed, and the results keep the discovery order whichever download
  // ends first.
  std::vector<RegionResult> results(regions->size());
  {
    Slots slots(kParallelDownloads);
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < regions->size(); ++i) {
      // The index is captured by value because the loop changes it while threads run. The other
      // captures are references, which hold because the threads are joined before this scope ends.
      tasks.emplace_back([&, i] {
        const std::string& name = (*regions)[i];
        if (base::Error err = slots.Acquire(ctx)) {
          results[i].status.region = name;
          results[i].status.source = origin_.Address(ListingFile(name));
          results[i].status.checked_at = now_();
          results[i].status.error = SafeError(err);
          return;
        }
        results[i] = FetchRegion(ctx, name);
        slots.Release();
      });
    }
    for (auto& t : tasks) t.join();
  }

  bool loaded = false;
  for (RegionResult& r : results) {
    // A region is taken whole or not at all. Four regions of 20000 rooms reach exactly 80000 and
    // pass; a fifth with one room would make 80001 and is refused, keeping its record count in the
    // status. A later region that still fits is accepted.
    if (r.status.error.empty() && snap->entries.size() + r.entries.size() > kMaxSnapshotRooms) {
      r.status.error = "total lobby record limit reached";
      r.entries.clear();
    }
    if (!r.status.error.empty()) {
      snap->partial = true;
    } else {
      // A listing that parsed but holds no rooms counts as loaded, so an empty lobby is not
      // reported as unavailable.
      loaded = true;
      std::move(r.entries.begin(), r.entries.end(), std::back_inserter(snap->entries));
      if (r.status.skipped_records > 0) snap->partial = true;
    }
    snap->regions.push_back(std::move(r.status));
  }
  finish();
  return {snap, loaded ? base::Error() : ErrLobbyUnavailable};
}

void Service::RunRefresh(std::shared_ptr<Refresh> r) {
  auto [snap, err] = FetchSnapshot(r->ctx);
  {
    std::lock_guard lock(mu_);
    // The pointers differ when the last waiter left or Close ran meanwhile; the outcome is then
    // not cached and a newer refresh stays untouched.
    if (inflight_ == r) {
      inflight_.reset();
      // A refresh that ran out of time is not cached either, though its waiters still receive it.
      // This test has to come before r->cancel() below, which ends the same context.
      if (!closed_ && !r->ctx.Done()) {
        cache_ = snap;
        cache_error_ = err;
      }
    }
    std::lock_guard done_lock(r->m);
    r->snapshot = std::move(snap);
    r->err = std::move(err);
    r->done = true;
    r->cv.notify_all();
  }
  r->cancel();
}

base::Error Service::GetSnapshot(const base::Context& ctx, std::shared_ptr<const Snapshot>* snap,
                                 bool* from_cache) {
  if (base::Error err = ctx.Err()) return err;
  std::shared_ptr<Refresh> r;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrLobbyClosed;
    if (cache_ && now_() < cache_->expires) {
      *snap = cache_;
      *from_cache = true;
      return cache_error_;
    }
    if (!inflight_) {
      auto fresh = std::make_shared<Refresh>();
      // The refresh gets a context of its own, so the first caller leaving does not end it for
      // those who joined later.
      auto [rctx, cancel] = base::Detached(ctx, kRefreshLimit);
      fresh->ctx = rctx;
      fresh->cancel = cancel;
      inflight_ = fresh;
      // Started under mu_ after the closed_ test, so once Close has set the flag no new worker can
      // appear behind its wait.
      workers_.Go([this, fresh](const base::Context&) {
        RunRefresh(fresh);
        return base::Error();
      });
    }
    r = inflight_;
    ++r->waiters;
  }

  bool finished;
  {
    base::DoneRegistration reg = ctx.OnDone([r] {
      std::lock_guard lock(r->m);
      r->cv.notify_all();
    });
    std::unique_lock lock(r->m);
    r->cv.wait(lock, [&] { return r->done || ctx.Done(); });
    finished = r->done;
    lock.unlock();
  }
  if (!finished) {
    std::lock_guard lock(mu_);
    // The count matters only while this refresh is current; if it was finished or dropped
    // meanwhile, the decrement is skipped.
    if (inflight_ == r && --r->waiters == 0) {
      r->cancel();  // nobody waits any more: abandon it, its outcome will not be cached
      inflight_.reset();
    }
    return ctx.Err();
  }
  if (base::Error err = ctx.Err()) return err;
  {
    std::lock_guard lock(mu_);
    // Close cancels the refresh, which wakes its waiters with a finished but failed outcome; this
    // test turns that into the closed error.
    if (closed_) return ErrLobbyClosed;
  }
  std::lock_guard lock(r->m);
  *snap = r->snapshot;
  *from_cache = false;
  return r->err;
}

base::Error Service::Search(const base::Context& ctx, const Query& query, Result* out) {
  *out = Result{};
  NormalizedQuery q;
  if (base::Error err = NormalizeQuery(query, &q)) return err;
  std::shared_ptr<const Snapshot> snap;
  bool cached = false;
  base::Error snap_err = GetSnapshot(ctx, &snap, &cached);
  // Without a snapshot there is nothing to show. With one, the search goes on even if snap_err is
  // set, and both are returned.
  if (!snap) return snap_err;

  Result res;
  res.page = q.page;
  res.page_size = q.page_size;
  res.checked_at = snap->checked;
  res.expires_at = snap->expires;
  res.partial = snap->partial;
  res.cached = cached;
  res.regions = snap->regions;
  // Page 2 of size 25 skips 25 matches, so 34 matches leave 9 rooms for it. A page past the end
  // has no rooms but keeps the right total.
  const int64_t skip = q.page_size * (q.page - 1);
  for (size_t i = 0; i < snap->entries.size(); ++i) {
    // Long scans look at the context once per 128 entries; on cancellation *out stays as cleared
    // at the start.
    if (i % 128 == 0) {
      if (base::Error err = ctx.Err()) return err;
    }
    const Entry& e = snap->entries[i];
    const bool own = MatchesCurrent(q, e.room);
    if (q.only_current && !own) continue;
    if (!q.text.empty() && e.search.find(q.text) == std::string::npos) continue;
    if ((!q.ip.empty() || q.port != 0) && !MatchesEndpoint(q.ip, q.port, e.room)) continue;
    if (res.total >= skip && static_cast<int64_t>(res.rooms.size()) < q.page_size) {
      res.rooms.push_back(e.room);
      res.rooms.back().is_current = own;
    }
    // Counting goes on after the page is full, since total covers the whole snapshot.
    ++res.total;
  }
  *out = std::move(res);
  return snap_err;
}

int Service::waiters() {
  std::lock_guard lock(mu_);
  return inflight_ ? inflight_->waiters : 0;
}

void Service::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (inflight_) {
      inflight_->cancel();
      inflight_.reset();
    }
  }
  // Waits without holding mu_, because the worker needs that mutex in RunRefresh to finish.
  workers_.Close();
  // http_ is null when New failed to create the client and the half-built service is destroyed.
  if (http_) http_->CloseIdleConnections();
}

}  // namespace pellmora::lobby
