// The session's internals, shared by the package's sources and its tests. Pulls in Asio: include
// from .cc files only.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_SESSION_IMPL_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_SESSION_IMPL_H_

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task_group.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/quic/quic.h"
#include "internal/shared/wire/datagram.h"
#include "internal/shared/wire/messages.h"
#include "internal/shared/wire/send_queue.h"

namespace pellmora::tunnel::internal {

namespace asio = boost::asio;

inline constexpr size_t kSendQueueFrames = 512;
inline constexpr size_t kMaxPeers = 1024;
inline constexpr size_t kMaxProxyConnections = 64;
inline constexpr int kPeerReceiveBuffer = 512 << 10;
inline constexpr auto kPeerIdle = std::chrono::seconds(120);
inline constexpr auto kSweepInterval = std::chrono::seconds(15);
inline constexpr auto kControlTimeout = std::chrono::seconds(10);

// Unix time in nanoseconds, the clock of lastUsed and lastActivity.
int64_t UnixNanos();

struct PeerKey {
  uint16_t route = 0;
  uint64_t peer = 0;
  bool operator==(const PeerKey&) const = default;
};
struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    return std::hash<uint64_t>()(k.peer * 0x9E3779B97F4A7C15ull ^ k.route);
  }
};

// One loopback socket toward the game for one remote player.
struct LocalPeer {
  explicit LocalPeer(asio::io_context& io) : sock(io) {}
  asio::ip::udp::socket sock;
  std::atomic<int64_t> last_used{0};
  // Set when the socket left the table: its reader forwards nothing more.
  std::atomic<bool> removed{false};
};

// One client connection of the proxy.
struct ProxyConn {
  explicit ProxyConn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
  asio::ip::tcp::socket sock;
};

// The one-slot queue through which the control reader hands a ControlResult to the waiting
// SetForwarding.
struct ControlSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<wire::ControlResult> result;
};

