// A local fleet for the demo and the fleet system test: a coordinator and relays provisioned with
// the pellmora executable into one folder and run as child processes on loopback, plus the
// coordinator's HTTPS routes as calls.
#ifndef PELLMORA_TESTING_FLEETDEMO_FLEET_H_
#define PELLMORA_TESTING_FLEETDEMO_FLEET_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"
#include "internal/server/coord/answers.h"
#include "internal/shared/fleet/records.h"

namespace pellmora::https {
class Client;
}

namespace pellmora::fleetdemo {

// The coordinator's status and administration answers.
using coord::AdminAnswer;
using coord::AdminNode;
using coord::StatusAnswer;
using coord::StatusNode;

// A dev user of the coordinator: its bearer token and account id.
struct DevUser {
  std::string token;
  std::string public_id;
};

// A provisioned relay.
struct Relay {
  std::string node_id;
  std::string dir;
  std::string address;  // "127.0.0.1:port" (UDP)
  pid_t pid = -1;
};

struct ProvisionOptions {
  int users = 1;         // dev users (tokens random)
  std::string identity;  // account service URL; empty: the built-in default
  // Sessions each dev user may hold at once, in user order; 0 or none: the coordinator's default.
  std::vector<int> max_sessions;
};

// Not thread-safe: one caller drives the fleet. Every wait is bounded.
class Fleet {
 public:
  // Makes a fresh folder under /tmp and provisions a coordinator on a free loopback TCP port with
  // the dev users and an admin token; the coordinator is not started yet. Fails with the
  // provisioning command's error and its output.
  static base::Result<std::unique_ptr<Fleet>> Provision(const std::string& pellmora,
                                                        const ProvisionOptions& options = {});
  // Kills children still running and removes the folder unless Keep was called.
  ~Fleet();

  // Starts the coordinator and waits (at most 10 s) until it answers GET /v1/status.
  base::Error StartCoordinator();
  // Stops the coordinator with SIGTERM; fails unless it exits 0 within 10 s.
  base::Error StopCoordinator();
  // Provisions relay node_id on a free loopback UDP port (heartbeat every second), starts it and
  // waits (at most 10 s) until the coordinator lists it online.
  base::Result<Relay> StartRelay(const std::string& node_id);
  // Stops relay node_id with SIGTERM; fails unless it exits 0 within 10 s.
  base::Error StopRelay(const std::string& node_id);

  base::Result<StatusAnswer> Status();
  base::Result<AdminAnswer> AdminRooms();
  // POST /v1/session with the bearer token; a refusal is a fleet::Problem.
  base::Result<fleet::Assignment> Session(const std::string& token,
                                          const fleet::SessionRequest& request = {});
  base::Error AdminClose(const std::string& node, const std::string& room);

  // Polls every 100 ms until check returns true or timeout passes; returns the last check error
  // (or a time-out error) on failure.
  static base::Error WaitFor(std::chrono::milliseconds timeout, const std::string& what,
                             const std::function<base::Result<bool>()>& check);

  const std::string& dir() const { return dir_; }
  const std::string& coordinator_url() const { return url_; }
  const std::string& coordinator_fingerprint() const { return fingerprint_; }
  const std::vector<DevUser>& users() const { return users_; }
  pid_t coordinator_pid() const { return coord_pid_; }
  // Leaves the folder in place (for reading the logs after a failure).
  void Keep() { keep_ = true; }

 private:
  Fleet() = default;

  std::string pellmora_;
  std::string dir_;
  std::string coord_dir_;
  std::string url_;
  std::string fingerprint_;
  std::string admin_token_;
  std::vector<DevUser> users_;
  std::shared_ptr<https::Client> client_;
  pid_t coord_pid_ = -1;
  std::map<std::string, Relay> relays_;
  bool keep_ = false;
};

// s without trailing blanks and line ends.
std::string Trim(std::string s);
// The file's text (at most 64 KiB) without trailing blanks and line ends.
base::Result<std::string> ReadTrimmed(const std::string& path);
// Reads the JSON record at path strictly, lets edit change it and writes it back atomically (0600).
template <typename T>
base::Error EditJson(const std::string& path, const std::function<void(T&)>& edit) {
  auto text = base::ReadFileUpTo(path, 1 << 20);
  if (!text.ok()) return text.error();
  T value;
  if (base::Error e = base::DecodeJson(*text, &value, base::StrictJson())) {
    return base::Errorf("%v: %w", path, e);
  }
  edit(value);
  return base::WriteFileAtomic(path, base::EncodeJsonIndent(value), 0600);
}

// Spawns argv with stdin from /dev/null and stdout and stderr appended to log_path.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path);
// Sends SIGTERM (when sig is not 0) and waits at most timeout for the exit; kills the process
// and fails when it did not end. Returns the exit code (128 + signal when killed by one).
base::Result<int> Stop(pid_t pid, int sig, std::chrono::milliseconds timeout);

}  // namespace pellmora::fleetdemo

#endif  // PELLMORA_TESTING_FLEETDEMO_FLEET_H_
