// The request bodies that outsiders send the coordinator (relay heartbeats, session requests,
// administration close requests), fed through the real handlers without a network. Shared by the
// fuzzer and the test that replays its seeds.
#ifndef PELLMORA_INTERNAL_SERVER_COORD_FUZZ_BODIES_H_
#define PELLMORA_INTERNAL_SERVER_COORD_FUZZ_BODIES_H_

#include <cstddef>
#include <cstdint>

namespace pellmora::coord::fuzz {

// The first byte picks the route (heartbeat, session, close); the rest is the body. Returns the
// answer's status; aborts when an answer breaks the handlers' rules (a status outside 2xx-5xx,
// a problem document that does not parse).
int Bodies(const uint8_t* data, size_t size);

}  // namespace pellmora::coord::fuzz

#endif  // PELLMORA_INTERNAL_SERVER_COORD_FUZZ_BODIES_H_
