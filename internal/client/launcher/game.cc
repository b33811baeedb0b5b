// Game discovery, configuration checks, environment, launch and listening-port inspection.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/process.h"

namespace pellmora::launcher {

// Finds an installed game, decides whether it may be started, builds its environment and runs it
// inside an owned process tree. Launch is the main path: Check validates the configuration and
// looks for a running copy, SelectExecutable picks the file, GameEnvironment points it at the
// proxy, and StartManaged wraps the tree in a GameProcess. That object uses two threads, one
// waiting for the game to end and one stopping it when the context ends; they share a few flags
// under one mutex. Port inspection asks the tree for its PIDs and matches lsof output against the
// expected ports.
const base::Error ErrUnsupported = base::NewError("operation not supported");

// Returns a mutable reference to one static object, so a path changed through it applies to later
// tool runs. Only the initialisation is synchronised by the language; no lock covers later writes.
ToolPaths& Tools() {
#if defined(__APPLE__)
  static ToolPaths paths{"/bin/ps", "/usr/sbin/lsof", "/usr/bin/open"};
#else
  // Linux builds: a ps that lists full executable paths and an open that starts the stand-in
  // Steam are fixed at build time; lsof sits at its Debian path.
  static ToolPaths paths{PELLMORA_PS_PATH, "/usr/bin/lsof", PELLMORA_OPEN_PATH};
#endif
  return paths;
}

namespace {

// Used by Launch when the configuration names no ports. Their order is kept in the results,
// because ParseLSOFPorts answers in the order of the expected list.
constexpr uint16_t kDefaultPorts[] = {10999, 10998};
// Equals 5000000000 ns, the same as kMaxForceNs in guardian.cc, which refuses a larger force_ns.
// Raising it here alone would make the guardian reject the launch.
constexpr auto kForce = std::chrono::seconds(5);

// Relative to game_dir and tried in this order; the first one that is a regular file wins.
const char* const kCandidates[] = {
    "dontstarve_steam.app/Contents/MacOS/dontstarve_steam",
    "bin/dontstarve_steam.app/Contents/MacOS/dontstarve_steam",
    "Don't Starve Together.app/Contents/MacOS/dontstarve_steam",
    "bin/dontstarve_steam",
    "bin64/dontstarve_steam",
};
// Entries must be lower case, since SelectExecutable compares them with a lower-cased base name.
const char* const kAllowedNames[] = {"dontstarve_steam", "dontstarve_steam_x64",
                                     "dontstarve_steam.exe", "dontstarve_steam_x64.exe"};
// Entries must be lower case and carry no "=", since CheckArgs compares them with the lower-cased
// part of an argument before its first "=".
const char* const kForbiddenKeys[] = {"-lan",         "-port",          "-shard",
                                      "-bind_ip",     "-offline",       "-dedicated",
                                      "-master_port", "-external_port", "-monitor_parent_process"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to tolower is undefined behaviour, and UTF-8 bytes
  // above 127 are negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument's text, so it must not outlive that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lexical path cleaning: no ".", "..", doubled or trailing separators.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the previous part unless that is itself an unresolved "..". At the root there
      // is nothing to climb to, so it is dropped. "/a/../../b" becomes "/b", while "a/../../b"
      // becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Empty parts are skipped, and a later part with a leading slash is still placed below the earlier
// ones: "/a" and "/b" give "/a/b". When all parts are empty the result is an empty string, not
// ".".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

// Trailing slashes are ignored, so "/a/b/" gives "b". An empty path gives "." and a path of
// slashes alone gives "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Relative paths are resolved against the current working directory, and an empty path yields that
// directory itself. Symbolic links are not resolved.
base::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return base::PathErrorOf("getwd", ".", errno);
  return JoinPath({buf, path});
}

// stat follows symbolic links, so a link to a directory counts. Any stat failure, including a
// denied permission, reads as false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A decimal integer as Go's Atoi reads it: an optional sign, then digits only.
bool ParseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits are accepted, leading zeros included. The largest value, 999999999999999999,
  // fits in a long long, so the loop below cannot overflow. On failure *out is left untouched.
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

// ---- discovery and checks ----

std::vector<std::string> LibraryFolderPaths(std::string_view text) {
  // Scans for quoted "path" keys instead of parsing the nesting of the VDF text. A key whose value
  // is missing, unterminated or empty is skipped and the scan goes on.
  std::vector<std::string> paths;
  const std::string_view key = "\"path\"";
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    size_t i = at + key.size();
    // Moving past the key before any check guarantees progress, because each continue below
    // returns to a search that starts here.
    at = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f')) {
      ++i;
    }
    if (i >= text.size() || text[i] != '"') continue;
    size_t end = text.find('"', i + 1);
    if (end == std::string_view::npos || end == i + 1) continue;
    std::string_view value = text.substr(i + 1, end - i - 1);
    std::string unescaped;
    for (size_t k = 0; k < value.size(); ++k) {
      unescaped += value[k];
      // A doubled backslash in the file stands for a single one: after the first is copied, the
      // second is skipped. A lone backslash is kept as it is.
      if (value[k] == '\\' && k + 1 < value.size() && value[k + 1] == '\\') ++k;
    }
    paths.push_back(std::move(unescaped));
    at = end + 1;
  }
  return paths;
}

