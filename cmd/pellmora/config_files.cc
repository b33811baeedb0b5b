/*
 * Picks the client configuration file by testing an ordered list of candidate paths, and hands
 * exclusive file creation on to the base library. The outcome of the search is only a path, so the
 * caller still has to open it.
 */
#include "cmd/pellmora/config_files.h"

#include <sys/stat.h>

#include <vector>

#include "internal/base/paths.h"
#include "internal/client/app/config.h"

namespace pellmora::cmd {

namespace {

constexpr char kLocalConfig[] = "client.local.json";

// Follows symbolic links, and a directory counts too; a stat that fails for whatever reason reads
// as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

base::Error WriteNew(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileExclusive(path, data, mode);
}

std::string ClientConfigPath() { return app::DefaultConfigPath(); }

std::string DefaultClientConfigFrom(const std::string& config_path, const std::string& exe_path) {
  std::vector<std::string> candidates;
  if (config_path != kLocalConfig) candidates.push_back(config_path);
  candidates.push_back(kLocalConfig);
  if (!exe_path.empty()) {
    std::string dir = Parent(exe_path);
    // With "/opt/app/bin/pellmora" the rounds try /opt/app/bin, /opt/app and /opt; at the root,
    // Parent keeps returning "/".
    for (int up = 0; up < 3; ++up) {
      candidates.push_back(Join(dir, kLocalConfig));
      dir = Parent(dir);
    }
  }
  for (const std::string& c : candidates) {
    if (Exists(c)) return c;
  }
  return config_path;
}

std::string DefaultClientConfig() {
  auto exe = base::ExecutablePath();
  return DefaultClientConfigFrom(ClientConfigPath(), exe.ok() ? *exe : std::string());
}

}  // namespace pellmora::cmd
