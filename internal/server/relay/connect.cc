// CONNECT streams. The proxy itself is not served by this node yet: each stream is refused at
// once so the client's proxy fails fast instead of waiting.
#include "internal/server/relay/node.h"

namespace pellmora::relay {

asio::awaitable<base::Error> Node::HandleConnect(std::shared_ptr<Session> sess, quic::Stream s,
                                                 base::Context c) {
  s.CancelRead(kCloseNormal);
  s.CancelWrite(kCloseNormal);
  co_return base::Error();
}

}  // namespace pellmora::relay
