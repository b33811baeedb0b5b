// A two-sided network lab for end-to-end tests and the demo, built from anonymous namespaces.
//
// Fleet side (network, mount and PID namespace): kPublicIP and kLobbyIP on its loopback, a private
// /etc/hosts naming the build's what-is-my-IP host and the extra hosts there, the coordinator and
// one relay (provisioned by the pellmora executable into the lab folder, run as `pellmora
// coordinator` and `pellmora server`), the account-service stand-in, an HTTPS stub on
// kPublicIP:443 that answers every GET / with the caller's IPv4 address, and the lobby file server
// stand-in on kLobbyIP:443 (one region, kLobbyRegion, listing what ListRooms gives it), both under
// a certificate of the lab's own authority.
//
// Client side (network, mount and PID namespace with its own /proc): one veth link to the fleet,
// routes to kPublicIP and kLobbyIP only, and a private /etc/hosts naming the build's lobby host
// at kLobbyIP, so nothing leaves the lab and a missed service address fails at once. Commands run
// there with HOME and XDG_* inside the lab folder, SSL_CERT_FILE naming the lab's authority, a
// session bus address that leads nowhere and every *_proxy variable cleared.
//
// Everything ends with the Lab object or with the process that made it.
#ifndef PELLMORA_TESTING_NETLAB_NETLAB_H_
#define PELLMORA_TESTING_NETLAB_NETLAB_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "testing/netlab/ns.h"

namespace pellmora::https {
class Server;
}
namespace pellmora::fleet {
struct Room;
}
namespace pellmora::testing {
class FakeAccount;
class FakeLobby;
}  // namespace pellmora::testing

namespace pellmora::netlab {

// The fleet's public-looking address (outside every block the relay refuses).
inline constexpr std::string_view kPublicIP = "11.22.33.44";
inline constexpr uint16_t kCoordinatorPort = 40001;
inline constexpr uint16_t kRelayPort = 40002;
// Where the client side finds the build's lobby host, and the one region the lobby lists.
inline constexpr std::string_view kLobbyIP = "11.22.33.45";
inline constexpr std::string_view kLobbyRegion = "us-east-1";

struct Options {
  // The pellmora executable; empty: $PELLMORA_BINARY_DIR/cmd/pellmora/pellmora.
  std::string pellmora;
  // More host names that resolve to the stub on the fleet side (the game's HTTPS hosts).
  std::vector<std::string> hosts;
  // The relay's room port range (a narrow range makes the room ports known).
  uint16_t port_min = 40010;
  uint16_t port_max = 40011;
  // Replaces the relay's proxy host suffixes when not empty.
  std::vector<std::string> proxy_suffixes;
};

// A finished command.
struct Outcome {
  int code = -1;  // exit code; 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

// What Lab::FriendsEcho saw.
struct FriendsEchoReport {
  int sent = 0;
  // Answers that came back from the relay's public address and the port sent to, with the
  // contents sent.
  int answered = 0;
  // One per answered datagram, in the order sent.
  std::vector<std::chrono::microseconds> round_trips;
  // The first thing that went wrong ("" when every datagram was answered): a missing answer, an
  // answer from another address or port, or other contents.
  std::string problem;
};

// What a client configuration written by the lab holds.
struct ClientSettings {
  // The relay section names the lab's relay with its operator token.
  bool relay = true;
  // Replaces the relay's address in that section when not empty.
  std::string relay_address;
  // The account section names the coordinator with this app token ("" leaves the account section
  // out; Lab::kDevToken is the coordinator's dev user).
  std::string account_token;
  bool start_paused = false;
};

// Not thread-safe, except where said. Every wait is a bounded poll.
class Lab {
 public:
  // The app token of the coordinator's dev user (dev tokens have at least 32 characters), and its
  // account id.
  static constexpr std::string_view kDevToken = "netlab-dev-user-token-0123456789abcdef";
  static constexpr std::string_view kDevPublicId = "netlab-player";
  // The coordinator's administration token.
  static constexpr std::string_view kAdminToken = "netlab-admin-token-0123456789abcdef";

  // Makes the namespaces, provisions and starts the fleet, and waits until the relay has
  // registered with the coordinator. Fails with ErrNoNamespaces in the chain where namespaces
  // cannot be made (tests skip then), else with what failed and the logs' tails.
  static base::Result<std::unique_ptr<Lab>> Start(Options options = {});
  // Ends both sides and removes the folder (unless Keep was called).
  ~Lab();

  Namespaces& fleet() { return *fleet_; }
  Namespaces& client() { return *client_; }

