/*
 * Takes a freshly provisioned fleet through one full session and reports each finished step
 * through a callback. Run starts the coordinator, then a relay, gets a ticket, opens a client
 * session with it and sends a datagram both ways, then finds the room in the admin listing, closes
 * it from there and stops both processes. Each step uses what earlier ones produced, such as the
 * assignment, the room port and the room id, so the order is fixed and the first error ends the
 * run. RunDemo owns the fleet and decides whether its folder outlives the run.
 */
#include "testing/fleetdemo/demo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>

#include "internal/base/files.h"
#include "internal/shared/wire/messages.h"
#include "testing/fleetdemo/fleet.h"
#include "testing/relayclient/relay_client.h"

namespace pellmora::fleetdemo {
namespace {

using namespace std::chrono_literals;

// Joins the ports with commas: 4000 and 4001 give "4000,4001", and an empty list gives an empty
// string.
std::string Ports(const std::vector<uint16_t>& ports) {
  std::string s;
  for (uint16_t p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

// Sends payload from a fresh loopback UDP socket to ip:port, lets the client echo it back, and
// checks that the same bytes come back from the room port.
base::Error RoundTrip(relayclient::Client& client, const std::string& ip, uint16_t port,
                      const std::vector<uint8_t>& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return base::Errorf("socket: %v", base::ErrnoText(errno));
  // Closes the socket on every return below. It holds a pointer to fd, which is declared earlier
  // and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  sockaddr_in local{};
  // The port is left at zero, so the kernel picks a free one. Binding to loopback fixes the source
  // address that the relay sees.
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return base::Errorf("bind: %v", base::ErrnoText(errno));
  }
  sockaddr_in room{};
  room.sin_family = AF_INET;
  room.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &room.sin_addr) != 1) {
    return base::Errorf("room address %q is not IPv4", ip);
  }
  if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&room),
             sizeof(room)) < 0) {
    return base::Errorf("sendto: %v", base::ErrnoText(errno));
  }
  // The datagram must come out at the client first. Reporting this leg separately from the answer
  // below shows which direction failed.
  auto m = client.Receive(5s);
  if (!m) return base::NewError("the client received nothing within 5 s");
  if (m->data != payload) return base::NewError("the client received other bytes");
  // The route and peer go back exactly as received, since they are what directs the answer to this
  // socket.
  if (base::Error e = client.Send(m->route, m->peer, m->data)) return e;
  pollfd p{fd, POLLIN, 0};
  // A result of 0 (time ran out) and of -1 (poll failed) both end here with the same text.
  if (poll(&p, 1, 5000) != 1) return base::NewError("no answer from the room port within 5 s");
  // Larger than any UDP payload over IPv4 (65507 bytes), so recvfrom cannot cut an answer short
  // and make it look different.
  std::vector<uint8_t> back(65536);
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ssize_t n =
      recvfrom(fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return base::Errorf("recvfrom: %v", base::ErrnoText(errno));
  back.resize(static_cast<size_t>(n));
  if (back != payload) return base::NewError("the answer differs from what was sent");
  // The socket is not connected, so it accepts datagrams from any sender. The right bytes are not
  // enough: they must also come from the port that was addressed.
  if (ntohs(from.sin_port) != port) {
    return base::Errorf("the answer came from port %d, not the room port", ntohs(from.sin_port));
  }
  return {};
}

