// The JSON form of a session's counters, for the published client state.
#ifndef PELLMORA_INTERNAL_CLIENT_TUNNEL_STATS_JSON_H_
#define PELLMORA_INTERNAL_CLIENT_TUNNEL_STATS_JSON_H_

#include <boost/json/value.hpp>

#include "internal/client/tunnel/tunnel.h"

namespace pellmora::tunnel {

// The keys bytes_in, bytes_out, packets_in, packets_out, peers, proxy_connections, rtt_ms,
// rtt_source and last_activity (local RFC 3339 time, null while nothing was counted).
boost::json::value StatsJson(const Stats& s);

}  // namespace pellmora::tunnel

#endif  // PELLMORA_INTERNAL_CLIENT_TUNNEL_STATS_JSON_H_
