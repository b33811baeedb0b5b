// Room port pools: one per public IPv4 address of the node.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_POOL_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_POOL_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/relay/clock.h"

namespace pellmora::relay {

// An owned, non-blocking IPv4 UDP socket descriptor. Move-only; closes on destruction.
class UdpFd {
 public:
  UdpFd() = default;
  explicit UdpFd(int fd) : fd_(fd) {}
  UdpFd(UdpFd&& o) noexcept : fd_(o.Release()) {}
  UdpFd& operator=(UdpFd&& o) noexcept;
  UdpFd(const UdpFd&) = delete;
  UdpFd& operator=(const UdpFd&) = delete;
  ~UdpFd() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();
  // The bound local port, 0 when unknown.
  uint16_t LocalPort() const;

 private:
  int fd_ = -1;
};

// Opens a room socket bound to bind:port (IPv4 text), with a 2 MiB receive and 1 MiB send
// buffer. Never sets SO_REUSEADDR or SO_REUSEPORT, so a port held by another program fails.
base::Error BindRoomSocket(const std::string& bind, uint16_t port, UdpFd* out);

// What a pool uses to open its sockets; BindRoomSocket unless a test replaces it.
using Binder = std::function<base::Error(const std::string& bind, uint16_t port, UdpFd* out)>;

// Memory of one port: who held it last, when it was released, when binding it last failed.
struct PortState {
  bool busy = false;
  std::string user;
  Time released{};
  Time foreign{};
};

// The outcome of an allocation: one socket per shard in port order, and every port held (a run
// of an even length for Allocate, the requested ports for AllocateExact).
struct Allocation {
  std::vector<UdpFd> sockets;
  std::vector<uint16_t> held;
};

inline constexpr int kAvoidLimit = 64;
inline constexpr auto kSameUserGrace = std::chrono::seconds(60);
inline constexpr auto kForeignQuarantine = std::chrono::minutes(10);

// The ports of one public address. Not locked: the Sessions lock guards every call, binds included,
// so two admissions never take the same run.
class Pool {
 public:
  // port_min..port_max is the configured range; runs start at port_min rounded up to even.
  Pool(std::string bind, std::string public_ip, uint16_t port_min, uint16_t port_max,
       Binder binder = nullptr);

  const std::string& bind() const { return bind_; }
  const std::string& public_ip() const { return public_; }
  int slot_base() const { return slot_base_; }

  // Whether port may be allocated to user at now.
  bool Usable(uint16_t port, std::string_view user, Time now) const;

  // Allocates an even-aligned run of n + n%2 ports for n shards, trying the hint first. Fails
  // with "invalid bind address" or "no free UDP ports"; a failure leaves nothing open or busy.
  base::Error Allocate(int n, std::string_view user, std::span<const uint16_t> hint,
                       std::span<const uint16_t> avoid, Time now, Allocation* out);

  // Binds exactly the given ports for the operator. Fails with "requested ports are not allowed"
  // or "requested room ports already in use".
  base::Error AllocateExact(std::span<const uint16_t> ports, Time now, Allocation* out);

  // Ends one session's hold: the session count drops and each busy held port is freed at now.
  void Release(std::span<const uint16_t> held, Time now);

  // Ports from the slot base to port_max usable by an anonymous user.
  int FreePorts(Time now) const;

  // Counts a session that holds ports here; Release ends its count.
  void AddSession() { sessions_++; }
  // Sessions holding ports here; the admission by operator token picks the least loaded pool.
  int sessions() const { return sessions_; }
  // Ports marked busy.
  int used() const { return used_; }

  // The state of a port, or nullptr if it has none (tests and reports).
  const PortState* State(uint16_t port) const;

 private:
  bool BindRun(uint16_t first, int n, Time now, std::vector<UdpFd>* out);
  void MarkRun(uint16_t first, int b, std::string_view user, Allocation* out);

  std::string bind_;
  std::string public_;
  uint16_t port_min_;
  uint16_t port_max_;
  int slot_base_;
  Binder binder_;
  std::unordered_map<uint16_t, PortState> ports_;
  int sessions_ = 0;
  int used_ = 0;
};

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_POOL_H_
