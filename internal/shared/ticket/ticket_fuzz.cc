// Admission ticket parsing and verification, and key parsing, over arbitrary text.
#include "internal/shared/ticket/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pellmora::ticket::fuzz::Tickets(data, size);
}
