/*
 * Hands out UDP ports on one bind address together with their bound sockets. Allocate searches for
 * a run of consecutive ports, trying the hint first, while AllocateExact takes the ports it is
 * given; both bind every socket before marking a port busy, so a failed attempt holds nothing.
 * Release frees the ports and starts a grace period in which Usable offers them only to their last
 * user. Nothing here locks, so callers must serialise access.
 */
#include "internal/server/relay/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellmora::relay {
namespace {

constexpr int kRecvBuffer = 2 * 1024 * 1024;
constexpr int kSendBuffer = 1024 * 1024;

bool ParseIPv4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

UdpFd& UdpFd::operator=(UdpFd&& o) noexcept {
  // Without this check, assigning an object to itself would close the descriptor it should keep.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

// Can be repeated: fd_ becomes -1, so a second call cannot close a number the system has since
// reused.
void UdpFd::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns 0 when there is no socket or the query fails.
uint16_t UdpFd::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Sets *out only after the bind succeeded; on an error the caller's descriptor is unchanged.
base::Error BindRoomSocket(const std::string& bind, uint16_t port, UdpFd* out) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseIPv4(bind, &sa.sin_addr)) return base::NewError("invalid bind address");
  UdpFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Errorf("socket: %v", std::strerror(errno));
  // Buffer sizes are best effort: the kernel caps them at its own maximum.
  setsockopt(fd.fd(), SOL_SOCKET, SO_RCVBUF, &kRecvBuffer, sizeof(kRecvBuffer));
  setsockopt(fd.fd(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
  // The parameter named bind hides the system call, hence the leading colons.
  if (::bind(fd.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return base::Errorf("bind %v:%d: %v", bind, static_cast<int>(port), std::strerror(errno));
  }
  *out = std::move(fd);
  return {};
}

Pool::Pool(std::string bind, std::string public_ip, uint16_t port_min, uint16_t port_max,
           Binder binder)
    : bind_(std::move(bind)),
      public_(std::move(public_ip)),
      port_min_(port_min),
      port_max_(port_max),
      slot_base_(port_min + (port_min % 2)),
      binder_(binder ? std::move(binder) : Binder(BindRoomSocket)) {}

const PortState* Pool::State(uint16_t port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : &it->second;
}

// A port without a record has never been touched and is free. The quarantine after a failed bind
// holds for every user, the grace period after a release for all but the last one. An empty user
// never matches, so it has to wait out the grace period.
bool Pool::Usable(uint16_t port, std::string_view user, Time now) const {
  auto it = ports_.find(port);
  if (it == ports_.end()) return true;
  const PortState& st = it->second;
  if (st.busy) return false;
  if (!IsZero(st.foreign) && now - st.foreign < kForeignQuarantine) return false;
  if (IsZero(st.released) || now - st.released >= kSameUserGrace) return true;
  return !user.empty() && user == st.user;
}

bool Pool::BindRun(uint16_t first, int n, Time now, std::vector<UdpFd>* out) {
  std::vector<UdpFd> opened;
  opened.reserve(n);
  for (int i = 0; i < n; i++) {
    uint16_t port = static_cast<uint16_t>(first + i);
    UdpFd fd;
    // A true result is an error. The port is then taken to be in use outside the pool, and the
    // quarantine keeps later searches from trying it again at once.
    if (binder_(bind_, port, &fd)) {
      ports_[port].foreign = now;
      return false;  // opened closes what was bound so far
    }
    opened.push_back(std::move(fd));
  }
  *out = std::move(opened);
  return true;
}

// Marks b ports, which may be one more than the sockets bound; held lists them all so that Release
// gets the spare back too.
void Pool::MarkRun(uint16_t first, int b, std::string_view user, Allocation* out) {
  out->held.clear();
  for (int i = 0; i < b; i++) {
    uint16_t port = static_cast<uint16_t>(first + i);
    PortState& st = ports_[port];
    st.busy = true;
    st.user = std::string(user);
    out->held.push_back(port);
  }
  used_ += b;
}

base::Error Pool::Allocate(int n, std::string_view user, std::span<const uint16_t> hint,
                           std::span<const uint16_t> avoid, Time now, Allocation* out) {
  // Checked up front, since otherwise each failed bind would quarantine a port that nobody uses.
  in_addr addr;
  if (!ParseIPv4(bind_, &addr)) return base::NewError("invalid bind address");
  if (n <= 0) return base::NewError("no free UDP ports");
  std::vector<uint16_t> avoid_set(avoid.begin(),
                                  avoid.begin() + std::min<size_t>(avoid.size(), kAvoidLimit));
  std::sort(avoid_set.begin(), avoid_set.end());
  auto run_free = [&](int first, int b) {
    // Counts in int because a uint16_t would wrap to 0 after port 65535.
    for (int p = first; p < first + b; p++) {
      uint16_t port = static_cast<uint16_t>(p);
      if (std::binary_search(avoid_set.begin(), avoid_set.end(), port)) return false;
      if (!Usable(port, user, now)) return false;
    }
    return true;
  };
  // Runs start on an even port and hold an even number: n = 3 binds three sockets but holds four
  // ports.
  const int b = n + (n % 2);
  const int base = slot_base_;

  if (hint.size() == static_cast<size_t>(n)) {
    int first = hint[0];
    // The hint is used only if it is a consecutive run, starts on an even port and fits the range
    // with its spare port; otherwise the scan below decides.
    bool ok = first >= base && first % 2 == 0 && first + b - 1 <= port_max_;
    for (size_t i = 0; ok && i < hint.size(); i++) ok = hint[i] == first + static_cast<int>(i);
    if (ok && run_free(first, b) && BindRun(static_cast<uint16_t>(first), n, now, &out->sockets)) {
      MarkRun(static_cast<uint16_t>(first), b, user, out);
      return {};
    }
  }
  // With ports 40001 to 40007 and n = 3, base is 40002 and the starts tried are 40002 and 40004.
  for (int start = base; start + b - 1 <= port_max_; start += 2) {
    if (!run_free(start, b)) continue;
    if (BindRun(static_cast<uint16_t>(start), n, now, &out->sockets)) {
      MarkRun(static_cast<uint16_t>(start), b, user, out);
      return {};
    }
  }
  return base::NewError("no free UDP ports");
}

// Looks only at range, duplicates and busy ports, so quarantine and grace periods do not apply. A
// failed bind leaves no quarantine mark either.
base::Error Pool::AllocateExact(std::span<const uint16_t> ports, Time now, Allocation* out) {
  for (size_t i = 0; i < ports.size(); i++) {
    uint16_t port = ports[i];
    if (port < port_min_ || port > port_max_ ||
        std::find(ports.begin(), ports.begin() + i, port) != ports.begin() + i) {
      return base::NewError("requested ports are not allowed");
    }
    auto it = ports_.find(port);
    if (it != ports_.end() && it->second.busy) {
      return base::NewError("requested room ports already in use");
    }
  }
  std::vector<UdpFd> opened;
  for (uint16_t port : ports) {
    UdpFd fd;
    if (binder_(bind_, port, &fd)) return base::NewError("requested room ports already in use");
    opened.push_back(std::move(fd));
  }
  out->sockets = std::move(opened);
  out->held.assign(ports.begin(), ports.end());
  for (uint16_t port : ports) {
    PortState& st = ports_[port];
    st.busy = true;
    st.user = "admin";
  }
  used_ += static_cast<int>(ports.size());
  return {};
}

// Call once per session: a repeat skips ports that are no longer busy but still lowers sessions_.
void Pool::Release(std::span<const uint16_t> held, Time now) {
  sessions_--;
  for (uint16_t port : held) {
    auto it = ports_.find(port);
    if (it == ports_.end() || !it->second.busy) continue;
    it->second.busy = false;
    it->second.released = now;
    used_--;
  }
}

// Starts from the full range and subtracts the recorded ports that are unusable; those in a grace
// period count as taken because no user is given. The result counts single ports, so a run of that
// length may not exist.
int Pool::FreePorts(Time now) const {
  if (slot_base_ > port_max_) return 0;
  int free = port_max_ - slot_base_ + 1;
  for (const auto& [port, st] : ports_) {
    if (port >= slot_base_ && port <= port_max_ && !Usable(port, "", now)) free--;
  }
  return free;
}

}  // namespace pellmora::relay