// Results follow the order of the roots, with the standard locations ahead of the libraries they
// list. An empty home yields no results.
std::vector<std::string> DiscoverIn(const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> roots = {JoinPath({home, "Library/Application Support/Steam"}),
                                    JoinPath({home, ".steam/steam"}),
                                    JoinPath({home, ".local/share/Steam"})};
  constexpr size_t kMaxVdf = 1 << 20;
  // Fixed before the loop because the loop appends to roots. Only the standard roots are searched
  // for a library list, and indexing stays valid when push_back reallocates the vector.
  const size_t standard = roots.size();
  for (size_t r = 0; r < standard; ++r) {
    // Asking for one byte more than the limit tells an oversized file from one of exactly 1048576
    // bytes; the oversized one is ignored, not parsed in part.
    base::Result<std::string> vdf =
        base::ReadFileUpTo(JoinPath({roots[r], "steamapps", "libraryfolders.vdf"}), kMaxVdf + 1);
    if (!vdf.ok() || vdf->size() > kMaxVdf) continue;
    for (std::string& path : LibraryFolderPaths(*vdf)) roots.push_back(std::move(path));
  }
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const std::string& root : roots) {
    std::string candidate = JoinPath({root, "steamapps", "common", "Don't Starve Together"});
    // A library list can name a standard root again, so each cleaned path is tested once.
    if (!seen.insert(candidate).second) continue;
    Config cfg;
    cfg.game_dir = candidate;
    // An Error converts to true when it holds a failure, so the negation means the installation
    // passed. cfg.executable is empty here, which makes the check try the built-in candidates.
    if (!ValidateInstallation(cfg)) found.push_back(candidate);
  }
  return found;
}

std::vector<std::string> Discover() {
  const char* home = std::getenv("HOME");
  return DiscoverIn(home != nullptr ? home : "");
}

// Returns a cleaned absolute path, which Launch needs in order to derive the working directory.
// With an explicit executable only that file is considered; otherwise the built-in candidates are
// tried in turn.
base::Result<std::string> SelectExecutable(const Config& cfg) {
  if (TrimSpace(cfg.game_dir).empty()) {
    return base::NewError("game_dir must point to the installed Don't Starve Together directory");
  }
  base::Result<std::string> dir = AbsPath(cfg.game_dir);
  if (!dir.ok()) return base::Errorf("game directory: %w", dir.error());
  if (!IsDir(*dir)) return base::NewError("game_dir is not an accessible directory");

  std::vector<std::string> candidates;
  bool explicit_exe = !cfg.executable.empty();
  if (explicit_exe) {
    // An absolute executable is taken as given and may lie outside game_dir; a relative one is
    // resolved below it.
    candidates.push_back(cfg.executable[0] == '/' ? cfg.executable
                                                  : JoinPath({*dir, cfg.executable}));
  } else {
    for (const char* c : kCandidates) candidates.push_back(JoinPath({*dir, c}));
  }
  for (const std::string& candidate : candidates) {
    std::string name = Lower(BaseName(candidate));
    bool allowed = std::any_of(std::begin(kAllowedNames), std::end(kAllowedNames),
                               [&](const char* n) { return name == n; });
    if (!allowed) {
      // A forbidden name is an error only when the user chose it, and it is reported before the
      // file's existence is looked at.
      if (explicit_exe) {
        return base::NewError(
            "executable must be the normal dontstarve_steam game, not a dedicated server");
      }
      continue;
    }
    if (IsRegular(candidate)) return AbsPath(candidate);
  }
  return base::NewError(
      "normal DST game executable not found; set game_dir or executable to the installed game (no "
      "dedicated-server download is required)");
}

