// Feeds arbitrary bytes to the PNG decoder; a decoded image must match its stated size.
#include <cstdlib>

#include "internal/gfx/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = pellmora::gfx::DecodePng({data, size});
  if (img.ok() && img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) abort();
  return 0;
}
