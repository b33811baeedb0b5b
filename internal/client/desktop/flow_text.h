// Small text helpers shared by the window's flows.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_FLOW_TEXT_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_FLOW_TEXT_H_

#include <cstddef>
#include <string_view>

namespace pellmora::desktop {

// Whether text holds a CJK unified ideograph (U+4E00..U+9FFF): the services' own messages are
// Chinese, so such a text is shown to the player as it is.
bool HasHanzi(std::string_view text);
// The number of characters of UTF-8 text (an invalid byte counts as one).
size_t CharCount(std::string_view text);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_FLOW_TEXT_H_
