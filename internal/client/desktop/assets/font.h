// The client's built-in font: variable Noto Sans SC with a weight axis from 400 to 600, built
// into the executable so the window never reads a font file. Only programs that draw link it.
#pragma once

#include <span>

namespace pellmora::assets {

// The bytes of the TrueType font, valid for the life of the process. Thread-safe.
std::span<const unsigned char> NotoSansSC();

}  // namespace pellmora::assets
