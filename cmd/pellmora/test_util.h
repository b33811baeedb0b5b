// Helpers of the tests that run the built executable.
#ifndef PELLMORA_CMD_PELLMORA_TEST_UTIL_H_
#define PELLMORA_CMD_PELLMORA_TEST_UTIL_H_

#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/paths.h"

namespace pellmora::cmd::testutil {

// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pellmora executable, built beside the test program.
inline std::string Executable() {
  auto self = base::ExecutablePath();
  if (!self.ok()) return "pellmora";
  return self->substr(0, self->find_last_of('/') + 1) + "pellmora";
}

// How this machine gives a command namespaces of its own: directly as root, else inside a user
// namespace that maps the caller to root, so a user without root runs these tests too.
struct Unshare {
  std::vector<std::string> argv;  // unshare and its options, before "--"; empty when none works
  bool user = false;              // the namespaces belong to a user namespace of their own
  std::string why_not;            // what each way answered, when none works

  // nsenter and its options that join the network namespace of pid, a command started with argv
  // (its user namespace first, keeping the caller's ids).
  std::vector<std::string> EnterNetwork(pid_t pid) const {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
    if (!user) return {"/usr/bin/nsenter", "--net=" + ns + "net"};
    return {"/usr/bin/nsenter", "--user=" + ns + "user", "--preserve-credentials",
            "--net=" + ns + "net"};
  }
};

// The first way that runs the shell command probe inside namespaces of the given kinds
// ("--net", "--mount").
inline Unshare FindUnshare(const std::vector<std::string>& kinds, const std::string& probe) {
  Unshare found;
  for (bool user : {false, true}) {
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (user) argv.insert(argv.end(), {"--user", "--map-root-user"});
    argv.insert(argv.end(), kinds.begin(), kinds.end());
    std::string cmd;
    for (const std::string& a : argv) cmd += a + " ";
    std::string out;
    if (FILE* f = ::popen((cmd + "-- /bin/sh -c '" + probe + "' 2>&1").c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      if (::pclose(f) == 0) return {argv, user, ""};
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    found.why_not += (found.why_not.empty() ? "" : "; ") + cmd + "answered \"" + out + "\"";
  }
  return found;
}

}  // namespace pellmora::cmd::testutil

#endif  // PELLMORA_CMD_PELLMORA_TEST_UTIL_H_