// The running session. The handshake runs on io's thread; once it succeeds, every task of the
// session runs in one base::TaskGroup on the thread of the transport that carries the connection
// (Loop), so a datagram crosses no thread between the relay and the game's sockets. The public
// operations are called from other threads and hop onto that thread where they touch sockets.
class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl();
  ~SessionImpl();

  // The session's loop: the connection's transport thread.
  asio::io_context& Loop() const { return conn.IoContext(); }
  // Runs fn on the loop and waits for it (inline when already there, or once the transport is
  // closed).
  void RunOnIo(const std::function<void()>& fn);
  // Posts fn to the loop unless the transport has closed; false then, and fn is not run.
  bool PostUnlessClosed(std::function<void()> fn);
  // Lets the handshake's thread finish its remaining work and joins it.
  void StopIo();
  // Closes the transport once every task has ended; not on the loop. Idempotent.
  void ReleaseTransport();

  // Makes the session's task group under parent and starts its tasks (Start's last step). done
  // ends once they have all ended.
  void StartTasks(const base::Context& parent);

  // Public operations of Session.
  base::Error Close();
  base::Error Err() const;
  base::Error SetForwarding(bool active);
  tunnel::Stats Stats() const;

  // The once-only shutdown with a reason (empty for Close).
  void Shutdown(const base::Error& reason);
  // Closes and forgets every loopback socket last used before cutoff (Unix ns). I/O thread only.
  void ExpirePeersBefore(int64_t cutoff);
  // The close reason for a failed read (see failure rules).
  base::Error Failure(const base::Error& err, std::string_view fallback) const;

  // ---- state (order mirrors the lock rules: control_mu, then mu, then the queue's lock) ----
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::promise<void> io_ended;  // set when the loop's run() returns
  std::future<void> io_ended_future = io_ended.get_future();

  std::string public_ip;
  std::vector<uint16_t> ports;
  std::string proxy_url;

  // The session's tasks; ctx is their context, cancelled by the shutdown.
  std::unique_ptr<base::TaskGroup> tasks;
  base::Context ctx;
  quic::Connection conn;
  quic::Transport transport;  // owns the UDP socket toward the relay
  quic::Stream control;
  std::optional<asio::ip::tcp::acceptor> listener;
  base::Logger logger;

  std::atomic<uint64_t> message{0};
  std::mutex control_mu;
  mutable std::mutex mu;
  std::shared_ptr<ControlSlot> pending_control;
  bool forwarding = true;
  uint64_t forward_epoch = 0;
  std::unordered_map<PeerKey, std::shared_ptr<LocalPeer>, PeerKeyHash> peers;
  std::unordered_set<std::shared_ptr<ProxyConn>> proxy;
  bool closed = false;
  base::Error err;
  base::Error close_err;

  base::Context done;
  base::CancelFunc close_done;
  // Set before the transport closes: nothing is posted to the loop after it.
  std::mutex loop_mu;
  bool loop_closed = false;

  std::unique_ptr<wire::SendQueue> queue;
  // Partial messages from the relay; loop only.
  std::unique_ptr<wire::Reassembler> reassembler = std::make_unique<wire::Reassembler>();
  std::chrono::nanoseconds handshake_rtt{0};
  std::atomic<uint64_t> bytes_in{0}, bytes_out{0}, packets_in{0}, packets_out{0};
  std::atomic<int64_t> last_activity{0};

  // Test seam: how long SetForwarding waits for the relay.
  std::chrono::milliseconds control_timeout = kControlTimeout;

 private:
  // Starts task in the group on the loop. A task that throws takes the session down.
  void Spawn(std::function<asio::awaitable<void>()> task);
  asio::awaitable<void> ReceiveDatagrams();
  // The loopback socket for a remote player, opened when new (*opened set; its reader is the
  // caller's to start, outside mu); null while paused, closed or full.
  std::shared_ptr<LocalPeer> PeerForLocked(uint16_t route, uint64_t peer, bool* opened);
  asio::awaitable<void> ReadPeer(PeerKey key, std::shared_ptr<LocalPeer> p);
  void SendFrame(const wire::Frame& f);
  asio::awaitable<void> RunQueue();
  asio::awaitable<void> ExpirePeers();
  void RecordPacket(bool toward_game, int64_t len);
  asio::awaitable<void> ReadControl();
  asio::awaitable<void> WatchConnection();
  void ShutdownBody(const base::Error& reason);
  void ClosePeersLocked();

  // The proxy (proxy.cc).
  asio::awaitable<void> AcceptProxy();
  asio::awaitable<void> ServeProxy(std::shared_ptr<ProxyConn> c);
};

// The close reason an error names: ErrRelayLost for an idle time-out or a stateless reset, one of
// the relay-closed errors for an application close sent by the relay, else empty.
base::Error KnownCloseReason(const base::Error& err);

// ---- settings and answers (config.cc) ----
base::Error ValidateConfig(const Config& cfg);
// The 32 pinned bytes of a fingerprint text, or the fingerprint message.
base::Result<std::array<uint8_t, 32>> ParsePin(std::string_view fingerprint);
// The pin check run on the relay's leaf certificate.
base::Error CheckRelayCertificate(const std::array<uint8_t, 32>& pin,
                                  std::span<const uint8_t> leaf_der);
base::Error ValidateWelcome(size_t shards, const wire::Welcome& w);
// The last 64 entries of ports (all of them when there are 64 or fewer).
std::vector<uint16_t> LastAvoidPorts(const std::vector<uint16_t>& ports);

// ---- proxy request checks (proxy.cc) ----
inline constexpr size_t kMaxProxyHeader = 8192;
// Where the empty line ending a request head lies in buf: the offset just past it; 0 while it is
// incomplete; an error when no head of at most 8192 bytes can be found in buf.
base::Result<size_t> FindHeadEnd(std::string_view buf);
// The CONNECT target of a request head, or the 400 / 405 failure: *status is set to the answer.
base::Result<std::string> ConnectTarget(std::string_view head, std::string* status);

}  // namespace pellmora::tunnel::internal

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_SESSION_IMPL_H_
