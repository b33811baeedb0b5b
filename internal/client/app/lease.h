// The relay lease: asking the coordinator (or the self-hosted relay of the network section) for a
// room, a paused tunnel session on it, and room ports that are valid game ports and free here.
// Only this package includes it.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_LEASE_H_
#define PELLMORA_INTERNAL_CLIENT_APP_LEASE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/client/account/account.h"
#include "internal/client/app/config.h"
#include "internal/client/app/controller.h"
#include "internal/client/app/published.h"
#include "internal/client/app/retry.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::app {

class RunSlot;

// The last room address: asked for again by the next lease and by a reconnection.
struct SessionHint {
  std::string node;
  std::string public_ip;
  std::vector<uint16_t> ports;  // Master first
};

// UDP sockets (descriptors) that hold the room ports on this computer until the game starts.
using Reservations = std::vector<int>;

// A paused tunnel session whose room ports are valid and free here.
struct LeaseGrant {
  std::unique_ptr<tunnel::Session> session;
  Reservations reservations;
};

// The tunnel settings of one lease and the public IP the coordinator assigned (empty without an
// account).
struct LeaseNetwork {
  std::string public_ip;
  tunnel::Config settings;
};

// The coordinator's assignment and the tunnel settings made from it.
struct Assigned {
  tunnel::Config settings;
  fleet::Assignment assignment;
};

// Leases rooms for the runs of one controller. It publishes the assignment and the retry texts
// through published, waits between attempts with hooks.retry_wait (none: clock's Sleep), checks
// the local ports with hooks.bound_udp_ports (none: launcher::BoundUDPPorts) and adds the errors
// of sessions it could not close to slot's cleanup errors. Every call blocks; calls may come from
// any thread (a run and its reconnect attempt).
class Lease {
 public:
  Lease(Published& published, std::shared_ptr<Clock> clock, base::Logger log, const Hooks& hooks,
        account::WaitFunc account_wait, RunSlot& slot);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // A room for a run of cfg near its saved address, retried as the allocation policy allows
  // while run_ctx lasts. The session lives under tunnel_ctx. Fails with the last refusal,
  // run_ctx's error, or the local port conflicts the relay could not route around.
  base::Result<LeaseGrant> Allocate(const base::Context& run_ctx, const base::Context& tunnel_ctx,
                                    const Config& cfg);
  // A new paused session on the hint's address with the proxy on proxy_listen, or
  // AddressChangedError when the relay offers another address. The session lives under
  // tunnel_ctx, and is abandoned when attempt_ctx ends before it starts.
  base::Result<std::shared_ptr<tunnel::Session>> Replace(const base::Context& attempt_ctx,
                                                         const base::Context& tunnel_ctx,
                                                         const std::string& proxy_listen,
                                                         const Config& cfg,
                                                         const SessionHint& hint);
  // Remembers the room's address for the next lease; a failed write is logged.
  void RememberSession(const std::string& node, const std::string& public_ip,
                       const std::vector<uint16_t>& ports);

 private:
  // One lease attempt's settings: the coordinator's assignment (with an account) or the network
  // section, with the hint's ports unless one of them is avoided.
  base::Result<LeaseNetwork> NetworkForHint(const base::Context& ctx,
                                            const std::vector<uint16_t>& avoid, const Config& cfg,
                                            const SessionHint& hint);
  base::Result<Assigned> RequestAssignment(const base::Context& ctx, const Config& cfg,
                                           const SessionHint& hint);
  // Starts one paused session avoiding avoid; *settings receives the settings it was asked with.
  base::Result<std::unique_ptr<tunnel::Session>> Open(const base::Context& run_ctx,
                                                      const base::Context& tunnel_ctx,
                                                      const Config& cfg, const SessionHint& hint,
                                                      const std::vector<uint16_t>& avoid,
                                                      tunnel::Config* settings);
  // Publishes the wait before the next attempt after err and waits; err itself when the policy
  // grants no attempt or run_ctx has ended, run_ctx's error when it ends during the wait.
  base::Error RetryWait(const base::Context& run_ctx, AllocationRetry* retry,
                        const base::Error& err);
  // Pauses the session and holds its ports here. On failure the session is closed, and *busy
  // receives the ports taken here when another lease may help.
  base::Result<Reservations> Keep(tunnel::Session& session, const tunnel::Config& settings,
                                  std::optional<std::vector<uint16_t>>* busy);
  base::Result<Reservations> ClaimLocalPorts(const std::vector<uint16_t>& ports);

  Published& published_;
  const std::shared_ptr<Clock> clock_;
  const base::Logger log_;
  Hooks hooks_;  // with its defaults
  const account::WaitFunc account_wait_;
  RunSlot& slot_;
};

// Closes every socket; an already closed one is no error. Empties *r.
base::Error CloseReservations(Reservations* r);

// The saved last room address of cfg when it is usable, else an empty hint.
SessionHint SavedHint(const Config& cfg);

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_LEASE_H_
