/*
 * Builds a small test network on one Linux machine, with a fleet side and a client side in
 * separate namespaces joined by a veth pair. Start writes certificates, hosts files and
 * configuration, creates and links the sides, serves the fake web services from this process, then
 * launches the coordinator and the relay as child processes. Later calls run clients or curl
 * inside a side and read the logs named after each run. Fingerprints and tokens collected while
 * provisioning reach the clients through WriteClientConfig.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/client/account/account.h"
#include "internal/client/launcher/launcher.h"
#include "internal/client/lobby/lobby.h"
#include "internal/client/tunnel/tunnel.h"
#include "internal/https/server.h"
#include "internal/server/coord/answers.h"
#include "internal/server/coord/config.h"
#include "internal/server/relay/config.h"
#include "internal/shared/services/services.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/testcert.h"
#include "testing/fakelobby/fakelobby.h"
#include "testing/fleetdemo/fleet.h"
#include "testing/netlab/netlab.h"

extern char** environ;

namespace pellmora::netlab {
namespace {

using namespace std::chrono_literals;
using fleetdemo::EditJson;
using fleetdemo::ReadTrimmed;
using fleetdemo::Trim;

constexpr auto kCommandLimit = 30s;
constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 10s;
// The link between the sides: a /30 of its own, invisible outside the lab.
constexpr std::string_view kFleetLinkIP = "10.201.0.1";
constexpr std::string_view kClientLinkIP = "10.201.0.2";

// The client configuration file's sections, as the client reads them.
struct ClientFile {
  tunnel::Config network;
  launcher::Config game;
  std::optional<account::Config> account;

  static auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::make_tuple(JsonField("network", &ClientFile::network),
                           JsonField("game", &ClientFile::game),
                           JsonField("account", &ClientFile::account, kOmitEmpty));
  }
};

// Matches in either case, so HTTP_PROXY=x, https_proxy=x and NO_PROXY=x are caught. Without an '='
// the whole entry is taken as the name. The length check keeps size() - 6 from wrapping around for
// short names.
bool IsProxyVariable(std::string_view entry) {
  auto eq = entry.find('=');
  std::string name(entry.substr(0, eq));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.size() >= 6 && name.compare(name.size() - 6, 6, "_proxy") == 0;
}

// env with each of overrides in place of the entry of its name: a program reads the first entry
// of a name, so an override appended after an inherited one would be ignored.
std::vector<std::string> Override(const std::vector<std::string>& env,
                                  const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    bool replaced = false;
    for (const std::string& o : overrides) {
      auto eq = o.find('=');
      // The '=' is part of the comparison, so HOME=/x replaces HOME=/root but leaves HOMEDIR=/y
      // alone.
      if (entry.substr(0, entry.find('=') + 1) == o.substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// This process's environment without proxies, with the names set by the lab.
std::vector<std::string> BaseEnv(const std::vector<std::string>& overrides) {
  // Inherited proxy settings would send curl and other programs to a proxy instead of the lab's
  // own addresses. The filter runs before the overrides, so an override may still name a proxy.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!IsProxyVariable(*e)) env.emplace_back(*e);
  }
  return Override(env, overrides);
}

std::string DefaultPellmora() {
  const char* bin = std::getenv("PELLMORA_BINARY_DIR");
  return std::string(bin ? bin : "build") + "/cmd/pellmora/pellmora";
}

}  // namespace

base::Error Lab::WaitFor(std::chrono::milliseconds timeout, const std::string& what,
                         const std::function<base::Result<bool>()>& check) {
  return fleetdemo::Fleet::WaitFor(timeout, what, check);
}

// Runs the steps in the order their results are needed: Namespaces::Make is given the hosts files
// from Provision, Link needs both holders, the services bind addresses that Link adds, the
// coordinator reads a configuration that StartServices finishes, and the relay registers with the
// running coordinator. An early return destroys the unique_ptr, so ~Lab cleans up what exists by
// then.
base::Result<std::unique_ptr<Lab>> Lab::Start(Options options) {
  std::unique_ptr<Lab> lab(new Lab());
  lab->options_ = std::move(options);
  lab->pellmora_ = lab->options_.pellmora.empty() ? DefaultPellmora() : lab->options_.pellmora;
  if (access(lab->pellmora_.c_str(), X_OK) != 0) {
    return base::Errorf("pellmora executable %v: %v", lab->pellmora_, base::ErrnoText(errno));
  }
  char tmpl[] = "/tmp/pellmora-netlab-XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence a writable array. dir_ is set right after,
  // so the destructor can remove the folder if a later step fails.
  if (!mkdtemp(tmpl)) return base::Errorf("lab folder: %v", base::ErrnoText(errno));
  lab->dir_ = tmpl;
  const std::string& d = lab->dir_;
  for (const char* sub :
       {"/logs", "/home", "/home/.config", "/home/.cache", "/home/.local", "/run"}) {
    if (base::Error e = base::MkdirAll(d + sub, 0700)) return e;
  }
  if (base::Error e = lab->Provision()) return e;

  // OpenSSL takes its trusted certificates from the file this variable names, which is how
  // programs on both sides come to accept the lab's self-signed servers.
  const std::string common = "SSL_CERT_FILE=" + d + "/authority.pem";
  lab->fleet_env_ = BaseEnv({"HOME=" + d + "/home", common});
  lab->client_env_ =
      BaseEnv({"HOME=" + d + "/home", "XDG_CONFIG_HOME=" + d + "/home/.config",
               "XDG_CACHE_HOME=" + d + "/home/.cache", "XDG_DATA_HOME=" + d + "/home/.local",
               "XDG_RUNTIME_DIR=" + d + "/run",
               // No session bus: without one named, SDL has libdbus start one for the display,
               // and it waits for the bus's address with no limit.
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/no-session-bus", common});

  auto fleet = Namespaces::Make(d + "/hosts");
  if (!fleet.ok()) return fleet.error();
  lab->fleet_ = std::move(*fleet);
  auto client = Namespaces::Make(d + "/client-hosts");
  if (!client.ok()) return client.error();
  lab->client_ = std::move(*client);
  if (base::Error e = lab->Link()) return e;
  if (base::Error e = lab->StartServices()) return e;
  if (base::Error e = lab->StartCoordinator()) return e;
  if (base::Error e = lab->StartRelay()) return e;
  return lab;
}

// Also runs after a failed Start, so members may still be unset, which the checks below allow for.
// The folder goes last, because processes and servers may use its files until they are gone.
Lab::~Lab() {
  // The holders take everything inside with them.
  client_.reset();
  fleet_.reset();
  coordinator_ = Process();
  relay_ = Process();
  if (stub_) stub_->Shutdown();
  stub_.reset();
  if (lobby_) lobby_->Close();
  lobby_.reset();
  if (account_) account_->Shutdown();
  account_.reset();
  // dir_ is empty when Start failed before making the folder. The error_code overload reports a
  // failed removal without throwing, which a destructor must not do.
  if (!keep_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Certificates, hosts file and the fleet's configuration folders.
base::Error Lab::Provision() {
  const std::string& d = dir_;
  std::vector<std::string> stub_hosts = {std::string(services::kWhatIsMyIPHost)};
  stub_hosts.insert(stub_hosts.end(), options_.hosts.begin(), options_.hosts.end());
  // A self-signed authority certificate that also names the stub's hosts and the lobby host: the
  // trust anchor and the certificate of both servers in one.
  std::vector<std::string> names = stub_hosts;
  names.emplace_back(services::kLobbyHost);
  // The account service is started on the bare address, so the certificate has to name that too.
  names.emplace_back(kPublicIP);
  testing::TestCert cert = testing::MakeCert(names);
  if (base::Error e = base::WriteFileAtomic(d + "/authority.pem", cert.cert_pem, 0644)) return e;
  if (base::Error e = base::WriteFileAtomic(d + "/stub-key.pem", cert.key_pem, 0600)) return e;
  std::string hosts = "127.0.0.1 localhost\n" + std::string(kPublicIP);
  for (const std::string& h : stub_hosts) hosts += " " + h;
  if (base::Error e = base::WriteFileAtomic(d + "/hosts", hosts + "\n", 0644)) return e;
  // Beside localhost, the client side gets the lobby host alone; the stub's names are left out of
  // its file.
  const std::string client_hosts = "127.0.0.1 localhost\n" + std::string(kLobbyIP) + " " +
                                   std::string(services::kLobbyHost) + "\n";
  if (base::Error e = base::WriteFileAtomic(d + "/client-hosts", client_hosts, 0644)) return e;

  // Runs a setup command to its end outside the lab's namespaces, which do not exist yet. A
  // nonzero exit becomes an error that carries the end of the command's log.
  auto run = [&](const std::vector<std::string>& argv, const std::string& name) -> base::Error {
    SpawnPlan plan{argv, BaseEnv({}), d, OutPath(name), "=stdout", ""};
    auto p = Spawn(0, kNoNamespaces, plan);
    if (!p.ok()) return p.error();
    auto code = p->Wait(kCommandLimit);
    if (!code.ok()) return code.error();
    if (*code != 0) return base::Errorf("%v exited with %d: %v", name, *code, Tail(name));
    return {};
  };
  const std::string ip(kPublicIP);
  const std::string coord_listen = ip + ":" + std::to_string(kCoordinatorPort);
  // The coordinator comes first, because init-server below is given its certificate fingerprint,
  // ticket key and relay secret file.
  if (base::Error e = run({pellmora_, "init-coordinator", "--public-ip", ip, "--listen",
                           coord_listen, "--dir", d + "/coordinator"},
                          "init-coordinator")) {
    return e;
  }
  auto fp = ReadTrimmed(d + "/coordinator/cert.sha256");
  if (!fp.ok()) return fp.error();
  coordinator_fingerprint_ = *fp;
  auto ticket_key = ReadTrimmed(d + "/coordinator/ticket.pub");
  if (!ticket_key.ok()) return ticket_key.error();
  if (base::Error e =
          run({pellmora_, "init-server", "--public-ip", ip + "=" + ip, "--listen", relay_address(),
               "--dir", d + "/relay", "--node-id", "lab-relay", "--ticket-public-key", *ticket_key,
               "--coordinator-url", "https://" + coord_listen, "--coordinator-fingerprint",
               coordinator_fingerprint_, "--relay-secret-file", d + "/coordinator/relay-secret"},
              "init-server")) {
    return e;
  }
  auto relay_out = base::ReadFileUpTo(OutPath("init-server"), 64 * 1024);
  if (!relay_out.ok()) return relay_out.error();
  const std::string label = "Certificate SHA256: ";
  auto at = relay_out->find(label);
  if (at == std::string::npos) return base::NewError("init-server printed no fingerprint");
  // A SHA-256 digest in hex has 64 characters, 4 bits in each of them.
  relay_fingerprint_ = relay_out->substr(at + label.size(), 64);
  return EditJson<relay::Config>(d + "/relay/server.json", [&](relay::Config& c) {
    relay_token_ = c.token;
    c.port_min = options_.port_min;
    c.port_max = options_.port_max;
    if (!options_.proxy_suffixes.empty()) c.proxy_suffixes = options_.proxy_suffixes;
    // A one-second heartbeat lets rooms and their ends reach the coordinator quickly.
    if (c.coordinator) c.coordinator->interval = 1;
  });
}

// The veth pair and the addresses and routes on both sides.
base::Error Lab::Link() {
  // Runs a script in the chosen namespaces of holder. With -e the shell stops at the first failing
  // command, so a half-done setup gives a nonzero exit instead of passing unnoticed.
  auto run = [&](pid_t holder, int set, const std::string& script,
                 const std::string& name) -> base::Error {
    SpawnPlan plan{{"/bin/sh", "-ec", script}, BaseEnv({}), "", OutPath(name), "=stdout", ""};
    auto p = Spawn(holder, set, plan);
    if (!p.ok()) return p.error();
    auto code = p->Wait(kCommandLimit);
    if (!code.ok()) return code.error();
    if (*code != 0) return base::Errorf("%v exited with %d: %v", name, *code, Tail(name));
    return {};
  };
  const std::string f = std::to_string(fleet_->holder()), c = std::to_string(client_->holder());
  // Made directly inside the two namespaces, so no name is ever taken outside.
  if (base::Error e =
          run(0, kNoNamespaces,
              "ip link add name fleet0 netns " + f + " type veth peer name client0 netns " + c,
              "link")) {
    // Wrapped in ErrNoNamespaces, so a caller can tell a machine that cannot make the link from a
    // failure further on.
    return base::Errorf("%w: %w", ErrNoNamespaces, e);
  }
  const std::string ip(kPublicIP), lobby(kLobbyIP), fl(kFleetLinkIP), cl(kClientLinkIP);
  // The public and lobby addresses sit on the fleet's loopback as /32s, so servers there can bind
  // them without another interface. lo starts down in a new network namespace and has to be
  // brought up.
  if (base::Error e =
          run(fleet_->holder(), kNetwork,
              "ip link set lo up; ip addr add " + ip + "/32 dev lo; ip addr add " + lobby +
                  "/32 dev lo; ip addr add " + fl + "/30 dev fleet0; ip link set fleet0 up",
              "link-fleet")) {
    return e;
  }
  // client0 needs its address and must be up before the routes, as the kernel refuses a gateway it
  // cannot reach yet. Routes are added for the two service addresses and no default, so other
  // destinations stay out of reach.
  return run(client_->holder(), kNetwork,
             "ip link set lo up; ip addr add " + cl +
                 "/30 dev client0; ip link set client0 up; ip route add " + ip + "/32 via " + fl +
                 "; ip route add " + lobby + "/32 via " + fl,
             "link-client");
}

// The stub, the account service and the lobby file server, served by this process inside the
// fleet's network.
base::Error Lab::StartServices() {
  auto cert = base::ReadFileUpTo(dir_ + "/authority.pem", 64 * 1024);
  auto key = base::ReadFileUpTo(dir_ + "/stub-key.pem", 64 * 1024);
  if (!cert.ok()) return cert.error();
  if (!key.ok()) return key.error();
  auto pair = https::ParseKeyPair(*cert, *key);
  if (!pair.ok()) return pair.error();
  base::Error err;
  // Listening sockets stay in the network they were created in, so the servers remain on the fleet
  // side after InNetwork returns. Errors leave the lambda through err.
  base::Error in = fleet_->InNetwork([&] {
    https::Router router;
    router.Handle("GET", "/", 0, [this](https::ServerRequest& r, https::ResponseWriter& w) {
      std::string answer;
      {
        // SetStubAnswer can change the text while a request is served; the copy lets the lock go
        // before the response is written.
        std::lock_guard<std::mutex> lock(stub_mu_);
        answer = stub_answer_;
      }
      w.headers().Set("Content-Type", "text/plain");
      // With no answer set, the caller gets its own address back, as a what-is-my-IP service would
      // reply.
      w.Write(answer.empty() ? https::HostOf(r.remote_addr()) : answer);
    });
    https::ServerOptions opts;
    opts.listen = std::string(kPublicIP) + ":443";
    opts.tls = *pair;
    auto server = https::Server::Listen(std::move(opts), std::move(router));
    if (!server.ok()) {
      err = server.error();
      return;
    }
    stub_ = std::move(*server);
    // Port 0 lets the kernel pick a free one, which BaseURL() gives afterwards.
    auto account = testing::FakeAccount::Start(*cert, *key, std::string(kPublicIP) + ":0");
    if (!account.ok()) {
      err = account.error();
      return;
    }
    account_ = std::move(*account);
    // Port 443 is also the stub's, which works because the two listen on different addresses.
    auto lobby = testing::FakeLobby::Start(
        {"/" + std::string(lobby::kDiscoveryFile), "/" + lobby::ListingFile(kLobbyRegion)},
        {std::string(kLobbyIP) + ":443", *pair});
    if (!lobby.ok()) {
      err = lobby.error();
      return;
    }
    lobby_ = std::move(*lobby);
  });
  if (in) return in;
  if (err) return err;
  lobby_->Set("/" + std::string(lobby::kDiscoveryFile),
              {200, R"({"LobbyRegions":[{"Region":")" + std::string(kLobbyRegion) + R"("}]})", {}});
  ListRooms({});
  // Edited here and not in Provision, because the account service's port is known only now; the
  // coordinator must be started after this.
  return EditJson<coord::Config>(dir_ + "/coordinator/coordinator.json", [&](coord::Config& c) {
    c.identity.base_url = account_->BaseURL();
    c.dev_users[std::string(kDevToken)] = coord::User{std::string(kDevPublicId), "Lab Player"};
    // Runs follow each other faster than the relay's heartbeat reports their ends.
    c.max_sessions_per_user = 16;
    c.admin_token = std::string(kAdminToken);
  });
}

// Ready once kPublicIP and its port show up among the fleet's bound TCP sockets. The exit check
// comes first, so a crash is reported with its log and not as a timeout.
base::Error Lab::StartCoordinator() {
  auto p =
      SpawnFleet({pellmora_, "coordinator", "--config", dir_ + "/coordinator/coordinator.json"},
                 "coordinator");
  if (!p.ok()) return p.error();
  coordinator_ = std::move(*p);
  return WaitFor(kStartLimit, "coordinator listens", [&]() -> base::Result<bool> {
    if (coordinator_.Exited()) return base::Errorf("coordinator exited: %v", Tail("coordinator"));
    auto bound = fleet_->Bound("tcp");
    if (!bound.ok()) return bound.error();
    for (auto& [ip, port] : *bound) {
      if (ip == kPublicIP && port == kCoordinatorPort) return true;
    }
    return false;
  });
}

base::Error Lab::StartRelay() {
  // A separate log for each start, relay-1 and then relay-2 after a restart, keeps the previous
  // run's "relay listening" line from counting for the new one.
  const std::string name = "relay-" + std::to_string(++relay_starts_);
  auto p = SpawnFleet({pellmora_, "server", "--config", dir_ + "/relay/server.json"}, name);
  if (!p.ok()) return p.error();
  relay_ = std::move(*p);
  // Listening, and known to the coordinator: it logs a node's registration only the first time,
  // so a restarted relay (still listed online) counts once it listens again.
  return WaitFor(kStartLimit, "relay registered", [&]() -> base::Result<bool> {
    if (relay_.Exited()) return base::Errorf("relay exited: %v", Tail(name));
    auto own = base::ReadFileUpTo(OutPath(name), 16 << 20);
    if (!own.ok()) return own.error();
    if (own->find("\"relay listening\"") == std::string::npos) return false;
    auto log = base::ReadFileUpTo(OutPath("coordinator"), 16 << 20);
    if (!log.ok()) return log.error();
    return log->find("\"relay registered\"") != std::string::npos;
  });
}

// Asks for an orderly end and demands exit code 0 within kStopLimit, so a relay that fails while
// stopping is reported. StartRelay can follow.
base::Error Lab::StopRelay() {
  relay_.Signal(SIGTERM);
  auto code = relay_.Wait(kStopLimit);
  if (!code.ok()) return code.error();
  if (*code != 0) return base::Errorf("relay exited with %d", *code);
  return {};
}

base::Error Lab::WaitRelayIdle(std::chrono::milliseconds timeout) {
  const std::string url = "https://" + coordinator_address() + "/v1/status";
  return WaitFor(timeout, "relay idle at the coordinator", [&]() -> base::Result<bool> {
    // The coordinator's status as any operator reads it; the lab's own HTTPS client would bind
    // its process-wide threads to one side.
    std::remove(OutPath("status").c_str());
    auto p = SpawnFleet({"curl", "-sSk", "--max-time", "5", url}, "status");
    if (!p.ok()) return p.error();
    auto code = p->Wait(10s);
    if (!code.ok()) return code.error();
    auto text = base::ReadFileUpTo(OutPath("status"), 1 << 20);
    if (!text.ok()) return text.error();
    fleetdemo::StatusAnswer status;
    if (base::Error e = base::DecodeJson(*text, &status)) return e;
    // Idle means listed, online and without sessions. lab-relay is the node id given to
    // init-server; while it is missing from the list the wait goes on.
    for (const auto& n : status.nodes) {
      if (n.node == "lab-relay") return n.online && n.sessions == 0;
    }
    return false;
  });
}

// Lists the rooms, then posts a close request for those that which accepts, or for the whole list
// when which is empty. The result holds the ids asked to close, not a proof that they have ended.
// A failed request returns its error although earlier rooms were already asked.
base::Result<std::vector<std::string>> Lab::CloseRoomsAsAdmin(
    const std::function<bool(const fleet::Room&)>& which) {
  const std::string base = "https://" + coordinator_address() + "/v1/admin/";
  const std::string auth = "Authorization: Bearer " + std::string(kAdminToken);
  // curl on the fleet side, for the reason given in WaitRelayIdle.
  auto curl = [&](std::vector<std::string> args) -> base::Result<std::string> {
    std::remove(OutPath("admin").c_str());
    // -f turns an HTTP error status into a nonzero exit, which is checked below once the output is
    // read for the message.
    std::vector<std::string> argv = {"curl", "-sSkf", "--max-time", "5", "-H", auth};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = SpawnFleet(argv, "admin");
    if (!p.ok()) return p.error();
    auto code = p->Wait(10s);
    if (!code.ok()) return code.error();
    auto text = base::ReadFileUpTo(OutPath("admin"), 1 << 20);
    if (!text.ok()) return text.error();
    if (*code != 0) return base::Errorf("curl exited with %d: %v", *code, *text);
    return *text;
  };
  auto rooms = curl({base + "rooms"});
  if (!rooms.ok()) return rooms.error();
  coord::AdminAnswer answer;
  if (base::Error e = base::DecodeJson(*rooms, &answer)) return e;
  std::vector<std::string> asked;
  for (const auto& n : answer.nodes) {
    for (const auto& room : n.rooms) {
      if (which && !which(room)) continue;
      const std::string body = "{\"node\":\"" + n.node + "\",\"room\":\"" + room.id + "\"}";
      auto r = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", body,
                     base + "rooms/close"});
      if (!r.ok()) return r.error();
      asked.push_back(room.id);
    }
  }
  return asked;
}

// Starts a program on the client side and returns while it runs. Entries of extra win over
// client_env_; output and errors go to separate files, which RunClient reads back.
base::Result<Process> Lab::SpawnClient(const std::vector<std::string>& argv,
                                       const std::string& name,
                                       const std::vector<std::string>& extra) {
  SpawnPlan plan{argv, Override(client_env_, extra), dir_, OutPath(name), ErrPath(name), ""};
  return Spawn(client_->holder(), kAll, plan);
}

// A nonzero exit is not an error here but lands in Outcome::code; errors mean that starting or
// waiting failed. A log that cannot be read leaves its text empty.
base::Result<Outcome> Lab::RunClient(const std::vector<std::string>& argv, const std::string& name,
                                     std::chrono::milliseconds timeout,
                                     const std::vector<std::string>& extra) {
  auto p = SpawnClient(argv, name, extra);
  if (!p.ok()) return p.error();
  auto code = p->Wait(timeout);
  if (!code.ok()) return code.error();
  Outcome o;
  o.code = *code;
  auto out = base::ReadFileUpTo(OutPath(name), 16 << 20);
  auto err = base::ReadFileUpTo(ErrPath(name), 16 << 20);
  if (out.ok()) o.out = *out;
  if (err.ok()) o.err = *err;
  return o;
}

base::Result<Process> Lab::SpawnFleet(const std::vector<std::string>& argv,
                                      const std::string& name) {
  SpawnPlan plan{argv, fleet_env_, dir_, OutPath(name), "=stdout", ""};
  return Spawn(fleet_->holder(), kAll, plan);
}

// Fills in the relay's address, token and fingerprint if settings.relay is set, and the account
// section if a token is given. Needs a started lab, because the values come from Provision and the
// running account service.
base::Result<std::string> Lab::WriteClientConfig(const ClientSettings& settings,
                                                 const std::string& name) {
  ClientFile file;
  file.network.shards = {"Master", "Caves"};
  file.network.start_paused = settings.start_paused;
  if (settings.relay) {
    file.network.address =
        settings.relay_address.empty() ? relay_address() : settings.relay_address;
    file.network.token = relay_token_;
    file.network.fingerprint = relay_fingerprint_;
  }
  if (!settings.account_token.empty()) {
    account::Config a;
    a.token = settings.account_token;
    a.public_id = std::string(kDevPublicId);
    a.display_name = "Lab Player";
    a.base_url = account_->BaseURL();
    a.coordinator = coordinator_address();
    a.coordinator_fingerprint = coordinator_fingerprint_;
    file.account = a;
  }
  const std::string path = dir_ + "/" + name;
  if (base::Error e = base::WriteFileAtomic(path, base::EncodeJsonIndent(file), 0600)) return e;
  return path;
}

// Replaces the whole listing. Records are joined as they are, so each must be a complete JSON
// value: records a and b give {"GET":[a,b]}, none gives {"GET":[]}.
void Lab::ListRooms(const std::vector<std::string>& records) {
  std::string listing = R"({"GET":[)";
  for (size_t i = 0; i < records.size(); ++i) listing += (i ? "," : "") + records[i];
  lobby_->Set("/" + lobby::ListingFile(kLobbyRegion), {200, testing::Gzip(listing + "]}"), {}});
}

// An empty text brings back the reply with the caller's address.
void Lab::SetStubAnswer(std::string text) {
  std::lock_guard<std::mutex> lock(stub_mu_);
  stub_answer_ = std::move(text);
}

base::Result<bool> Lab::UdpBound(const Namespaces& side, uint16_t port) {
  auto bound = side.Bound("udp");
  if (!bound.ok()) return bound.error();
  for (auto& [ip, p] : *bound) {
    if (p == port) return true;
  }
  return false;
}

std::string Lab::relay_address() const {
  return std::string(kPublicIP) + ":" + std::to_string(kRelayPort);
}

std::string Lab::coordinator_address() const {
  return std::string(kPublicIP) + ":" + std::to_string(kCoordinatorPort);
}

std::vector<uint16_t> Lab::room_ports() const {
  std::vector<uint16_t> ports;
  // The counter is wider than a port: a uint16_t would wrap from 65535 to 0 and loop on when
  // port_max is 65535. Ports 11000 to 11002 give three entries, and a minimum above the maximum
  // gives none.
  for (uint32_t p = options_.port_min; p <= options_.port_max; ++p) {
    ports.push_back(static_cast<uint16_t>(p));
  }
  return ports;
}

std::string Lab::Tail(const std::string& name) const {
  auto text = base::ReadFileUpTo(OutPath(name), 1 << 20);
  if (!text.ok()) return "";
  std::string t = Trim(*text);
  // Keeps the last 800 bytes, since a failing program tends to print its reason at the end: of
  // 1000 bytes the first 200 go.
  if (t.size() > 800) t = "…" + t.substr(t.size() - 800);
  return t;
}

}  // namespace pellmora::netlab
