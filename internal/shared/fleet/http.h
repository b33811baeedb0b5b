// The fleet's HTTP helpers: the two answer writers of the coordinator, the HTTPS client pinned
// to one certificate, and the one JSON request/answer exchange that every client of the
// coordinator and of the account service uses.
#ifndef PELLMORA_INTERNAL_SHARED_FLEET_HTTP_H_
#define PELLMORA_INTERNAL_SHARED_FLEET_HTTP_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/https/client.h"
#include "internal/https/server.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::fleet {

// Most answer bytes Do reads; the rest is cut off without notice.
inline constexpr int64_t kMaxAnswerBytes = 1 << 20;

// Writes a problem answer: Content-Type "application/problem+json", the status, then
// {"status","code","title"} and a newline. No Cache-Control.
void WriteProblem(https::ResponseWriter& w, int status, std::string_view code,
                  std::string_view title);

// Writes a JSON answer of already encoded text (without newline): Content-Type
// "application/json", Cache-Control "no-store", the status, the text and a newline.
void WriteJSONText(https::ResponseWriter& w, int status, std::string_view json);

// WriteJSONText of the compact JSON of value.
template <typename T>
void WriteJSON(https::ResponseWriter& w, int status, const T& value) {
  WriteJSONText(w, status, base::EncodeJson(value));
}

// The settings of a client pinned to one certificate: TLS 1.3 at least, the pin check instead of
// chain and host-name checks, no proxy, at most 4 idle connections closed after 60 s, TLS
// handshake limit 10 s, answer-header and overall limits both `limit`. Fails with
// ErrBadFingerprint when the fingerprint does not parse.
base::Result<https::ClientOptions> PinnedClientOptions(std::string_view fingerprint,
                                                       std::chrono::milliseconds limit);

// A client made from PinnedClientOptions. Safe for concurrent use.
base::Result<std::shared_ptr<https::Client>> PinnedClient(std::string_view fingerprint,
                                                          std::chrono::milliseconds limit);

// Placeholder for "no request body" / "no answer record" in Do.
struct NoBody {};
inline constexpr const NoBody* kNoBody = nullptr;
inline constexpr NoBody* kNoAnswer = nullptr;

// The exchange without the JSON of the answer: sends the request (JSON body when given) and
// returns the answer body to decode (after unwrapping a lone "data" object), or "" when there is
// nothing to decode. A non-2xx answer fails with a Problem; transport failures are returned
// unchanged.
base::Result<std::string> Exchange(const base::Context& ctx, https::Client& client,
                                   std::string_view method, const std::string& url,
                                   std::string_view token, const std::string* json_body,
                                   bool want_answer);

// One JSON exchange: method and url with the bearer token (when not empty), `body` encoded as
// JSON (kNoBody for none), the answer decoded into `answer` (kNoAnswer for none; undeclared
// members ignored). Returns the transport failure, a Problem for a non-2xx answer, or the decode
// failure. Thread-safe on one client.
template <typename Body, typename Answer>
base::Error Do(const base::Context& ctx, https::Client& client, std::string_view method,
               const std::string& url, std::string_view token, const Body* body, Answer* answer) {
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<Body, NoBody>) {
    if (body) encoded = base::EncodeJson(*body);
  }
  auto text =
      Exchange(ctx, client, method, url, token, encoded ? &*encoded : nullptr, answer != nullptr);
  if (!text.ok()) return text.error();
  if constexpr (!std::is_same_v<Answer, NoBody>) {
    if (answer && !text->empty()) return base::DecodeJson(*text, answer);
  }
  return {};
}

}  // namespace pellmora::fleet

#endif  // PELLMORA_INTERNAL_SHARED_FLEET_HTTP_H_