// Expects a provisioned fleet whose coordinator is not yet started. On an early return, processes
// may still be running; they are left to the Fleet destructor.
base::Error Run(Fleet& fleet, const std::function<void(const std::string&)>& step) {
  // Puts the step's name before the error and wraps the cause with %w, so callers see both.
  auto fail = [](const char* what, const base::Error& e) {
    return base::Errorf("%v: %w", what, e);
  };

  if (base::Error e = fleet.StartCoordinator()) return fail("start coordinator", e);
  step("coordinator started at " + fleet.coordinator_url() + " (certificate sha256 " +
       fleet.coordinator_fingerprint().substr(0, 16) + "…)");

  const std::string node = "relay-1";
  auto relay = fleet.StartRelay(node);
  if (!relay.ok()) return fail("start relay", relay.error());
  step("relay " + node + " started on udp " + relay->address);

  auto status = fleet.Status();
  if (!status.ok()) return fail("status", status.error());
  for (const StatusNode& n : status->nodes) {
    if (n.node != node) continue;
    step("status: " + n.node + " online=" + (n.online ? "true" : "false") + ", sessions " +
         std::to_string(n.sessions) + "/" + std::to_string(n.max_sessions) + ", " +
         std::to_string(n.ips) + " address");
  }

  // Needs at least one provisioned user, as front() on an empty list is undefined.
  const DevUser& user = fleet.users().front();
  auto assignment = fleet.Session(user.token);
  if (!assignment.ok()) return fail("session request", assignment.error());
  step("session assigned: node " + assignment->node + " at " + assignment->address +
       ", public ip " + assignment->public_ip + ", ticket until " + assignment->expires_at);

  auto client = relayclient::Client::Dial(assignment->address, assignment->fingerprint);
  if (!client.ok()) return fail("dial relay", client.error());
  wire::Hello hello;
  hello.ticket = assignment->ticket;
  hello.shards = std::vector<std::string>{"Master"};
  auto welcome = (*client)->Hello(hello);
  if (!welcome.ok()) return fail("hello", welcome.error());
  // A refusal arrives as a well-formed answer with its error text set, so it is checked apart from
  // a failed exchange.
  if (!welcome->error.empty()) {
    return base::Errorf("hello: refused (%v): %v", welcome->code, welcome->error);
  }
  if (!welcome->ports || welcome->ports->empty()) return base::NewError("hello: no room ports");
  const uint16_t room_port = welcome->ports->front();
  step("relay session opened with the ticket: room port " + welcome->public_ip + ":" +
       std::to_string(room_port));

  std::vector<uint8_t> payload(64);
  // Gives 1, 8, 15 and so on, wrapping at 256: index 37 yields 260, stored as 4. All 64 bytes
  // differ, so shifted or reordered data cannot pass the comparison.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  if (base::Error e = RoundTrip(**client, welcome->public_ip, room_port, payload)) {
    return fail("UDP round trip", e);
  }
  step("UDP round trip: " + std::to_string(payload.size()) + " bytes to " + welcome->public_ip +
       ":" + std::to_string(room_port) + ", through the client and back");

  fleet::Room room;
  // The listing is polled because the coordinator learns of rooms only through the relay's
  // heartbeat. The room is recognised by node and first port, then copied out, since the listing
  // is gone once the check returns.
  if (base::Error e = Fleet::WaitFor(5s, "room in the admin listing", [&]() -> base::Result<bool> {
        auto rooms = fleet.AdminRooms();
        if (!rooms.ok()) return rooms.error();
        for (const AdminNode& n : rooms->nodes) {
          for (const fleet::Room& r : n.rooms) {
            if (n.node == node && !r.ports.empty() && r.ports.front() == room_port) {
              room = r;
              return true;
            }
          }
        }
        return false;
      })) {
    return fail("admin listing", e);
  }
  step("admin listing: room " + room.id + " of " + room.user + " on " + node + ", ports " +
       Ports(room.ports) + ", bytes in " + std::to_string(room.bytes_in) + " out " +
       std::to_string(room.bytes_out));

  if (base::Error e = fleet.AdminClose(node, room.id)) return fail("admin close", e);
  step("admin close requested for room " + room.id);
  // The sense is inverted here: an error from WaitClosed means the session ended, which is wanted,
  // and no error means that the wait ran out.
  if (base::Error e = (*client)->WaitClosed(5s); !e) {
    return base::NewError("admin close: the client session still runs after 5 s");
  }
  // Starts at a value that fails the check below, so a code that was never filled in cannot pass
  // for a clean close.
  uint64_t code = 1;
  std::string reason;
  if (!(*client)->ClosedByPeer(&code, &reason)) {
    return base::NewError("admin close: the connection ended without a close from the relay");
  }
  // The reason is compared word for word, so changing the relay's text for an admin close breaks
  // this step.
  if (code != 0 || reason != "closed by administrator") {
    return base::Errorf("admin close: closed with code %d %q", code, reason);
  }
  step("client closed by the relay: code 0 \"" + reason + "\"");

  // The relay goes first, while its coordinator still runs. Both stop calls fail on a nonzero exit
  // code, which is what backs the "exit 0" in the step lines.
  if (base::Error e = fleet.StopRelay(node)) return fail("stop relay", e);
  step("relay " + node + " stopped (exit 0)");
  if (base::Error e = fleet.StopCoordinator()) return fail("stop coordinator", e);
  step("coordinator stopped (exit 0)");
  return {};
}

}  // namespace

base::Error RunDemo(const std::string& pellmora,
                    const std::function<void(const std::string&)>& step) {
  auto fleet = Fleet::Provision(pellmora);
  if (!fleet.ok()) return base::Errorf("provision coordinator: %w", fleet.error());
  step("provisioned a coordinator in " + (*fleet)->dir());
  base::Error e = Run(**fleet, step);
  // Must happen before the fleet goes out of scope, because its destructor otherwise deletes the
  // folder that the error names.
  if (e) {
    (*fleet)->Keep();
    return base::Errorf("%w (logs in %v)", e, (*fleet)->dir());
  }
  return {};
}

}  // namespace pellmora::fleetdemo
