// Decoding of the six control messages from an arbitrary frame body.
#include "internal/shared/wire/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pellmora::wire::fuzz::Messages(data, size);
}
