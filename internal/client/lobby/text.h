// Text helpers of the lobby: Unicode lower-casing and white-space trimming, shared by the listing
// parser (search keys) and the search (query text) so that both sides fold text identically.
#ifndef PELLMORA_INTERNAL_CLIENT_LOBBY_TEXT_H_
#define PELLMORA_INTERNAL_CLIENT_LOBBY_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellmora::lobby {

// Lower-cases UTF-8 text by the simple Unicode mappings; each invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string* out, uint32_t cp);
// Decodes one UTF-8 sequence at s[i]: the code point and its length, or (U+FFFD, 1) when invalid.
uint32_t DecodeUtf8(std::string_view s, size_t i, size_t* len);

namespace internal {
struct LowerRun {
  uint32_t first;  // first code point of the run
  uint16_t count;  // code points in the run
  int32_t delta;   // lower-case = code point + delta
  uint8_t stride;  // distance between the run's code points (1 or 2)
};
extern const LowerRun kLowerRuns[];
extern const size_t kLowerRunCount;
}  // namespace internal

}  // namespace pellmora::lobby

#endif  // PELLMORA_INTERNAL_CLIENT_LOBBY_TEXT_H_
