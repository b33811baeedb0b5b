// A UDP hop on loopback between one client and a server: what the client sends to Port() goes to
// the server, and what the current server sends back goes to the client. Tests point it at
// another server, as if the first had been killed and restarted at the same address, or make it
// drop what the client sends, as a flooded server socket would, or what the server sends, as a
// lossy path would.
#ifndef PELLMORA_TESTING_UDPHOP_UDP_HOP_H_
#define PELLMORA_TESTING_UDPHOP_UDP_HOP_H_

#include <atomic>
#include <cstdint>
#include <thread>

namespace pellmora::udphop {

class Hop {
 public:
  // Starts forwarding to the server at 127.0.0.1:server_port.
  explicit Hop(uint16_t server_port);
  ~Hop();
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // The client-facing port on 127.0.0.1.
  uint16_t Port() const;
  // Sends to another server from now on; packets of the previous one no longer reach the client.
  void SetServer(uint16_t port) { server_port_ = port; }
  // Drops (true) or forwards again (false) what the client sends.
  void DropTowardServer(bool drop) { drop_up_ = drop; }
  // Drops (true) or forwards again (false) what the server sends.
  void DropTowardClient(bool drop) { drop_down_ = drop; }
  // From now on forwards only the n-th packet the client sends and drops the others, as a
  // flooded server socket might; 0 forwards all again.
  void ForwardOnlyThe(int n) {
    up_seen_ = 0;
    only_nth_ = n;
  }

 private:
  void Loop();

  int front_, back_;
  std::atomic<uint16_t> server_port_;
  std::atomic<bool> drop_up_{false}, drop_down_{false}, stop_{false};
  std::atomic<int> only_nth_{0}, up_seen_{0};
  std::thread thread_;
};

}  // namespace pellmora::udphop

#endif  // PELLMORA_TESTING_UDPHOP_UDP_HOP_H_
