// The node's internals: its record, the owners of its state (Admission for connections not yet
// admitted, Sessions for the admitted ones and their rooms, FleetLink for the coordinator), and the
// forwarding state of a session. Each owner has its own lock, never held across I/O; the only
// lock taken inside another is a session's own, inside the Sessions lock. Included by the
// package's own sources only (it pulls in Asio and QUIC).
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_NODE_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_NODE_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task_group.h"
#include "internal/quic/quic.h"
#include "internal/server/relay/clock.h"
#include "internal/server/relay/config.h"
#include "internal/server/relay/peers.h"
#include "internal/server/relay/pool.h"
#include "internal/shared/fleet/records.h"
#include "internal/shared/ticket/ticket.h"
#include "internal/shared/wire/messages.h"
#include "internal/shared/wire/rate_limit.h"
#include "internal/shared/wire/send_queue.h"

namespace pellmora::https {
class Client;
}

namespace pellmora::relay {

namespace asio = boost::asio;

inline constexpr int kMaxPendingAll = 512;
inline constexpr int kMaxPendingPerIP = 64;
inline constexpr int kMaxRedeemed = 4096;
inline constexpr int kConnectSlots = 64;
inline constexpr int kSendQueueFrames = 1024;
// Datagrams from the tunnel waiting to be forwarded (the connection's receive queue).
inline constexpr int kInboxDatagrams = 4096;
inline constexpr int kReadErrorsToFail = 17;
inline constexpr auto kHelloTimeout = std::chrono::seconds(5);
inline constexpr auto kAdmissionTimeout = std::chrono::seconds(10);

// QUIC application close codes.
inline constexpr uint64_t kCloseNormal = 0;
inline constexpr uint64_t kCloseTooManyPending = 1;
// Stream error code for a CONNECT stream without a free slot.
inline constexpr uint64_t kStreamRefused = 1;

// One room port: its socket (on the session's executor) and its peer table.
struct Mapping {
  Mapping(asio::io_context& io, UdpFd fd);
  asio::ip::udp::socket socket;
  uint16_t port = 0;
  PeerTable peers;
};

// Forwarding state of one admitted connection, made after a successful allocation.
struct Session {
  explicit Session(asio::any_io_executor ex) : queue(ex, kSendQueueFrames) {}

  quic::Connection conn;
  std::vector<std::unique_ptr<Mapping>> maps;  // index = route
  wire::SendQueue queue;
  std::atomic<uint64_t> message{0};
  std::atomic<uint64_t> bytes_in{0};
  std::atomic<uint64_t> bytes_out{0};
  // Datagrams toward the public peers that a room socket refused (a full send buffer, an
  // address it cannot send to).
  std::atomic<uint64_t> public_send_dropped{0};
  std::atomic<bool> active{true};
  std::atomic<uint64_t> epoch{0};
  std::unique_ptr<wire::RateLimit> up;    // toward the client; null: unlimited
  std::unique_ptr<wire::RateLimit> down;  // toward the public peers; null: unlimited

  // Sets the time of the last Control to now.
  void Touch(Time now);
  // How long forwarding has been paused at t; zero while active.
  Clock::duration PausedFor(Time t);
  uint64_t Refused() const;

  std::mutex mu;
  Time last_active{};
};

// Registry record of one admitted connection. id, user, name, started, started_wall and conn are
// set before it is registered and never change; pool, ports, held and sess are written by its
// serving task under the Sessions lock and read by others under that lock.
struct SessionInfo {
  std::string id;
  std::string user;
  std::string name;
  Pool* pool = nullptr;
  std::vector<uint16_t> ports;  // room ports, shard order
  std::vector<uint16_t> held;   // every port held in the pool
  Time started{};
  std::chrono::system_clock::time_point started_wall{};
  std::shared_ptr<Session> sess;
  quic::Connection conn;
};

// The outcome of authenticate.
struct AuthResult {
  Pool* pool = nullptr;
  std::string user;
  bool ticket = false;
  int64_t lim = 0;
  int64_t rate = 0;
  std::string name;
};

// The per-account refusal of admit.
extern const base::Error ErrAccountLimit;

// Connections that have not said Hello yet, counted per source address and in all, and the
// tickets redeemed since the coordinator last accepted a report. Thread-safe.
class Admission {
 public:
  // Takes a pending slot for a connection from ip; false when ip holds kMaxPendingPerIP slots or
  // the node kMaxPendingAll.
  bool TakePending(const std::string& ip);
  // Gives back a slot that TakePending took.
  void ReleasePending(const std::string& ip);
  // Slots held in all, and the addresses holding any.
  int PendingAll() const;
  size_t PendingAddresses() const;