base::Error CheckArgs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Cutting at the first "=" makes "-PORT=11000" compare as "-port". Without a "=", find returns
    // npos and the whole argument is the key.
    std::string key = Lower(std::string_view(arg).substr(0, arg.find('=')));
    for (const char* forbidden : kForbiddenKeys) {
      if (key == forbidden) {
        return base::Errorf("extra_args cannot override %s in built-in Host Game mode", key);
      }
    }
    // Program arguments are C strings, so anything after a NUL byte would be lost on the way to
    // the game.
    if (arg.find('\0') != std::string::npos) {
      return base::NewError("extra_args contains a NUL byte");
    }
  }
  return base::Error();
}

base::Error ValidateInstallation(const Config& cfg) {
  base::Result<std::string> exe = SelectExecutable(cfg);
  if (!exe.ok()) return exe.error();
  return CheckArgs(cfg.extra_args);
}

// Accepts a full path or a bare name. The prefix match also covers suffixed names such as
// dontstarve_steam_x64.
bool IsDSTProcess(std::string_view name) {
  std::string base = Lower(BaseName(name));
  return base.starts_with("dontstarve_steam") || base.starts_with("dontstarve_dedicated");
}

std::vector<ProcessInfo> ParsePS(std::string_view out) {
  std::vector<ProcessInfo> list;
  size_t start = 0;
  // With "<=" a last pass may see an empty line after the final newline; it has no fields and is
  // skipped. The loop ends because start then moves beyond the size.
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(start, nl - start);
    start = nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    long long pid = 0, ppid = 0;
    if (fields.size() < 3 || !ParseInt(fields[0], &pid) || !ParseInt(fields[1], &ppid)) continue;
    // The range is tested before the casts to int below, which would otherwise change an oversized
    // value into some other process's PID.
    if (pid <= 0 || pid > INT_MAX || ppid < INT_MIN || ppid > INT_MAX) continue;
    ProcessInfo info{static_cast<int>(pid), static_cast<int>(ppid), std::string(fields[2])};
    // Executable paths can contain spaces, as in "Don't Starve Together.app", so the remaining
    // fields are joined again. Runs of whitespace collapse to one space.
    for (size_t f = 3; f < fields.size(); ++f) {
      info.name += ' ';
      info.name += fields[f];
    }
    list.push_back(std::move(info));
  }
  return list;
}

base::Result<std::vector<ProcessInfo>> ProcessList() {
  // The "=" after each column name gives it an empty header, so ps prints no header line.
  ToolRun run = RunTool(Tools().ps, {"-axo", "pid=,ppid=,comm="}, kToolTimeout);
  if (run.error) return run.error;
  return ParsePS(run.out);
}

// The configuration is validated first, so ps is not run for an unusable one. If the process list
// cannot be read, that is an error and does not count as "not running".
base::Error Check(const Config& cfg) {
  if (base::Error e = ValidateInstallation(cfg)) return e;
  base::Result<std::vector<ProcessInfo>> list = ProcessList();
  if (!list.ok()) return base::Errorf("check running DST processes: %w", list.error());
  for (const ProcessInfo& p : *list) {
    if (IsDSTProcess(p.name)) {
      return base::NewError(
          "DST is already running; close the game and its hosted rooms normally, then start it "
          "with the forwarding button so proxy settings are inherited");
    }
  }
  return base::Error();
}

base::Result<bool> GameRunning() {
  base::Result<std::vector<ProcessInfo>> list = ProcessList();
  if (!list.ok()) return list.error();
  for (const ProcessInfo& p : *list) {
    if (IsDSTProcess(p.name)) return true;
  }
  return false;
}

base::Result<std::vector<uint16_t>> BoundUDPPorts(const std::vector<uint16_t>&) {
  return ErrUnsupported;
}

// ---- environment ----

