// The node's internals: its record, the admitted sessions and their forwarding state. Included by
// the package's own sources only (it pulls in Asio and the QUIC layer).
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_NODE_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_NODE_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

// Registry record of one admitted connection; guarded by the node lock.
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

class Node : public std::enable_shared_from_this<Node> {
 public:
  Node() = default;
  ~Node();

  // Opens the transport and listener for the normalised configuration and starts the tasks.
  base::Error Open(const base::Context& parent);
  void Close();

  // The authentication of a Hello (token and ticket checks); safe from any task.
  base::Result<AuthResult> Authenticate(const wire::Hello& hello);
  // Registers info unless the node is closing (then returns false with no error), the registry
  // is full or the account is at its limit.
  base::Error Admit(const std::shared_ptr<SessionInfo>& info, int64_t lim, bool* closing);

  // Signals the heartbeat without waiting; a pending signal absorbs further ones.
  void Kick();
  // Takes the pending heartbeat signal; true when there was one.
  bool TakeKick();

  Config cfg;
  base::Logger log;
  std::string ticket_key;  // 32 bytes, or empty
  std::string fingerprint;
  int certificate_days = 0;
  std::string cert_pem, key_pem;

  quic::Transport transport;
  quic::Listener listener;
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;  // the node lock
  std::unordered_map<SessionInfo*, std::shared_ptr<SessionInfo>> sessions;
  std::unordered_map<std::string, int> pending;
  int pending_all = 0;
  std::vector<std::unique_ptr<Pool>> pools;
  ticket::Replay replay;
  std::vector<std::string> redeemed;
  std::atomic<bool> beat{false};
  std::function<void()> on_kick;              // set by the heartbeat loop
  std::shared_ptr<https::Client> heartbeats;  // pinned client to the coordinator, or null

  // Failure signal.
  base::Context failed;
  base::CancelFunc fail_cancel;
  void Fail(const base::Error& err);
  base::Error FailErr() const;

  // Tasks: the node's group and the executors that run them.
  std::unique_ptr<base::TaskGroup> wg;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<std::thread> threads;
  // Time for the first stream and Hello; tests that hold many connections open lengthen it.
  std::atomic<int64_t> hello_timeout_ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kHelloTimeout).count()};
  // Gives back the pending slot of a connection from ip.
  void ReleasePending(const std::string& ip);

 private:
  asio::awaitable<base::Error> AcceptLoop(base::Context ctx);
  asio::awaitable<base::Error> Serve(quic::Connection conn, std::string ip);
  asio::awaitable<void> ServeConnection(struct ServeState& st);
  asio::awaitable<base::Error> ControlLoop(std::shared_ptr<Session> sess, quic::Stream stream);
  asio::awaitable<base::Error> ConnectTask(std::shared_ptr<Session> sess, quic::Stream s,
                                           std::shared_ptr<std::atomic<int>> slots,
                                           base::Context c);
  // Serves one CONNECT stream to its end (connect.cc).
  asio::awaitable<base::Error> HandleConnect(std::shared_ptr<Session> sess, quic::Stream s,
                                             base::Context c);

  mutable std::mutex fail_mu_;
  base::Error fail_err_;
  bool failed_once_ = false;
  std::once_flag close_once_;
  std::mutex close_mu_;
  bool closed_ = false;
  friend struct ServeState;
};

// Forwarding tasks of one session (forward.cc).
asio::awaitable<base::Error> FromPublic(Node& node, std::shared_ptr<Session> s, uint16_t route);
asio::awaitable<base::Error> ToPublic(std::shared_ptr<Session> s, base::Context ctx);
asio::awaitable<base::Error> RunSender(std::shared_ptr<Session> s, base::Context ctx);

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_NODE_H_
