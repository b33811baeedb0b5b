/*
 * Returns the embedded font as a view between its two extern bounds, without copying or parsing
 * it.
 */
#include "internal/client/desktop/assets/font.h"

extern "C" const unsigned char pellmora_font_noto_sans_sc_begin[];
extern "C" const unsigned char pellmora_font_noto_sans_sc_end[];

namespace pellmora::assets {

std::span<const unsigned char> NotoSansSC() {
  return {pellmora_font_noto_sans_sc_begin, pellmora_font_noto_sans_sc_end};
}

}  // namespace pellmora::assets
