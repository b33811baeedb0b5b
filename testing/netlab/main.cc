// netlab: the network lab for shell scripts.
//
//   netlab up [--pellmora PATH] [--hosts a,b] [--port-min N] [--port-max N] [--keep] -- CMD...
//       Starts a lab, runs CMD (outside the namespaces) with the variables below, ends the lab
//       when CMD ends (or this program is killed) and exits like CMD.
//   netlab client [--] CMD...   runs CMD on the client side (inside a CMD of `up`)
//   netlab fleet [--] CMD...    runs CMD on the fleet side
//
// Variables for CMD: NETLAB (this program), NETLAB_DIR, NETLAB_CLIENT_PID, NETLAB_FLEET_PID,
// NETLAB_PUBLIC_IP, NETLAB_ROOM_PORTS (space-separated), NETLAB_CONFIG (client configuration with
// the coordinator's dev user), NETLAB_RELAY_CONFIG (client configuration naming the relay with
// its operator token), NETLAB_PELLMORA.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "testing/netlab/netlab.h"

using pellmora::netlab::Lab;
using pellmora::netlab::Namespaces;
using pellmora::netlab::SpawnPlan;

extern char** environ;

namespace {

// The command of `up`, told of a SIGTERM sent to this program.
volatile pid_t g_command = -1;

int Usage() {
  std::fprintf(stderr,
               "usage: netlab up [--pellmora PATH] [--hosts a,b] [--port-min N] [--port-max N] "
               "[--keep] -- CMD...\n"
               "       netlab client|fleet [--] CMD...\n");
  return 2;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = pellmora::base::ReadFileUpTo(path, 1 << 20);
  if (!text.ok()) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// `netlab client` and `netlab fleet`: the side's environment was written by `up`.
int Enter(const std::string& side, std::vector<std::string> argv) {
  const char* dir = std::getenv("NETLAB_DIR");
  const char* pid = std::getenv(side == "client" ? "NETLAB_CLIENT_PID" : "NETLAB_FLEET_PID");
  if (!dir || !pid) {
    std::fprintf(stderr, "netlab %s: run it inside `netlab up`\n", side.c_str());
    return 2;
  }
  if (!argv.empty() && argv[0] == "--") argv.erase(argv.begin());
  if (argv.empty()) return Usage();
  SpawnPlan plan;
  plan.argv = argv;
  plan.env = ReadLines(std::string(dir) + "/" + side + ".env");
  // Keep what the caller set for this command (a display, a log level) over the side's values.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("PELLMORA_", 0) == 0) {
      plan.env.push_back(entry);
    }
  }
  char cwd[4096];
  plan.dir = getcwd(cwd, sizeof cwd) ? cwd : dir;
  plan.stdin_path = "/dev/stdin";
  return pellmora::netlab::RunInside(static_cast<pid_t>(std::atol(pid)), pellmora::netlab::kAll,
                                     plan);
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

int Up(const std::vector<std::string>& args) {
  pellmora::netlab::Options options;
  bool keep = false;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
    if (a == "--pellmora") {
      options.pellmora = value();
    } else if (a == "--hosts") {
      std::istringstream in(value());
      for (std::string h; std::getline(in, h, ',');) {
        if (!h.empty()) options.hosts.push_back(h);
      }
    } else if (a == "--port-min") {
      options.port_min = static_cast<uint16_t>(std::atoi(value().c_str()));
    } else if (a == "--port-max") {
      options.port_max = static_cast<uint16_t>(std::atoi(value().c_str()));
    } else if (a == "--keep") {
      keep = true;
    } else {
      return Usage();
    }
  }
  if (i + 1 >= args.size()) return Usage();
  std::vector<std::string> command(args.begin() + static_cast<long>(i) + 1, args.end());

  auto started = Lab::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "netlab: %s\n", started.error().Message().c_str());
    return pellmora::base::Is(started.error(), pellmora::netlab::ErrNoNamespaces) ? 77 : 1;
  }
  Lab& lab = **started;
  if (keep) lab.Keep();
  auto config = lab.WriteClientConfig({.account_token = std::string(Lab::kDevToken)});
  auto relay_config = lab.WriteClientConfig({}, "client-relay.json");
  if (!config.ok() || !relay_config.ok()) {
    std::fprintf(stderr, "netlab: cannot write client configurations\n");
    return 1;
  }
  (void)pellmora::base::WriteFileAtomic(lab.dir() + "/client.env", Join(lab.client_env()), 0600);
  (void)pellmora::base::WriteFileAtomic(lab.dir() + "/fleet.env", Join(lab.fleet_env()), 0600);

  std::string ports;
  for (uint16_t p : lab.room_ports()) ports += (ports.empty() ? "" : " ") + std::to_string(p);
  auto self = pellmora::base::ExecutablePath();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("NETLAB=" + (self.ok() ? *self : std::string("netlab")));
  env.push_back("NETLAB_DIR=" + lab.dir());
  env.push_back("NETLAB_CLIENT_PID=" + std::to_string(lab.client().holder()));
  env.push_back("NETLAB_FLEET_PID=" + std::to_string(lab.fleet().holder()));
  env.push_back("NETLAB_PUBLIC_IP=" + std::string(pellmora::netlab::kPublicIP));
  env.push_back("NETLAB_ROOM_PORTS=" + ports);
  env.push_back("NETLAB_CONFIG=" + *config);
  env.push_back("NETLAB_RELAY_CONFIG=" + *relay_config);
  env.push_back("NETLAB_PELLMORA=" + lab.pellmora());

  // The command runs outside the namespaces; a signal to this program reaches it too.
  SpawnPlan plan{command, env, "", "", "", "/dev/stdin"};
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) plan.dir = cwd;
  auto p = pellmora::netlab::Spawn(0, pellmora::netlab::kNoNamespaces, plan);
  if (!p.ok()) {
    std::fprintf(stderr, "netlab: %s\n", p.error().Message().c_str());
    return 1;
  }
  // A terminal's interrupt reaches the command directly; it decides, and the lab ends after it.
  g_command = p->pid();
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, [](int sig) {
    if (g_command > 0) kill(g_command, sig);
  });
  int code = 1;
  for (;;) {
    auto r = p->Wait(std::chrono::hours(24 * 365));
    if (r.ok()) {
      code = *r;
      break;
    }
  }
  if (keep) std::fprintf(stderr, "netlab: lab folder kept at %s\n", lab.dir().c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "up") return Up(args);
  if (verb == "client" || verb == "fleet") return Enter(verb, args);
  return Usage();
}
