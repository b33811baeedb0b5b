// The diagnostics of the doctor and probe commands: the path from the account to a relay, out of
// the relay to the internet, and (probe) UDP echoes through the relay's public room ports, ending
// in one JSON report.
#ifndef PELLMORA_CMD_PELLMORA_DIAGNOSE_H_
#define PELLMORA_CMD_PELLMORA_DIAGNOSE_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/client/app/config.h"
#include "internal/client/tunnel/tunnel.h"

namespace pellmora::cmd {

// Limits of one run.
inline constexpr std::chrono::seconds kDiagnoseLimit{60};
inline constexpr std::chrono::seconds kSessionRequestLimit{20};
inline constexpr std::chrono::seconds kExitTestLimit{15};
inline constexpr int64_t kExitBodyLimit = 100;
// Echo payload sizes in bytes, in the order they are tried, and the tries per size.
inline constexpr int kEchoSizes[] = {32, 1024, 1200, 1400};
inline constexpr int kEchoTries = 5;
inline constexpr std::chrono::seconds kEchoTryLimit{3};

// The player's text for a refused app token.
inline constexpr std::string_view kLoginExpiredText = "登录已失效，请重新运行 pellmora login";

// The report; optional members are left out of the JSON when empty.
struct Report {
  std::optional<std::string> account, node, assigned_ip;
  std::string relay;
  std::string public_ip;
  std::vector<uint16_t> ports;
  std::map<std::string, int> udp_public_roundtrips;  // probe only: successes by port text
  bool probed = false;                               // probe members present
  bool pause_resume_acknowledged = false;
};

// The report as one JSON object: members ordered by key, two-space indent, final newline.
std::string ReportJSON(const Report& report);

// The tunnel settings to dial and the account members of the report.
struct AccountNetwork {
  tunnel::Config network;
  std::optional<std::string> account, node, assigned_ip;
};

// Without an account token: the configured network settings. With one: asks the coordinator for a
// session (20 s limit) and returns the settings for the assigned relay with its ticket, the
// configured token and preferred ports cleared. A refused token fails with kLoginExpiredText;
// other failures of the account client come back unchanged. Blocks.
base::Result<AccountNetwork> ResolveAccountNetwork(const base::Context& ctx,
                                                   const app::Config& cfg);

// The HTTPS address fetched through the relay; its answer is the caller's IPv4 address.
std::string WhatIsMyIPURL();

// Runs the diagnostics under one 60 s limit and writes the report to out once every check passed.
// Returns the first failure (nothing is written then); everything opened is closed on every way
// out. Blocks the calling thread, which must not be an I/O thread.
base::Error Diagnose(const base::Context& ctx, bool probe, const app::Config& cfg,
                     std::ostream& out);

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_DIAGNOSE_H_
