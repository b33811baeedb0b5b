// Friends of the host: UDP senders on the fleet side, checking that the room echoes them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "testing/netlab/netlab.h"

namespace pellmora::netlab {
namespace {

using Clock = std::chrono::steady_clock;

// Contents unique to a datagram, so a late answer to an earlier one is not taken for it.
std::string Payload(size_t size, uint32_t seq) {
  std::string p(size, '\0');
  // The odd factor 131 gives 256 consecutive sequence numbers different first bytes, and i >> 8
  // shifts the pattern that i * 7 alone would repeat after 256 bytes: for seq 1, byte 0 is 131 and
  // byte 256 is 132.
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>((seq * 131 + i * 7 + (i >> 8)) & 0xff);
  return p;
}

// Owns one UDP socket, closed on destruction; -1 stands for none. A copy would close the same
// descriptor again, so a Friend must stay where it was made.
class Friend {
 public:
  ~Friend() {
    if (fd_ >= 0) close(fd_);
  }
  base::Error Open() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return base::Errorf("friend socket: %v", base::ErrnoText(errno));
    int size = 1 << 20;
    // A refusal is ignored: the socket then keeps its default buffer.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return {};
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

// Sends one datagram at a time for each friend, port and size, and waits up to timeout for its
// echo before the next. Missing or wrong answers go into the report; socket errors end the run and
// are returned instead of it.
base::Result<FriendsEchoReport> Lab::FriendsEcho(int friends, const std::vector<uint16_t>& ports,
                                                 const std::vector<size_t>& sizes,
                                                 std::chrono::milliseconds timeout) {
  FriendsEchoReport report;
  base::Error failure;
  // The sockets have to be opened inside the fleet's network, as a socket belongs to the network
  // namespace it was made in. The lambda returns nothing, so it leaves its error in failure.
  base::Error in = fleet_->InNetwork([&] {
    std::vector<Friend> crowd(static_cast<size_t>(friends));
    for (Friend& f : crowd) {
      if ((failure = f.Open())) return;
    }
    in_addr public_ip{};
    inet_pton(AF_INET, std::string(kPublicIP).c_str(), &public_ip);
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no answer is cut.
    std::string answer(65536, '\0');
    uint32_t seq = 0;
    auto note = [&](const std::string& what) {
      if (report.problem.empty()) report.problem = what;
    };
    for (size_t fi = 0; fi < crowd.size(); ++fi) {
      for (uint16_t port : ports) {
        for (size_t size : sizes) {
          const std::string sent = Payload(size, ++seq);
          const std::string label = "friend " + std::to_string(fi + 1) + ", port " +
                                    std::to_string(port) + ", " + std::to_string(size) + " bytes";
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          to.sin_addr = public_ip;
          const auto start = Clock::now();
          if (sendto(crowd[fi].fd(), sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) != static_cast<ssize_t>(size)) {
            failure = base::Errorf("%v: send: %v", label, base::ErrnoText(errno));
            return;
          }
          ++report.sent;
          const auto deadline = start + timeout;
          bool answered = false;
          while (!answered) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{crowd[fi].fd(), POLLIN, 0};
            // Rounded up, since left was cut to whole milliseconds: with 250.6 ms remaining,
            // count() is 250 and poll waits 251. A timeout goes back to the deadline check above.
            int ready = poll(&pfd, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
              failure = base::Errorf("%v: poll: %v", label, base::ErrnoText(errno));
              return;
            }
            if (ready == 0) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(crowd[fi].fd(), answer.data(), answer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
              failure = base::Errorf("%v: receive: %v", label, base::ErrnoText(errno));
              return;
            }
            const auto now = Clock::now();
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string source = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            if (from.sin_addr.s_addr != public_ip.s_addr || ntohs(from.sin_port) != port) {
              // A stray answer is noted but does not end the wait, so the right one can still
              // arrive before the deadline and be counted.
              note(label + ": answer from " + source);
            } else if (std::string_view(answer.data(), static_cast<size_t>(n)) != sent) {
              note(label + ": answer of " + std::to_string(n) + " bytes with other contents");
            } else {
              answered = true;
              ++report.answered;
              report.round_trips.push_back(
                  std::chrono::duration_cast<std::chrono::microseconds>(now - start));
            }
          }
          if (!answered) note(label + ": no answer");
        }
      }
    }
  });
  if (in) return in;
  if (failure) return failure;
  return report;
}

}  // namespace pellmora::netlab
