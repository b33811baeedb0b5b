// Where datagrams are dropped, for the forwarding benchmarks: the relay's own queues (read from a
// relay in this process) and the kernel's UDP socket queues and loopback backlog.
#ifndef PELLMORA_BENCH_DROPS_H_
#define PELLMORA_BENCH_DROPS_H_

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace pellmora::relay {
class Server;
}

namespace pellmora::bench {

// The relay's own queues' drops, summed over its sessions, and its QUIC socket's traffic. A plain
// record: a forked relay sends it to its parent as it is.
struct RelayCounters {
  uint64_t send_queue = 0;        // toward the tunnels, drop-oldest
  uint64_t quic_send = 0;         // QUIC datagrams waiting for the congestion window
  uint64_t quic_receive = 0;      // QUIC datagrams waiting for the public writer
  uint64_t quic_lost = 0;         // declared lost by the relay's QUIC
  uint64_t public_send = 0;       // toward the players, refused by the room sockets
  uint64_t quic_socket_send = 0;  // packets the QUIC socket refused
  // The relay's QUIC socket: packets and system calls each way.
  uint64_t packets_sent = 0, packets_received = 0, send_calls = 0, receive_calls = 0;
  uint64_t turns = 0;  // of the relay's QUIC thread

  RelayCounters operator-(const RelayCounters& o) const;
};

// The counters of a relay running in this process. Thread-safe like the relay's own getters.
RelayCounters Count(relay::Server& server);

// One UDP socket's drops, by its local IPv4/IPv6 address (as /proc/net/udp prints it) and port.
struct SocketDrop {
  uint32_t ip = 0;  // IPv4 address in network order; 0 for IPv6 and the wildcard
  uint16_t port = 0;
  uint16_t remote_port = 0;  // 0 unless the socket is connected
  uint64_t drops = 0;
};

// The drops of every UDP socket a process holds.
std::vector<SocketDrop> SocketDrops(pid_t pid);

// Packets dropped by the kernel's per-core input backlog (loopback delivers through it), summed
// over the cores: the whole machine's, other programs' too.
uint64_t BacklogDrops();

// The local port of a bound IPv4 socket, as the drop lists name it.
uint16_t PortOf(int fd);

}  // namespace pellmora::bench

#endif  // PELLMORA_BENCH_DROPS_H_