base::Result<std::vector<std::string>> ProxyEnvironment(const std::vector<std::string>& env,
                                                        const std::string& proxy_url) {
  const base::Error not_proxy = base::NewError("proxy must be a local HTTP CONNECT proxy URL");
  auto parsed = boost::urls::parse_uri_reference(proxy_url);
  if (!parsed) return not_proxy;
  const boost::urls::url_view& u = *parsed;
  // parse_uri_reference also accepts relative references, so the scheme must be checked
  // explicitly. Beyond scheme, host and port, only a bare "/" path is let through.
  if (!u.has_scheme() || Lower(u.scheme()) != "http" || u.has_userinfo() || u.has_query() ||
      u.has_fragment() || !(u.encoded_path().empty() || u.encoded_path() == "/")) {
    return not_proxy;
  }
  const base::Error not_loopback =
      base::NewError("proxy must listen on a loopback address with an explicit port");
  long long port = 0;
  std::string port_text = u.has_port() ? std::string(u.port()) : "";
  bool digits = !port_text.empty() && std::all_of(port_text.begin(), port_text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!u.has_authority() || !digits || !ParseInt(port_text, &port) || port < 1 || port > 65535) {
    return not_loopback;
  }
  std::string host = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = u.host_ipv6_address().to_string();
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return not_loopback;
  }
  if (!IsLoopbackHost(host)) return not_loopback;

  std::vector<std::string> out;
  for (const std::string& entry : env) {
    std::string key = Lower(std::string_view(entry).substr(0, entry.find('=')));
    // Drops every inherited proxy variable in any letter case, including http_proxy, ALL_PROXY and
    // no_proxy. An inherited no_proxy could otherwise exempt hosts from the proxy set below.
    if (key.ends_with("_proxy")) continue;
    out.push_back(entry);
  }
  // Programs differ in which spelling they read, so both are set to the same URL.
  out.push_back("https_proxy=" + proxy_url);
  out.push_back("HTTPS_PROXY=" + proxy_url);
  return out;
}

base::Result<std::vector<std::string>> GameEnvironment(const std::vector<std::string>& env,
                                                       const std::string& proxy_url) {
  base::Result<std::vector<std::string>> proxied = ProxyEnvironment(env, proxy_url);
  if (!proxied.ok()) return proxied.error();
  std::vector<std::string> out;
  for (std::string& entry : *proxied) {
    std::string key = Lower(std::string_view(entry).substr(0, entry.find('=')));
    // Inherited IDs are removed in any letter case, so the pair appended below is the only one the
    // game sees.
    if (key == "steamappid" || key == "steamgameid") continue;
    out.push_back(std::move(entry));
  }
  out.push_back("SteamAppId=" + std::to_string(kSteamAppID));
  out.push_back("SteamGameId=" + std::to_string(kSteamAppID));
  return out;
}

// ---- listening ports ----

std::vector<uint16_t> ParseLSOFPorts(std::string_view out, const std::set<int>& pids,
                                     const std::vector<uint16_t>& expected) {
  std::set<uint16_t> wanted;
  for (uint16_t p : expected) {
    if (p != 0) wanted.insert(p);
  }
  std::set<uint16_t> found;
  long long current = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(start, nl - start);
    start = nl + 1;
    if (line.size() < 2) continue;
    if (line[0] == 'p') {
      // After an unreadable PID the previous process must not stay current, or the sockets that
      // follow would be credited to it.
      if (!ParseInt(line.substr(1), &current)) current = 0;
    } else if (line[0] == 'n') {
      std::string_view local = line.substr(1);
      size_t arrow = local.find("->");
      if (arrow != std::string_view::npos) local = local.substr(0, arrow);
      // The last colon is used because IPv6 addresses contain colons themselves, as in
      // "[::1]:10999".
      size_t colon = local.rfind(':');
      if (colon == std::string_view::npos || current < INT_MIN || current > INT_MAX ||
          !pids.contains(static_cast<int>(current))) {
        continue;
      }
      std::string_view port_text = local.substr(colon + 1);
      long long port = 0;
      // The digit test drops "*:*", the form of a socket with no port. The limits on length and
      // value keep the later cast to uint16_t exact.
      if (port_text.empty() || port_text.size() > 5 ||
          !std::all_of(port_text.begin(), port_text.end(),
                       [](char c) { return c >= '0' && c <= '9'; }) ||
          !ParseInt(port_text, &port) || port > 65535) {
        continue;
      }
      if (wanted.contains(static_cast<uint16_t>(port))) found.insert(static_cast<uint16_t>(port));
    }
  }
  std::vector<uint16_t> result;
  // Walking the expected list gives the result its order; a port listed twice is reported once,
  // and port 0 is never reported.
  for (uint16_t p : expected) {
    if (found.contains(p) && std::find(result.begin(), result.end(), p) == result.end()) {
      result.push_back(p);
    }
  }
  return result;
}

