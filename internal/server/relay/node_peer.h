// Test access to the node's internals that no part of the package needs.
#ifndef PELLMORA_INTERNAL_SERVER_RELAY_NODE_PEER_H_
#define PELLMORA_INTERNAL_SERVER_RELAY_NODE_PEER_H_

#include <chrono>

#include "internal/server/relay/node.h"

namespace pellmora::relay {

class NodePeer {
 public:
  static quic::Transport& Transport(Node& node) { return node.transport_; }
  // The time a connection has for its first stream and Hello.
  static void SetHelloTimeout(Node& node, std::chrono::milliseconds limit) {
    node.hello_timeout_ms_ = limit.count();
  }
};

}  // namespace pellmora::relay

#endif  // PELLMORA_INTERNAL_SERVER_RELAY_NODE_PEER_H_
