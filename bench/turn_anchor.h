// coturn as a yardstick: the TURN relay Debian ships, relaying the same load as the relay under
// test on the same cores. turnserver runs in the foreground on loopback with its own flags (never
// as a service), pinned to the relay's cores; turnutils_uclient sends payloads over TURN channels
// to the turnutils_peer echo, both pinned to the load's cores. Every payload crosses turnserver
// twice, to the echo and back, so it counts as two relayed datagrams.
#ifndef PELLMORA_BENCH_TURN_ANCHOR_H_
#define PELLMORA_BENCH_TURN_ANCHOR_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pellmora::bench {

class TurnAnchor {
 public:
  struct Result {
    double offered = 0;  // payloads per second the load sent, both ways counted
    double relayed = 0;  // datagrams per second turnserver relayed
    double cores = 0;    // turnserver's CPU
    double loss = 0;     // fraction of the payloads sent in the window that never came back
  };

  // Starts turnserver and the echo; when coturn is missing it runs the project's install-deps
  // (source_dir/scripts/install-deps --bench) first. nullptr, with the reason printed, when coturn
  // cannot run here. Not thread-safe; the processes die with the thread that called Start.
  static std::unique_ptr<TurnAnchor> Start(const std::filesystem::path& source_dir);
  // Stops turnserver and the echo.
  ~TurnAnchor();
  TurnAnchor(const TurnAnchor&) = delete;
  TurnAnchor& operator=(const TurnAnchor&) = delete;

  // Offers each_way payloads of `bytes` per second in each direction and measures turnserver over
  // `window` once every client sends; nullopt when the load tool failed.
  std::optional<Result> Run(double each_way, size_t bytes, std::chrono::seconds window);

 private:
  TurnAnchor() = default;

  std::filesystem::path dir_;
  pid_t server_ = -1;
  pid_t peer_ = -1;
  uint16_t port_ = 0;
  uint16_t peer_port_ = 0;
};

}  // namespace pellmora::bench

#endif  // PELLMORA_BENCH_TURN_ANCHOR_H_
