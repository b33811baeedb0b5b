/*
 * Writes JSON and problem answers for a server, and for the other end builds pinned clients and
 * runs single requests. The two ends meet in Problem: WriteProblem encodes one, and Exchange turns
 * a non-2xx answer back into one as an error. Exchange handles JSON only as text, while the Do
 * template encodes the request before it and decodes the result after it. Nothing here keeps state
 * between calls.
 */
#include "internal/shared/fleet/http.h"

#include <boost/json.hpp>
#include <span>

#include "internal/shared/fleet/pin.h"

namespace pellmora::fleet {

void WriteProblem(https::ResponseWriter& w, int status, std::string_view code,
                  std::string_view title) {
  Problem p(status, std::string(code), std::string(title));
  w.headers().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  w.Write(base::EncodeJson(p) + "\n");
}

void WriteJSONText(https::ResponseWriter& w, int status, std::string_view json) {
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  w.Write(body);
}

base::Result<https::ClientOptions> PinnedClientOptions(std::string_view fingerprint,
                                                       std::chrono::milliseconds limit) {
  auto pin = ParseFingerprint(fingerprint);
  if (!pin.ok()) return pin.error();
  https::ClientOptions opts;
  opts.min_tls_version = 13;
  // The parsed pin is captured by value because the callback outlives this function's local
  // result.
  opts.verify_peer = [pin = *pin](const std::vector<std::string>& chain) -> base::Error {
    std::span<const uint8_t> leaf;
    // An empty chain leaves an empty leaf, which still goes to CheckPin, so the verdict is made
    // there alone. The clock is read on each check, not when the options are built.
    if (!chain.empty()) {
      leaf = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chain[0].data()),
                                      chain[0].size());
    }
    return CheckPin(pin, leaf, std::chrono::system_clock::now());
  };
  opts.proxy_from_environment = false;
  opts.max_idle_connections = 4;
  opts.idle_timeout = std::chrono::seconds(60);
  opts.handshake_timeout = std::chrono::seconds(10);
  opts.response_header_timeout = limit;
  opts.timeout = limit;
  return opts;
}

base::Result<std::shared_ptr<https::Client>> PinnedClient(std::string_view fingerprint,
                                                          std::chrono::milliseconds limit) {
  auto opts = PinnedClientOptions(fingerprint, limit);
  if (!opts.ok()) return opts.error();
  return https::Client::New(std::move(*opts));
}

namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

base::Result<std::string> Exchange(const base::Context& ctx, https::Client& client,
                                   std::string_view method, const std::string& url,
                                   std::string_view token, const std::string* json_body,
                                   bool want_answer) {
  https::Request req;
  req.method = std::string(method);
  req.url = url;
  req.max_body = kMaxAnswerBytes;
  // Null means no body; a pointer to an empty string still counts as one.
  if (json_body) {
    req.body = *json_body;
    req.has_body = true;
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  auto res = client.Do(ctx, std::move(req));
  if (!res.ok()) return res.error();
  const std::string& body = res->body;

  if (res->status < 200 || res->status > 299) {
    Problem p;
    // A failed decode may leave fields half filled, so they are reset. The HTTP status then
    // replaces whatever status the body claimed.
    if (base::DecodeJson(body, &p)) p = Problem();
    p.status = res->status;
    // Without a problem code, the "error" member serves instead: {"error":"invalid_grant"} yields
    // the code "invalid_grant".
    if (p.code.empty()) {
      struct OAuthError {
        std::string error;
        static auto JsonFields() {
          return std::make_tuple(base::JsonField("error", &OAuthError::error));
        }
      } oauth;
      if (!base::DecodeJson(body, &oauth)) p.code = oauth.error;
    }
    return p.Err();
  }
  // The empty string tells Do to succeed and leave its answer record untouched.
  if (!want_answer || Blank(body)) return std::string();

  // A lone {"data": {...}} wrapper gives way to its object.
  auto parsed = base::ParseJson(body);
  if (parsed.ok() && parsed->is_object()) {
    const auto& obj = parsed->get_object();
    // {"data":{"id":7}} becomes {"id":7}, but {"data":[7]} or an object with a second member is
    // returned whole. Text that does not parse also passes through, so Do's decoding reports the
    // error.
    if (obj.size() == 1) {
      auto it = obj.find("data");
      if (it != obj.end() && it->value().is_object()) return base::JsonText(it->value());
    }
  }
  return body;
}

}  // namespace pellmora::fleet