  // Starts argv on the client side with the client environment, extra's entries ("NAME=value")
  // in place of those of their names, in the lab folder; its output goes to the files
  // OutPath(name) and ErrPath(name).
  base::Result<Process> SpawnClient(const std::vector<std::string>& argv, const std::string& name,
                                    const std::vector<std::string>& extra = {});
  // Runs argv on the client side to its end (killed after timeout) and returns its output.
  base::Result<Outcome> RunClient(const std::vector<std::string>& argv, const std::string& name,
                                  std::chrono::milliseconds timeout,
                                  const std::vector<std::string>& extra = {});
  // Starts argv on the fleet side with the fleet environment; output to OutPath(name).
  base::Result<Process> SpawnFleet(const std::vector<std::string>& argv, const std::string& name);

  // Friends on the fleet side, each with a UDP socket of its own, send one datagram of each size
  // to each port at kPublicIP, one at a time, and wait up to timeout for each answer (an echoing
  // game behind the room sends it back). Missing or wrong answers are in the report; fails only
  // when a socket cannot be made or used. Blocks the caller; any thread.
  base::Result<FriendsEchoReport> FriendsEcho(int friends, const std::vector<uint16_t>& ports,
                                              const std::vector<size_t>& sizes,
                                              std::chrono::milliseconds timeout);

  // Writes a client configuration file into the lab folder and returns its path.
  base::Result<std::string> WriteClientConfig(const ClientSettings& settings,
                                              const std::string& name = "client.json");
  // The stub's answer from now on: text, or the caller's address when empty. Thread-safe.
  void SetStubAnswer(std::string text);
  // The account-service stand-in behind the coordinator (unknown tokens get 401).
  testing::FakeAccount& account() { return *account_; }
  // Lists these rooms (lobby records, JSON objects) in kLobbyRegion from now on, in place of
  // those listed before; none at first. Thread-safe.
  void ListRooms(const std::vector<std::string>& records);

  // Stops the relay (SIGTERM, so its clients hear it) or restarts it after a stop.
  base::Error StopRelay();
  base::Error StartRelay();

  // Waits until the coordinator has heard from the relay that it holds no session (a run's room
  // freed and reported), so the next assignment finds the room ports free.
  base::Error WaitRelayIdle(std::chrono::milliseconds timeout);
  // Asks the coordinator, as its administrator, to close the rooms it lists that pass which
  // (every one when which is empty); the close rides on the relay's next heartbeat answer. The
  // listing is the relay's last heartbeat's. Returns the ids asked for.
  base::Result<std::vector<std::string>> CloseRoomsAsAdmin(
      const std::function<bool(const fleet::Room&)>& which = {});
  // Whether a UDP socket is bound to port on the given side (read from the side's /proc).
  base::Result<bool> UdpBound(const Namespaces& side, uint16_t port);

  // The environment of client-side commands (the whole of it, "NAME=value").
  const std::vector<std::string>& client_env() const { return client_env_; }
  const std::vector<std::string>& fleet_env() const { return fleet_env_; }
  const std::string& dir() const { return dir_; }
  const std::string& pellmora() const { return pellmora_; }
  std::string OutPath(const std::string& name) const { return dir_ + "/logs/" + name + ".out"; }
  std::string ErrPath(const std::string& name) const { return dir_ + "/logs/" + name + ".err"; }
  // "11.22.33.44:40002", its certificate pin and operator token.
  std::string relay_address() const;
  const std::string& relay_fingerprint() const { return relay_fingerprint_; }
  const std::string& relay_token() const { return relay_token_; }
  std::string coordinator_address() const;
  const std::string& coordinator_fingerprint() const { return coordinator_fingerprint_; }
  // The room ports the relay hands out, in order.
  std::vector<uint16_t> room_ports() const;
  // Leaves the folder in place (for reading the logs after a failure).
  void Keep() { keep_ = true; }

  // Polls check every 100 ms until it returns true or timeout passes; fails with what and the
  // last check error.
  static base::Error WaitFor(std::chrono::milliseconds timeout, const std::string& what,
                             const std::function<base::Result<bool>()>& check);

 private:
  Lab() = default;
  base::Error Provision();
  base::Error StartServices();
  base::Error StartCoordinator();
  base::Error Link();
  std::string Tail(const std::string& name) const;

  Options options_;
  std::string pellmora_;
  std::string dir_;
  std::unique_ptr<Namespaces> fleet_;
  std::unique_ptr<Namespaces> client_;
  std::vector<std::string> client_env_, fleet_env_;
  std::unique_ptr<testing::FakeAccount> account_;
  std::unique_ptr<testing::FakeLobby> lobby_;
  std::unique_ptr<https::Server> stub_;
  std::mutex stub_mu_;
  std::string stub_answer_;  // guarded by stub_mu_
  Process coordinator_, relay_;
  std::string relay_fingerprint_, relay_token_, coordinator_fingerprint_;
  int relay_starts_ = 0;
  bool keep_ = false;
};

}  // namespace pellmora::netlab

#endif  // PELLMORA_TESTING_NETLAB_NETLAB_H_