base::Result<std::vector<uint16_t>> ListeningPortsOf(const std::set<int>& pids,
                                                     const std::vector<uint16_t>& expected) {
  if (pids.empty()) return std::vector<uint16_t>();
  std::string list;
  for (int pid : pids) {
    if (!list.empty()) list += ',';
    list += std::to_string(pid);
  }
  // -a requires both conditions; without it lsof would list files matching either the PIDs or UDP.
  // -n and -P keep addresses and ports numeric, which the parser relies on.
  ToolRun run = RunTool(Tools().lsof, {"-nP", "-a", "-p", list, "-iUDP", "-Fpn"}, kToolTimeout);
  // Tested before the exit code, so a timed-out run is not mistaken for one that found nothing.
  if (run.timed_out) return run.error;
  if (!run.error) return ParseLSOFPorts(run.out, pids, expected);
  const ExitError* exit = base::As<ExitError>(run.error);
  // lsof exits with 1 both when nothing matches and on real errors. Empty error output marks the
  // first case, which means no ports are open yet.
  if (exit != nullptr && exit->code() == 1 && TrimSpace(run.err).empty()) {
    return std::vector<uint16_t>();
  }
  return run.error;
}

// ---- launch ----

namespace {

// Runs on the watcher thread, where an escaping exception would end the whole program through
// std::terminate.
void CleanupWarning(const base::Logger& logger, const std::string& message) {
  try {
    logger.Warn(message);
  } catch (...) {
  }
}

// mu_ guards the three flags and err_. OwnedTree is called without that lock from the waiter, the
// watcher and the owner's threads, so its methods must tolerate concurrent calls.
class GameProcess final : public Process {
 public:
  GameProcess(std::unique_ptr<OwnedTree> tree, std::vector<uint16_t> ports, base::Logger logger)
      : tree_(std::move(tree)), ports_(std::move(ports)), logger_(std::move(logger)) {}

  ~GameProcess() override {
    // Dropping a running game stops it rather than leaving it unsupervised.
    if (!IsDone()) (void)tree_->Stop();
    // Destroying a joinable thread terminates the program, so both are joined, if Start ever ran.
    // The waiter goes first: setting done_ is what releases the watcher.
    if (waiter_.joinable()) waiter_.join();
    if (watcher_.joinable()) watcher_.join();
  }

