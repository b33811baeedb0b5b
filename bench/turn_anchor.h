// coturn as a yardstick: the TURN relay Debian ships, relaying the same load as the relay under
// test on the same cores. turnserver runs in the foreground on loopback with its own flags (never
// as a service), pinned to the relay's cores. Either Run offers turnutils_uclient's load: it sends
// payloads over TURN channels to the turnutils_peer echo, both pinned to the load's cores, and
// every payload crosses turnserver twice, to the echo and back, so it counts as two relayed
// datagrams. Or Fresh hands the caller a turnserver to load with clients of its own.
#ifndef PELLMORA_BENCH_TURN_ANCHOR_H_
#define PELLMORA_BENCH_TURN_ANCHOR_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/turn_client.h"

namespace pellmora::bench {

class TurnAnchor {
 public:
  // What the load tool offers: `clients` allocations, each sending a payload of `bytes` every
  // `interval` to the echo.
  struct Load {
    int clients = 1;
    std::chrono::milliseconds interval{1};
    size_t bytes = 1000;
  };
  struct Result {
    double offered = 0;  // payloads per second the load sent, both ways counted
    double relayed = 0;  // datagrams per second turnserver relayed
    double cores = 0;    // turnserver's CPU
    double loss = 0;     // fraction of the payloads sent in the window that never came back
    // Per relayed datagram, of all turnserver's threads: voluntary context switches over the
    // window, and system calls over a window of their own (-1 when not counted).
    double wakeups = 0;
    double system_calls = -1;
  };

  // Starts turnserver and the echo; when coturn is missing it runs the project's install-deps
  // (source_dir/scripts/install-deps --bench) first. nullptr, with the reason printed, when coturn
  // cannot run here. Not thread-safe; the processes die with the thread that called Start.
  static std::unique_ptr<TurnAnchor> Start(const std::filesystem::path& source_dir);
  // Stops turnserver and the echo.
  ~TurnAnchor();
  TurnAnchor(const TurnAnchor&) = delete;
  TurnAnchor& operator=(const TurnAnchor&) = delete;

  // Offers the load and measures turnserver over `window` once every client sends; nullopt when
  // the load tool failed. With a syscall_window, perf then counts turnserver's system calls over
  // that much more of the same load: counting them costs its threads time the CPU figure should
  // not include. Each run has a turnserver of its own, so that it relays for exactly the load's
  // allocations (the tool leaves its allocations behind until they expire).
  std::optional<Result> Run(const Load& load, std::chrono::seconds window,
                            std::chrono::seconds syscall_window);

  // A turnserver for the caller's own load, asking its clients for long-term credentials.
  struct Server {
    pid_t pid = -1;
    uint16_t port = 0;  // on 127.0.0.1, UDP
    turn::Credentials credentials;
  };
  // Starts a new turnserver in place of the one before, so that it relays for exactly the
  // caller's allocations; nullopt when it does not start. It runs until Idle, Fresh or Run.
  std::optional<Server> Fresh();
  // Stops turnserver until the next Fresh or Run, so that the allocations it holds take no time
  // from what runs on its cores in between.
  void Idle();

 private:
  TurnAnchor() = default;
  // Starts turnserver; with credentials its clients must authenticate, else none need to.
  bool StartServer(bool credentials);

  std::filesystem::path dir_;
  pid_t server_ = -1;
  pid_t peer_ = -1;
  uint16_t port_ = 0;
  uint16_t peer_port_ = 0;
  bool fresh_ = false;  // the server asks for no credentials and has relayed no load yet
};

}  // namespace pellmora::bench

#endif  // PELLMORA_BENCH_TURN_ANCHOR_H_
