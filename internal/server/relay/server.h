// The relay node: admits hosting clients over QUIC, allocates public room ports and forwards their
// players' UDP traffic.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_SERVER_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_SERVER_H_

#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/server/relay/config.h"

namespace pellmora::base {
class LoopClock;
}

namespace pellmora::relay {

class Node;

// A running node. Made by Start; ended by Close (or by the end of Start's context).
class Server {
 public:
  // Applies the configuration's defaults and checks, loads the certificate, opens the QUIC
  // listener and starts the node's tasks. Returns the first failing check's error with nothing
  // left open. An empty logger falls back to text records on stderr. When ctx ends the node
  // closes itself. The node's timed loops (heartbeat, sweep of paused rooms) follow clock; a null
  // clock follows the steady clock.
  static base::Result<std::unique_ptr<Server>> Start(
      const base::Context& ctx, base::Logger log, Config cfg,
      std::shared_ptr<base::LoopClock> clock = nullptr);

  // Closes (see Close) and waits for the watcher.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the node once: cancels its context, closes the listener, closes every admitted
  // connection with "server stopping", waits for all tasks, then closes the transport. Later or
  // concurrent calls wait for the first to finish. Safe from any thread except the node's own
  // tasks. Never fails.
  void Close();

  // Ends when the node stopped serving because its listener failed; Err then gives the cause.
  const base::Context& Done() const;
  base::Error Err() const;

  // The listener's local address, "ip:port".
  std::string Addr() const;

  // The node's internals, for the package's own parts and tests.
  Node& node() { return *node_; }

 private:
  explicit Server(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
  std::thread watcher_;
};

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_SERVER_H_