  // Uses ticket id jti, good until exp (seconds since the epoch), once: false when it was used
  // before. A used id is kept for the coordinator's next report (at most kMaxRedeemed of them).
  bool Redeem(const std::string& jti, int64_t exp, std::chrono::system_clock::time_point now);
  // The ids kept for the report, oldest first.
  std::vector<std::string> Redeemed() const;
  // Forgets the n oldest ids: those of a report the coordinator accepted. Ids redeemed while it
  // travelled stay for the next one.
  void DropRedeemed(size_t n);

 private:
  ticket::Replay replay_;  // locks itself

  mutable std::mutex mu_;
  std::unordered_map<std::string, int> pending_;  // guarded by mu_
  int pending_all_ = 0;                           // guarded by mu_
  std::vector<std::string> redeemed_;             // guarded by mu_
};

// The admitted connections, the rooms they hold and the port pools of the node's public
// addresses. Thread-safe; its lock is never held across I/O.
class Sessions {
 public:
  Sessions(int64_t max_sessions, std::vector<std::unique_ptr<Pool>> pools);

  // The pool of public_ip, or null. The pools never change after construction.
  Pool* PoolFor(const std::string& public_ip) const;
  // The pool with the fewest sessions (an operator's admission).
  Pool* LeastLoaded() const;
  // The public addresses, in configuration order.
  std::vector<std::string> PublicIPs() const;

  // Registers info unless Stop was called (then returns no error and sets *stopping), the
  // registry is full ("session capacity reached") or info's account holds lim sessions
  // (ErrAccountLimit; no limit when lim <= 0).
  base::Error Admit(const std::shared_ptr<SessionInfo>& info, int64_t lim, bool* stopping);
  // Takes room ports from pool: exactly `exact` when given, else a run for n shards near hint.
  base::Error Allocate(Pool& pool, int n, std::string_view user, std::span<const uint16_t> exact,
                       std::span<const uint16_t> hint, std::span<const uint16_t> avoid, Time now,
                       Allocation* out);
  // Records that info holds a room: its pool, ports and forwarding state.
  void Hold(SessionInfo& info, Pool& pool, std::vector<uint16_t> ports, std::vector<uint16_t> held,
            std::shared_ptr<Session> sess);
  // Gives info's ports back to its pool at now and drops its forwarding state.
  void Unhold(SessionInfo& info, Time now);
  // Unregisters info.
  void Remove(const SessionInfo& info);
  // Refuses every later admission and returns the connections registered now.
  std::vector<quic::Connection> Stop();

  size_t Count() const;
  // Calls f(const SessionInfo&) for each record under the lock; f must not block.
  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& [_, info] : sessions_) f(static_cast<const SessionInfo&>(*info));
  }
  // Fills the report's session count, per-address loads, users and rooms at now.
  void Fill(Time now, fleet::NodeReport* r) const;
  // A copy of the state of port in the pool at index, if it has one (tests).
  std::optional<PortState> Port(size_t pool, uint16_t port) const;

 private:
  const int64_t max_sessions_;
  const std::vector<std::unique_ptr<Pool>> pools_;  // the Pool objects are guarded by mu_

  mutable std::mutex mu_;
  std::unordered_map<const SessionInfo*, std::shared_ptr<SessionInfo>> sessions_;  // by mu_
  bool stopping_ = false;                                                          // by mu_
};

// The node's link to its coordinator: the pinned HTTPS client and the signal asking the
// heartbeat loop for an early report. Thread-safe: the client is fixed, the signal atomic.
class FleetLink {
 public:
  // client may be null (no coordinator); a kick wakes the loops waiting on clock.
  FleetLink(std::shared_ptr<https::Client> client, std::shared_ptr<LoopClock> clock);

  // The pinned client, or null when no coordinator is configured.
  https::Client* client() const { return client_.get(); }

