// Control frame reading over an arbitrary byte stream.
#include "internal/shared/wire/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pellmora::wire::fuzz::Frames(data, size);
}
