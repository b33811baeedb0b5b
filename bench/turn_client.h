// Just enough of a TURN client over UDP for a player to relay its game datagrams through coturn:
// an allocation made with long-term credentials, one channel bound toward the host, and
// ChannelData framing both ways. Setting up blocks on the caller's socket, sending each request
// again while unanswered; afterwards the caller sends and receives on that socket itself, with the
// framing below, the way it does for any player.
#ifndef PELLMORA_BENCH_TURN_CLIENT_H_
#define PELLMORA_BENCH_TURN_CLIENT_H_

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::bench::turn {

// The lowest channel number a client may bind.
inline constexpr uint16_t kFirstChannel = 0x4000;
// Bytes of the ChannelData header in front of every payload.
inline constexpr size_t kChannelHeader = 4;

struct Credentials {
  std::string user;
  std::string password;
};

// One allocation on a TURN server, made and kept through a UDP socket the caller owns and keeps
// open for as long as the allocation is used. Not thread-safe.
class Client {
 public:
  Client(int fd, const sockaddr_in& server, Credentials credentials);

  // Allocates a relayed UDP address: the first request goes without credentials, and the server's
  // 401 names the realm and nonce the retry authenticates with. Returns the relayed address, where
  // peers send to reach this client.
  base::Result<sockaddr_in> Allocate();
  // Binds channel (kFirstChannel or above) to peer, which also lets peer's IP address send to the
  // relayed address. Only after Allocate.
  base::Error BindChannel(uint16_t channel, const sockaddr_in& peer);

 private:
  // The response to a request; an error when none came or it failed.
  struct Response;
  base::Result<Response> Transact(uint16_t method, const std::vector<uint8_t>& attributes,
                                  bool authenticate);

  int fd_;
  sockaddr_in server_;
  Credentials credentials_;
  std::string realm_, nonce_;
  std::array<uint8_t, 16> key_{};  // MD5 of "user:realm:password", once the realm is known
};

// Writes the ChannelData header for channel and the payload into out (kChannelHeader bytes more
// than the payload); returns the message's size, 0 when out is too small.
size_t FrameChannelData(uint16_t channel, std::span<const uint8_t> payload, std::span<uint8_t> out);
// The payload of a ChannelData message on channel; nullopt when the datagram is none, is short of
// its length or is on another channel.
std::optional<std::span<const uint8_t>> ChannelPayload(uint16_t channel,
                                                       std::span<const uint8_t> datagram);

}  // namespace pellmora::bench::turn

#endif  // PELLMORA_BENCH_TURN_CLIENT_H_