  // Signals the heartbeat without waiting; a pending signal absorbs further ones.
  void Kick();
  // Whether a signal is pending.
  bool Kicked() const { return kicked_.load(); }
  // Takes the pending signal; true when there was one.
  bool TakeKick() { return kicked_.exchange(false); }

 private:
  const std::shared_ptr<https::Client> client_;
  const std::shared_ptr<LoopClock> clock_;
  std::atomic<bool> kicked_{false};
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // cfg is normalised; ticket_key is 32 bytes or empty; clock drives the timed loops (the steady
  // clock when null).
  Node(Config cfg, base::Logger log, std::string ticket_key, std::shared_ptr<LoopClock> clock);
  ~Node();

  // Opens the transport and listener and starts the tasks. Call once.
  base::Error Open(const base::Context& parent);
  // Stops the node once; see Server::Close.
  void Close();

  // Fixed once Open returned.
  const Config& config() const { return cfg_; }
  const base::Logger& logger() const { return log_; }
  const std::string& fingerprint() const { return fingerprint_; }
  LoopClock& clock() const { return *clock_; }

  Admission& admission() { return admission_; }
  Sessions& sessions() { return *sessions_; }
  FleetLink& fleet() { return *fleet_; }

  // Ends when the node stopped serving because its listener failed; FailErr then gives the cause.
  const base::Context& failed() const { return failed_; }
  base::Error FailErr() const;
  // The node's context: it ends with Close or Start's context.
  const base::Context& context() const { return ctx_; }
  // The listener's local address.
  quic::Address Addr() const { return listener_.Addr(); }

 private:
  friend class NodePeer;

  // Reports the listener's failure once and ends failed().
  void Fail(const base::Error& err);
  // The authentication of a Hello (token and ticket checks); safe from any task.
  base::Result<AuthResult> Authenticate(const wire::Hello& hello);

  asio::awaitable<base::Error> AcceptLoop(base::Context ctx);
  asio::awaitable<base::Error> Serve(quic::Connection conn, std::string ip);
  asio::awaitable<void> ServeConnection(struct ServeState& st);
  asio::awaitable<base::Error> ControlLoop(std::shared_ptr<Session> sess, quic::Stream stream);
  asio::awaitable<base::Error> ConnectTask(std::shared_ptr<Session> sess, quic::Stream s,
                                           std::shared_ptr<std::atomic<int>> slots,
                                           base::Context c);
  // Serves one CONNECT stream to its end (connect_proxy.cc).
  asio::awaitable<base::Error> HandleConnect(std::shared_ptr<Session> sess, quic::Stream s,
                                             base::Context c);

  // Set before Open returns, read-only after (Open completes cfg_.advertise).
  Config cfg_;
  base::Logger log_;
  std::string ticket_key_;
  std::string fingerprint_;
  int certificate_days_ = 0;
  const std::shared_ptr<LoopClock> clock_;

  Admission admission_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<FleetLink> fleet_;  // made by Open

  // Set by Open; the handles themselves are thread-safe.
  quic::Transport transport_;
  quic::Listener listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context failed_;
  base::CancelFunc fail_cancel_;
  // Time for the first stream and Hello; tests that hold many connections open lengthen it.
  std::atomic<int64_t> hello_timeout_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kHelloTimeout).count()};

  // The node's tasks, and the one executor of the accept loop (sessions run on their
  // connection's transport thread).
  std::unique_ptr<base::TaskGroup> wg_;
  std::unique_ptr<asio::io_context> worker_;
  std::thread worker_thread_;

  mutable std::mutex fail_mu_;
  base::Error fail_err_;      // guarded by fail_mu_
  bool failed_once_ = false;  // guarded by fail_mu_
  std::mutex close_mu_;       // held through Close, so a second caller waits for the first
  bool closed_ = false;       // guarded by close_mu_
};

// Forwarding tasks of one session (forward.cc).
asio::awaitable<base::Error> FromPublic(Node& node, std::shared_ptr<Session> s, uint16_t route);
asio::awaitable<base::Error> ToPublic(std::shared_ptr<Session> s, base::Context ctx);
asio::awaitable<base::Error> RunSender(std::shared_ptr<Session> s, base::Context ctx);

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_NODE_H_
