// Settings checks, the certificate pin, refusals and the checks of the relay's Welcome.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "internal/base/hostport.h"
#include "internal/client/tunnel/netaddr.h"
#include "internal/client/tunnel/session_impl.h"
#include "internal/shared/fleet/pin.h"

namespace pellmora::tunnel {

const base::Error ErrRelayLost = base::NewError("network to the relay was lost");
const base::Error ErrRelayClosed = base::NewError("relay closed the session");
// Wraps ErrRelayClosed, so Is matches the general error as well and a caller that wants this case
// must test for it first. ErrRelayClosed has to stay defined above, since objects in one source
// file are initialized in order of definition.
const base::Error ErrPausedTooLong = base::Errorf("%w: paused too long", ErrRelayClosed);
const base::Error ErrClosedByAdministrator =
    base::Errorf("%w: closed by administrator", ErrRelayClosed);

namespace {

struct RefusalText {
  const char* code;
  const char* text;
};
constexpr RefusalText kRefusals[] = {
    {"auth", "中转节点拒绝了本次授权（凭据无效或已过期），请重试或重新登录"},
    {"capacity", "中转节点已满，暂时无法分配房间"},
    {"account_limit", "该账号的上一个房间仍在运行或正在释放（每个账号同时只能开 1 个房间）"},
    {"ports_exhausted", "中转节点的公网端口已用完，请稍后再试"},
    {"bad_request", "中转节点拒绝了客户端请求，请更新 Pellmora"},
};

// Holds for empty text too. The unsigned char parameter matters because isspace is undefined for
// negative values other than EOF.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// A code outside the table keeps the general message and is not copied to code_, so text made up
// by the relay goes no further.
RejectError::RejectError(std::string_view welcome_code)
    : message_("relay rejected authentication or port allocation") {
  for (const auto& r : kRefusals) {
    if (welcome_code == r.code) {
      code_ = r.code;
      message_ = r.text;
      return;
    }
  }
}

bool RejectError::Retryable() const { return code_ == "capacity" || code_ == "account_limit"; }

namespace internal {

// Returns at the first failure, so the order of the checks decides which message is shown. The
// fingerprint is not looked at here; ParsePin covers it.
base::Error ValidateConfig(const Config& cfg) {
  auto hp = base::SplitHostPort(cfg.address);
  if (!hp.ok() || Blank(hp->host)) return base::NewError("network.address must be a host:port");
  if (!base::ParsePort(hp->port)) return base::NewError("network.address contains an invalid port");
  // Either a token or a ticket is enough, but both size limits hold regardless: a good token with
  // a 2049-byte ticket is still refused.
  if ((Blank(cfg.token) && cfg.ticket.empty()) || cfg.token.size() > 4096 ||
      cfg.ticket.size() > 2048) {
    return base::NewError("network.token must contain 1 to 4096 bytes");
  }
  if (cfg.shards.empty() || cfg.shards.size() > 8) {
    return base::NewError("network.shards must contain 1 to 8 shard names");
  }
  for (size_t i = 0; i < cfg.shards.size(); i++) {
    const std::string& s = cfg.shards[i];
    // Searches only the names before index i; getting begin() + i back means that the name is new.
    bool repeated =
        std::find(cfg.shards.begin(), cfg.shards.begin() + i, s) != cfg.shards.begin() + i;
    if (Blank(s) || s.size() > 64 || repeated) {
      return base::NewError("network.shards contains an empty, duplicate, or oversized name");
    }
  }
  if (!cfg.proxy_listen.empty()) {
    auto p = base::SplitHostPort(cfg.proxy_listen);
    std::optional<IPAddr> ip;
    if (p.ok()) ip = ParseIP(p->host);
    // The order of the parts matters: a failed split or an unparsed address ends the condition
    // before p or ip is dereferenced.
    if (!p.ok() || !base::ParsePort(p->port) || !ip || !ip->Is4() || !ip->IsLoopback()) {
      return base::NewError("proxy listen address must be a loopback IPv4 host:port");
    }
  }
  // Hints may be fewer than the shards, whereas preferred_ports below is either empty or complete.
  if (cfg.port_hint.size() > cfg.shards.size()) {
    return base::NewError("port hint must not exceed one port per shard");
  }
  if (!cfg.preferred_ports.empty()) {
    if (cfg.preferred_ports.size() != cfg.shards.size()) {
      return base::NewError("network.preferred_ports must have one port per shard");
    }
    std::set<uint16_t> seen;
    for (uint16_t p : cfg.preferred_ports) {
      // insert reports false in second when the port was seen before. Port 1024 is the lowest one
      // accepted.
      if (p < 1024 || !seen.insert(p).second) {
        return base::NewError("network.preferred_ports contains a privileged or duplicate port");
      }
    }
  }
  return {};
}

base::Result<std::array<uint8_t, 32>> ParsePin(std::string_view fingerprint) {
  // The shared parser follows the same rules (white space, "sha256:" in any case, colons); only
  // the message is the tunnel's own.
  auto fp = fleet::ParseFingerprint(fingerprint);
  if (!fp.ok()) {
    return base::NewError(
        "network.fingerprint must be the relay certificate SHA256 (64 hex digits)");
  }
  return *fp;
}

// Translates the shared pin errors into the tunnel's messages. Whatever is neither a missing
// certificate nor a mismatch ends in the last message, so a new kind of error from CheckPin would
// be reported as a validity problem.
base::Error CheckRelayCertificate(const std::array<uint8_t, 32>& pin,
                                  std::span<const uint8_t> leaf_der) {
  base::Error e = fleet::CheckPin(pin, leaf_der, std::chrono::system_clock::now());
  if (!e) return {};
  if (base::Is(e, fleet::ErrNoCertificate)) {
    return base::NewError("relay did not present a certificate");
  }
  if (base::Is(e, fleet::ErrFingerprintMismatch)) {
    return base::NewError("relay certificate fingerprint mismatch");
  }
  return base::NewError("relay certificate is not currently valid");
}

base::Error ValidateWelcome(size_t shards, const wire::Welcome& w) {
  auto ip = ParseIP(w.public_ip);
  if (!ip || !ip->Is4()) return base::NewError("relay returned an invalid IPv4 address");
  const std::vector<uint16_t> none;
  // A missing list is read as an empty one, so it fails the count check below whenever shards is
  // above 0.
  const std::vector<uint16_t>& ports = w.ports ? *w.ports : none;
  if (ports.size() != shards) return base::NewError("relay returned the wrong number of ports");
  std::set<uint16_t> seen;
  for (uint16_t p : ports) {
    if (p < 1024 || !seen.insert(p).second) {
      return base::NewError("relay returned a privileged or duplicate game port");
    }
  }
  return {};
}

// Keeps the tail in its old order: of 100 ports, those from index 36 on.
std::vector<uint16_t> LastAvoidPorts(const std::vector<uint16_t>& ports) {
  constexpr size_t kMax = 64;
  if (ports.size() <= kMax) return ports;
  return std::vector<uint16_t>(ports.end() - kMax, ports.end());
}

}  // namespace internal
}  // namespace pellmora::tunnel
