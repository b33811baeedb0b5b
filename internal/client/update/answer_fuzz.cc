// Feeds arbitrary bytes to the checks of the update service's answer: the JSON answer through
// validation, and the version, entry and URL rules on their own.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/client/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellmora::update;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(in, ec, {}, opts);
  Info info;
  if (!ec && !pellmora::base::DecodeJsonValue(v, &info)) {
    if (!Validate(&info, "https")) {
      if (!ParseVersion(info.version)) __builtin_trap();
      if (!info.download.url.empty() && !CleanEntry(info.download.entry)) __builtin_trap();
    }
  }
  (void)ParseVersion(in);
  (void)Newer(in, "0.8.1");
  (void)CleanEntry(in);
  (void)WebURL(in, "https");
  return 0;
}
