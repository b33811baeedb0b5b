// The loopback proxy's request-head reading and CONNECT checks over arbitrary client bytes.
#include "internal/client/tunnel/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pellmora::tunnel::fuzz::ProxyHead(data, size);
}
