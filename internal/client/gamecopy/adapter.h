// The host connector: a generated client-only mod that makes the host join its own world on the
// allocated Master port, the private modsettings.lua that force-enables it, and their check inside
// a built copy.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_ADAPTER_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_ADAPTER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/client/gamecopy/install.h"

namespace pellmora::gamecopy {

// The mod folder name reserved for the connector.
inline constexpr std::string_view kAdapterName = "pellmora_host_connector";

// The generated files by path relative to the game root (and the copy's root), and the hash of the
// installed modsettings.lua as read (the empty input's hash when it is missing).
struct GeneratedAdapter {
  std::map<std::string, std::string> files;
  std::string modsettings_hash;
};

// The connector's description file (308 bytes).
std::string_view ModInfo();
// The hook for the Master port.
std::string ModMain(uint16_t master_port);

// Turns the installed modsettings.lua into the private one that force-enables the connector.
base::Result<std::string> PrivateModSettings(std::string_view installed);

// Generates the three files for the Master port and the discovered installation. Reads only.
base::Result<GeneratedAdapter> AdapterFiles(uint16_t master_port, const Installation& inst);

// Hashes of the generated files under the same keys.
std::map<std::string, std::string> AdapterHashes(const std::map<std::string, std::string>& files);

// Writes the generated files into the staging folder, each created exclusively with mode 0600.
base::Error InstallAdapter(const std::string& staging,
                           const std::map<std::string, std::string>& files);

// Checks the connector files inside a copy against the expected hashes and those decoded from its
// manifest. Returns the first mismatch or the context's error.
base::Error VerifyAdapter(const base::Context& ctx, const std::string& copy,
                          const std::map<std::string, std::string>& expected,
                          const std::map<std::string, std::string>& decoded);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_ADAPTER_H_
