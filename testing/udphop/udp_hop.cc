/*
 * One thread relays datagrams between two loopback sockets, front_ facing the client and back_ the
 * server, and replies go to the latest sender seen on front_. The setters change atomics that the
 * loop reads for each packet, so behaviour can switch mid-traffic.
 */
#include "testing/udphop/udp_hop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace pellmora::udphop {
namespace {

// The port stays 0, so the kernel picks a free one, which LocalPort reads back.
int Bind() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace

Hop::Hop(uint16_t server_port) : front_(Bind()), back_(Bind()), server_port_(server_port) {
  thread_ = std::thread([this] { Loop(); });
}

Hop::~Hop() {
  // The loop sees stop_ within about one 20 ms poll timeout; joining before closing keeps it off
  // closed descriptors.
  stop_ = true;
  thread_.join();
  close(front_);
  close(back_);
}

uint16_t Hop::Port() const { return LocalPort(front_); }

void Hop::Loop() {
  std::vector<uint8_t> buf(65536);
  sockaddr_in client{};
  while (!stop_) {
    pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    if (poll(p, 2, 20) <= 0) continue;
    if (p[0].revents & POLLIN) {
      socklen_t len = sizeof client;
      ssize_t n =
          recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
      const int nth = only_nth_;
      // Packets dropped by drop_up_ are not counted. With nth 3, up_seen_ goes 1, 2, 3 and only
      // the third passes.
      const bool pass = !drop_up_ && (nth <= 0 || ++up_seen_ == nth);
      if (n >= 0 && pass) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(server_port_);
        sendto(back_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      }
    }
    if (p[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(back_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The port is 0 until the client has sent something; comparing the sender's port discards
      // late packets from a replaced server.
      if (n >= 0 && !drop_down_ && client.sin_port != 0 && ntohs(from.sin_port) == server_port_) {
        sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
               sizeof client);
      }
    }
  }
}

}  // namespace pellmora::udphop
