/*
 * Turns the control messages into JSON text and back. The overloads for the message types all go
 * through the base JSON functions, and the decoding ones share one template that makes reading all
 * or nothing.
 */
#include "internal/shared/wire/messages.h"

#include "internal/base/json.h"

namespace pellmora::wire {
namespace {

template <typename T>
base::Error Decode(std::string_view body, T* out) {
  // Decoding into a new object gives keys missing from body their default values instead of what
  // *out held before. It also leaves *out as it was when decoding fails, since the move comes
  // after the error check.
  T fresh;
  if (base::Error err = base::DecodeJson(body, &fresh)) return err;
  *out = std::move(fresh);
  return {};
}

}  // namespace

std::string EncodeMessage(const Hello& m) { return base::EncodeJson(m); }
std::string EncodeMessage(const Welcome& m) { return base::EncodeJson(m); }
std::string EncodeMessage(const Control& m) { return base::EncodeJson(m); }
std::string EncodeMessage(const ControlResult& m) { return base::EncodeJson(m); }
std::string EncodeMessage(const ConnectRequest& m) { return base::EncodeJson(m); }
std::string EncodeMessage(const ConnectResult& m) { return base::EncodeJson(m); }

base::Error DecodeMessage(std::string_view body, Hello* out) { return Decode(body, out); }
base::Error DecodeMessage(std::string_view body, Welcome* out) { return Decode(body, out); }
base::Error DecodeMessage(std::string_view body, Control* out) { return Decode(body, out); }
base::Error DecodeMessage(std::string_view body, ControlResult* out) { return Decode(body, out); }
base::Error DecodeMessage(std::string_view body, ConnectRequest* out) { return Decode(body, out); }
base::Error DecodeMessage(std::string_view body, ConnectResult* out) { return Decode(body, out); }

std::string PortsText(const std::vector<uint16_t>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); i++) {
    // Puts the space between ports only, so a single port gives "[11000]".
    if (i > 0) s += ' ';
    s += std::to_string(ports[i]);
  }
  return s + "]";
}

}  // namespace pellmora::wire
