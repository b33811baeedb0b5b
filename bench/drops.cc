/*
 * Collects loss and traffic counters from two sources: objects of a relay in the same process, and
 * text tables the kernel shows under /proc. The functions keep no state of their own and return
 * running totals, so the share of one benchmark run is the difference between a reading before it
 * and one after. Socket drops are listed per socket, and the port of a descriptor serves to find
 * its entry in that list.
 */
#include "bench/drops.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/server/relay/node.h"
#include "internal/server/relay/node_peer.h"
#include "internal/server/relay/server.h"

namespace pellmora::bench {
namespace {

// The transport's loop turns, where it counts them.
template <typename Stats>
uint64_t TurnsOf(const Stats& t) {
  // The member is looked up at compile time, so this builds with or without it; a 0 may therefore
  // mean "not counted".
  if constexpr (requires { t.turns; }) {
    return t.turns;
  } else {
    return 0;
  }
}

// The datagrams toward the players the session's room sockets refused, where it counts them.
template <typename Session>
uint64_t PublicSendDropped(const Session& s) {
  if constexpr (requires { s.public_send_dropped; }) {
    return s.public_send_dropped.load();
  } else {
    return 0;
  }
}

}  // namespace

RelayCounters RelayCounters::operator-(const RelayCounters& o) const {
  // The values are matched to the fields by position, so their order must follow the declaration
  // in the header; a swapped pair of uint64_t would still compile. The later reading goes on the
  // left, as unsigned subtraction would wrap.
  return {send_queue - o.send_queue,
          quic_send - o.quic_send,
          quic_receive - o.quic_receive,
          quic_lost - o.quic_lost,
          public_send - o.public_send,
          quic_socket_send - o.quic_socket_send,
          packets_sent - o.packets_sent,
          packets_received - o.packets_received,
          send_calls - o.send_calls,
          receive_calls - o.receive_calls,
          turns - o.turns};
}

RelayCounters Count(relay::Server& server) {
  std::vector<std::pair<std::shared_ptr<relay::Session>, quic::Connection>> all;
  // The callback only copies handles, and the statistics are read once ForEach has returned. The
  // shared_ptr keeps a session alive even if it ends in between.
  server.node().sessions().ForEach([&](const relay::SessionInfo& info) {
    if (info.sess) all.emplace_back(info.sess, info.conn);
  });
  RelayCounters c;
  for (auto& [sess, conn] : all) {
    auto st = conn.Stats();
    c.send_queue += sess->queue.Dropped();
    c.quic_send += st.datagrams_send_dropped;
    c.quic_receive += st.datagrams_receive_dropped;
    c.quic_lost += st.datagrams_lost;
    c.public_send += PublicSendDropped(*sess);
  }
  auto t = relay::NodePeer::Transport(server.node()).Stats();
  c.quic_socket_send = t.send_errors;
  c.packets_sent = t.packets_sent;
  c.packets_received = t.packets_received;
  c.send_calls = t.send_calls;
  c.turns = TurnsOf(t);
  c.receive_calls = t.receive_calls;
  return c;
}

std::vector<SocketDrop> SocketDrops(pid_t pid) {
  std::unordered_set<uint64_t> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A socket's link reads like "socket:[12345]"; stoull starts after the bracket and stops at
    // the closing one. A link that can't be read gives an empty string and is passed over.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(std::stoull(target.substr(8)));
  }
  std::vector<SocketDrop> drops;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr, drop;
      in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >>
          ptr >> drop;
      // The tables list other processes' sockets too, so the inode decides. A line that is too
      // short leaves drop empty and is skipped before stoull could throw on a missing inode.
      if (drop.empty() || !inodes.count(std::stoull(inode))) continue;
      const size_t colon = local.find(':');
      SocketDrop d;
      // The kernel prints an IPv4 address as the hex of its 32 bits in memory order.
      if (colon == 8) d.ip = static_cast<uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16));
      // Ports are hex in host order and need no swap: "0100007F:2AF7" is port 10999. An IPv6
      // address has 32 digits before the colon, so its ip stays 0.
      d.port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      d.remote_port =
          static_cast<uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
      d.drops = std::stoull(drop);
      drops.push_back(d);
    }
  }
  return drops;
}

uint64_t BacklogDrops() {
  std::ifstream f("/proc/net/softnet_stat");
  std::string line;
  uint64_t n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string processed, dropped;
    // Each line is one core and its columns are hex without a prefix, so "00000010" adds 16.
    if (in >> processed >> dropped) n += std::stoull(dropped, nullptr, 16);
  }
  return n;
}

uint16_t PortOf(int fd) {
  // Zeroed first, so a failed getsockname yields port 0.
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace pellmora::bench
