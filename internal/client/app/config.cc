#include "internal/client/app/config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "internal/base/files.h"
#include "internal/base/hostport.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/client/lobby/text.h"

namespace pellmora::app {

namespace {

constexpr char kLocalConfig[] = "client.local.json";
constexpr uint16_t kLegacyMaster = 10999;
constexpr uint16_t kLegacyCaves = 10998;

// The stored sections, in file order. Strict decoding of this record refuses undeclared keys at
// every depth because each section declares only its stored keys.
struct FileRecord {
  tunnel::Config network;
  launcher::Config game;
  account::Config account;

  static auto JsonFields() {
    using base::JsonField;
    return std::make_tuple(JsonField("network", &FileRecord::network),
                           JsonField("game", &FileRecord::game),
                           JsonField("account", &FileRecord::account));
  }
};

bool AccountEmpty(const account::Config& a) {
  return a.token.empty() && a.public_id.empty() && a.display_name.empty() && a.base_url.empty() &&
         a.coordinator.empty() && a.coordinator_fingerprint.empty() && a.last_node.empty() &&
         a.last_public_ip.empty() && a.last_ports.empty();
}

bool UsablePortPair(const std::vector<uint16_t>& ports) {
  return ports.size() == 2 && ports[0] != ports[1] && ports[0] >= kMinRoomPort &&
         ports[1] >= kMinRoomPort;
}

// The lexically cleaned absolute form of path, relative to the working folder.
base::Result<std::string> AbsolutePath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::PathErrorOf("getwd", path, ec.value());
    p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether two absolute paths name the same file as the file system compares names: letter case
// is ignored where the platform's usual file system ignores it.
bool SamePath(const std::string& a, const std::string& b) {
#if defined(__APPLE__) || defined(_WIN32)
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
#else
  return a == b;
#endif
}

// "YYYYMMDD-hhmmss" of the local time now.
std::string BackupStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Renames from to to unless something exists at to.
int RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // Without an exclusive rename: link never replaces, then drop the old name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

Config Fresh(const std::string& abs_path) {
  Config cfg;
  cfg.network.shards = {"Master", "Caves"};
  cfg.path = abs_path;
  return cfg;
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string DefaultConfigPath() {
  auto dir = base::UserConfigDir();
  if (!dir.ok()) return kLocalConfig;
  return *dir + "/Pellmora/client.json";
}

base::Result<Config> LoadConfig(const std::string& path) {
  // One byte past the limit tells an over-long file from one of exactly the limit.
  auto bytes = base::ReadFileUpTo(path, kMaxConfigBytes + 1);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > kMaxConfigBytes) return base::NewError("client config exceeds 64 KiB");

  FileRecord rec;
  if (base::Error err = base::DecodeJson(
          *bytes, &rec, base::JsonDecodeOptions{.strict = true, .first_value_only = true})) {
    return base::Errorf("client config: %w", err);
  }
  // The first value decoded; the whole text parses only when white space alone follows it.
  if (!base::ParseJson(*bytes).ok()) return base::NewError("client config contains trailing data");

  Config cfg;
  cfg.network = std::move(rec.network);
  cfg.game = std::move(rec.game);
  cfg.account = std::move(rec.account);
  if (!cfg.network.preferred_ports.empty() && !UsablePortPair(cfg.network.preferred_ports)) {
    cfg.network.preferred_ports.clear();
  }
  if (base::Error err = Normalize(&cfg)) return err;
  auto abs = AbsolutePath(path);
  if (!abs.ok()) return abs.error();
  cfg.path = *abs;
  return cfg;
}

base::Result<Config> LoadOrCreateConfig(const std::string& path) {
  auto loaded = LoadConfig(path);
  if (loaded.ok()) return loaded;
  const base::Error& err = loaded.error();
  auto abs = AbsolutePath(path);
  if (base::IsNotExist(err)) {
    if (!abs.ok()) return abs.error();
    return Fresh(*abs);
  }
  if (base::As<base::PathError>(err) != nullptr) return err;
  auto default_abs = AbsolutePath(DefaultConfigPath());
  if (!abs.ok() || !default_abs.ok() || !SamePath(*abs, *default_abs)) return err;

  // A link (into a dot-file repository, say) stays where it is: the file it leads to is moved
  // aside beside itself, so the rename never crosses into the link's file system, and the next
  // save writes the fresh file through the link.
  std::error_code ec;
  const std::string damaged = std::filesystem::canonical(*abs, ec).string();
  if (ec) return err;
  const bool linked = std::filesystem::is_symlink(*abs, ec);
  if (ec) return err;
  const std::string backup = (linked ? damaged : *abs) + ".bad-" + BackupStamp();
  if (RenameNoReplace(damaged, backup) != 0) return err;
  Config cfg = Fresh(*abs);
  cfg.recovered = backup;
  return cfg;
}

base::Error Normalize(Config* cfg) {
  std::vector<std::string>& shards = cfg->network.shards;
  if (shards.empty()) shards = {"Master", "Caves"};
  if (shards.size() != 2 || shards[0] != "Master" || shards[1] != "Caves") {
    return base::NewError("内置开房需要 Master、Caves 两个分片，顺序不可变");
  }
  std::vector<uint16_t>& ports = cfg->network.preferred_ports;
  if (ports.size() == 2 && ports[0] == kLegacyMaster && ports[1] == kLegacyCaves) ports.clear();
  if (ports.empty() || UsablePortPair(ports)) return {};
  return base::Errorf("自定义端口必须为两个不同的 %d–%d 端口；留空启用智能分配", kMinRoomPort,
                      kMaxRoomPort);
}

base::Error ValidateSettings(const Config& cfg) {
  Config copy = cfg;
  if (base::Error err = Normalize(&copy)) return err;

  const tunnel::Config& net = copy.network;
  auto hp = base::SplitHostPort(net.address);
  if (!hp.ok() || !base::ParsePort(hp->port) || lobby::TrimSpace(hp->host).empty() ||
      hp->host.find_first_of("/\\\r\n\t ") != std::string::npos) {
    return base::NewError("中转地址格式应为主机名或 IP:端口");
  }
  if (lobby::TrimSpace(net.token).size() < 32 || net.token.size() > 4096) {
    return base::NewError("访问密钥应为 32–4096 个字符");
  }
  std::string fp;
  for (char c : net.fingerprint) {
    if (c != ':') fp += c;
  }
  if (fp.size() != 64 || !IsHex(fp)) {
    return base::NewError("证书指纹应为 SHA-256 的 64 位十六进制字符串");
  }
  return launcher::ValidateInstallation(copy.game);
}

std::string ConfigText(const Config& cfg) {
  boost::json::object obj;
  obj["network"] = base::ToJsonValue(cfg.network);
  obj["game"] = base::ToJsonValue(cfg.game);
  if (!AccountEmpty(cfg.account)) obj["account"] = base::ToJsonValue(cfg.account);
  return base::JsonTextIndent(obj);
}

base::Error SaveConfig(const Config& cfg) {
  const std::string path = cfg.path.empty() ? DefaultConfigPath() : cfg.path;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  }
  return base::WriteFileAtomic(path, ConfigText(cfg), 0600,
                               {.sync = true, .temp_prefix = ".client-"});
}

}  // namespace pellmora::app
