// Plain HTTP message types shared by the HTTPS server and client. No Beast or Asio here, so
// callers can include this header cheaply.
#ifndef PELLMORA_INTERNAL_HTTPS_MESSAGE_H_
#define PELLMORA_INTERNAL_HTTPS_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellmora::https {

// An ordered list of header fields with case-insensitive names. Not thread-safe.
class Headers {
 public:
  // Replaces every field named name with one holding value.
  void Set(std::string_view name, std::string value);
  // Appends one more field.
  void Add(std::string_view name, std::string value);
  // Removes every field named name.
  void Del(std::string_view name);
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// True when a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

// A request made by Client.
struct Request {
  std::string method = "GET";
  // Absolute http:// or https:// URL.
  std::string url;
  Headers headers;
  // Sent with Content-Length when has_body (also an empty body).
  std::string body;
  bool has_body = false;
  // At most this many body bytes are kept; the rest is dropped and Response::truncated is set.
  int64_t max_body = 32 << 20;
};

// An answer received by Client.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The answer's body was longer than Request::max_body and was cut.
  bool truncated = false;
  // The URL that gave this answer (differs from the request's after redirects).
  std::string url;
  // The protocol the answer came by: "HTTP/1.1" or "HTTP/2.0".
  std::string proto;
};

}  // namespace pellmora::https

#endif  // PELLMORA_INTERNAL_HTTPS_MESSAGE_H_