  // Call it once, since assigning to a thread that is still joinable terminates the program. Both
  // threads hold a plain pointer to this object, which the joins in the destructor keep valid.
  void Start(const base::Context& ctx) {
    waiter_ = std::thread([this] {
      base::Error err = tree_->Wait();
      std::lock_guard<std::mutex> lock(mu_);
      err_ = err;
      done_ = true;
      cv_.notify_all();
    });
    watcher_ = std::thread([this, ctx] {
      bool ctx_ended = false;
      {
        // Registered before mu_ is taken, because the callback locks mu_ itself. The lock is
        // declared after the registration, so it is also released before the registration is
        // dropped.
        base::DoneRegistration reg = ctx.OnDone([this] {
          std::lock_guard<std::mutex> lock(mu_);
          ctx_ended_ = true;
          cv_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_ || ctx_ended_; });
        // If the game has already ended, there is nothing left to stop even when the context ended
        // as well.
        ctx_ended = !done_;
      }
      if (ctx_ended) {
        // Runs without mu_, which the waiter thread needs in order to record the game's end.
        base::Error err = tree_->Stop();
        if (err) {
          CleanupWarning(
              logger_, "owned game process stop completed with a cleanup result: " + err.Message());
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      watch_done_ = true;
      cv_.notify_all();
    });
  }

  base::Result<bool> Hosting() override {
    base::Result<std::vector<uint16_t>> ports = ListeningPorts();
    if (!ports.ok()) return ports.error();
    return !ports->empty();
  }

  base::Result<std::vector<uint16_t>> ListeningPorts() override {
    // The PIDs are read anew on each call, so processes that joined or left the tree are taken
    // into account.
    base::Result<std::set<int>> pids = tree_->PIDs();
    if (!pids.ok()) return base::Errorf("inspect game process tree: %w", pids.error());
    return ListeningPortsOf(*pids, ports_);
  }

  base::Error Stop() override { return tree_->Stop(); }

  base::Error Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    // Requires both flags, so a Wait after the context ended returns only once the watcher's Stop
    // and its warning are finished. The flags stay set, so later calls return the same result at
    // once.
    cv_.wait(lock, [this] { return done_ && watch_done_; });
    return err_;
  }

  int pid() const { return tree_->PID(); }

 private:
  bool IsDone() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  std::unique_ptr<OwnedTree> tree_;
  // Constant after construction, so it is read without mu_.
  const std::vector<uint16_t> ports_;
  base::Logger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool watch_done_ = false;
  bool ctx_ended_ = false;
  base::Error err_;
  std::thread waiter_;
  std::thread watcher_;
};

}  // namespace

base::Result<std::shared_ptr<Process>> StartManaged(const base::Context& ctx,
                                                    const base::Logger& logger,
                                                    const ProcessDescription& desc,
                                                    std::vector<uint16_t> ports) {
  if (base::Error e = ctx.Err()) return e;
  constexpr int64_t kMaxGrace = std::chrono::nanoseconds(kSaveGrace).count();
  constexpr int64_t kMaxForce = std::chrono::nanoseconds(kForce).count();
  // The maxima themselves are allowed; Launch passes exactly these values.
  if (desc.grace_ns <= 0 || desc.grace_ns > kMaxGrace || desc.force_ns <= 0 ||
      desc.force_ns > kMaxForce) {
    return base::NewError("invalid owned-process shutdown policy");
  }
  base::Result<std::unique_ptr<OwnedTree>> tree = StartProcessTree(logger, desc);
  if (!tree.ok()) return tree.error();
  auto process = std::make_shared<GameProcess>(std::move(*tree), std::move(ports), logger);
  process->Start(ctx);
  // The context may have ended while the tree was starting. The game is then stopped and waited
  // for, and the caller gets the context's error joined with the stop result instead of a process.
  if (base::Error e = ctx.Err()) {
    base::Error stop = process->Stop();
    (void)process->Wait();
    return base::Join(e, stop);
  }
  return std::shared_ptr<Process>(process);
}

base::Result<std::shared_ptr<Process>> Launch(const base::Context& ctx,
                                              const std::string& proxy_url,
                                              const base::Logger& logger, const Config& cfg) {
  if (base::Error e = ctx.Err()) return e;
  if (base::Error e = Check(cfg)) return e;
  // Check resolves the executable too but returns only an error, so the path is looked up again
  // here.
  base::Result<std::string> exe = SelectExecutable(cfg);
  if (!exe.ok()) return exe.error();
  base::Result<std::vector<std::string>> env =
      GameEnvironment(base::CurrentEnvironment(), proxy_url);
  if (!env.ok()) return env.error();
  std::vector<uint16_t> ports = cfg.game_ports;
  if (ports.empty()) ports.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));

  ProcessDescription desc;
  desc.path = *exe;
  desc.args = cfg.extra_args;
  // The game runs in its executable's own directory. The path is absolute, so a slash is found;
  // for a file directly under the root the text before it is empty and becomes "/", as the
  // guardian demands a path starting with a slash.
  desc.dir = exe->substr(0, exe->rfind('/'));
  if (desc.dir.empty()) desc.dir = "/";
  desc.env = std::move(*env);
  desc.grace_ns = std::chrono::nanoseconds(kSaveGrace).count();
  desc.force_ns = std::chrono::nanoseconds(kForce).count();
  desc.hide_window = false;

  base::Result<std::shared_ptr<Process>> process =
      StartManaged(ctx, logger, desc, std::move(ports));
  if (!process.ok()) return base::Errorf("start owned normal DST game: %w", process.error());
  // The downcast holds because StartManaged creates a GameProcess for every success it returns.
  logger.Info("normal DST game started in an owned process tree",
              {{"pid", static_cast<GameProcess*>(process->get())->pid()}});
  return process;
}

}  // namespace pellmora::launcher
