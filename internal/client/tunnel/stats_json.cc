/*
 * Copies a Stats snapshot into a JSON object; last_activity keeps its key even with no value, as
 * null.
 */
#include "internal/client/tunnel/stats_json.h"

#include <boost/json/object.hpp>

#include "internal/base/timetext.h"

namespace pellmora::tunnel {

boost::json::value StatsJson(const Stats& s) {
  boost::json::object o;
  o["bytes_in"] = s.bytes_in;
  o["bytes_out"] = s.bytes_out;
  o["packets_in"] = s.packets_in;
  o["packets_out"] = s.packets_out;
  o["peers"] = s.peers;
  o["proxy_connections"] = s.proxy_connections;
  o["rtt_ms"] = s.rtt_ms;
  o["rtt_source"] = s.rtt_source;
  // Dereferencing an empty optional is undefined, so this test must come first.
  if (s.last_activity) {
    o["last_activity"] = base::LocalTimeText(*s.last_activity);
  } else {
    o["last_activity"] = nullptr;
  }
  return o;
}

}  // namespace pellmora::tunnel
