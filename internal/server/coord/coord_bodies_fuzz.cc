// Coordinator request bodies (heartbeats, session requests, close requests) over arbitrary bytes.
#include "internal/server/coord/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellmora::coord::fuzz::Bodies(data, size);
  return 0;
}
