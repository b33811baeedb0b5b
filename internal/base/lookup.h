// Name lookups that a caller may abandon: the system's cannot be cancelled, so callers run them
// on a thread of their own (AwaitAbandonable, RunAbandonable) and leave them behind when they stop.
#ifndef PELLMORA_INTERNAL_BASE_LOOKUP_H_
#define PELLMORA_INTERNAL_BASE_LOOKUP_H_

#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace pellmora::base {

// Looks a host name up, blocking: the addresses of the answer as text, in the order to try (an
// IPv6 zone kept). A caller that stops waiting leaves it running, and its answer is then dropped
// unused, so it must own (capture by value) everything it uses. A failure's text is the reason
// alone.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's lookup (getaddrinfo, through Asio's resolver, for addresses this machine can
// reach); a failure's text is the resolver's. Blocks for as long as the system does.
Result<std::vector<std::string>> SystemLookup(const std::string& host);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_LOOKUP_H_
