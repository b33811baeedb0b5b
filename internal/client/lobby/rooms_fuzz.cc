// Feeds arbitrary bytes to the region listing parser and to the record-level rules.
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/client/lobby/json_scan.h"
#include "internal/client/lobby/rooms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::lobby;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ParseResult r = ParseRooms(pellmora::base::Context::Background(), in, "eu-west-1");
  if (!r.err && r.records < r.skipped) __builtin_trap();
  // The scanner and a full JSON parser agree on what is one well-formed value, except that
  // the scanner (like the listing's publisher) lets lone surrogate escapes and numbers of any
  // magnitude through.
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  (void)boost::json::parse(in, ec, {}, opts);
  const bool scanned = json::IsValue(in);
  if (!ec && !scanned) __builtin_trap();
  const bool surrogates =
      in.find("\\ud") != std::string_view::npos || in.find("\\uD") != std::string_view::npos;
  if (ec && scanned && !surrogates && ec != boost::json::error::exponent_overflow) __builtin_trap();
  (void)ParseRoom(in, "eu-west-1");
  (void)ParseCaves(in);
  (void)Flag(in, true);
  (void)Number(in, 65535, true);
  return 0;
}
