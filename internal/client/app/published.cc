/*
 * Keeps the configuration, the state shown to the user and the account flags behind one mutex, and
 * reports changes to an observer. Modifying methods open a Change, which locks, and on return
 * numbers the change, copies the state and calls the observer unlocked; plain reads lock and
 * return copies. BeginRun sets running and EndRun clears it; between them the other methods fill
 * in progress, while new settings and logout are refused. Several configuration edits work on a
 * copy that is saved before it replaces cfg_, and methods differ in whether a failed save stops
 * the edit.
 */
#include "internal/client/app/published.h"

#include "internal/client/lobby/text.h"

namespace pellmora::app {

namespace {

constexpr size_t kLogLines = 100;
constexpr char kRedacted[] = "[redacted]";

}  // namespace

void Redact(std::string* s, const std::string& secret) {
  // An empty string is found at every position, so the loop below would insert markers without
  // end.
  if (secret.empty()) return;
  // The search resumes behind the 10 characters just inserted (sizeof less the terminating null).
  // With the secret "red", resuming at the same place would find it again inside "[redacted]" and
  // never finish.
  for (size_t at = s->find(secret); at != std::string::npos;
       at = s->find(secret, at + sizeof(kRedacted) - 1)) {
    s->replace(at, secret.size(), kRedacted);
  }
}

Published::Published(Config cfg) : cfg_(std::move(cfg)) {
  state_.phase = Phase::kIdle;
  state_.message = "先登录 Steam，然后点击启动转发。软件会启动正常饥荒游戏。";
  state_.game_dir = cfg_.game.game_dir;
  state_.version = std::string(kClientVersion);
  state_.lobby_status = "unknown";
}

// The caller holds mu_. The confirmation time alone does not make an account verified, because
// Expire leaves that time set.
AccountInfo Published::AccountInfoLocked() const {
  AccountInfo a;
  a.logged_in = cfg_.account.LoggedIn();
  a.public_id = cfg_.account.public_id;
  a.display_name = cfg_.account.display_name;
  a.service_ready = cfg_.account.ServiceReady();
  a.expired = account_expired_;
  a.verified = a.logged_in && account_verified_ != Time{};
  a.checking = account_checking_;
  return a;
}

// The caller holds mu_. The account part is worked out from cfg_ and the flags on each copy, so
// methods that change the account need not update state_.
State Published::SnapshotLocked() const {
  State s = state_;
  s.account = AccountInfoLocked();
  return s;
}

State Published::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

// Holds the state lock for one change; on release counts it and hands the state it left to the
// observer, after unlocking.
class Published::Change {
 public:
  explicit Change(Published& p) : p_(p), lock_(p.mu_) {}
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // Runs on early returns too, so a refused BeginRun still takes a number and notifies with the
  // state unchanged. A method's return value is built before this runs, hence still under the
  // lock.
  ~Change() {
    const uint64_t n = ++p_.changes_;
    // This reference keeps the observer alive if Observe replaces it during the call.
    std::shared_ptr<const Observer> observer = p_.observer_;
    if (!observer) return;
    const State s = p_.SnapshotLocked();
    // mu_ is not recursive, so an observer that calls Snapshot would deadlock if it were still
    // held. Without the lock, calls from two threads may overlap or arrive out of order; the
    // higher number marks the newer state.
    lock_.unlock();
    (*observer)(n, s);
  }

 private:
  Published& p_;
  std::unique_lock<std::mutex> lock_;
};

void Published::Observe(Observer fn) {
  auto observer = std::make_shared<const Observer>(std::move(fn));
  // The observer is in place from the state it is first given: every later change calls it with
  // the next number, possibly while this first call still runs.
  std::unique_lock lock(mu_);
  observer_ = observer;
  // The count is not raised here: after 3 changes the observer is first given 3, and the next
  // change brings 4.
  const uint64_t given = changes_;
  const State s = SnapshotLocked();
  lock.unlock();
  (*observer)(given, s);
}

Config Published::Configuration() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

bool Published::RunExists() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

bool Published::Hosting() const {
  std::lock_guard lock(mu_);
  return state_.hosting;
}

void Published::RoomAddress(std::string* ip, std::vector<uint16_t>* ports) const {
  std::lock_guard lock(mu_);
  *ip = state_.public_ip;
  *ports = state_.ports;
}

lifecycle::LobbyObservation Published::LobbyObservation() const {
  std::lock_guard lock(mu_);
  return lobby_observation_;
}

std::pair<std::string, std::string> Published::Secrets() const {
  std::lock_guard lock(mu_);
  return {cfg_.network.token, cfg_.account.token};
}

void Published::AppendLog(std::string line) {
  Change change(*this);
  // Redacted before the line is stored, so neither snapshots nor the observer get the raw text.
  // Only the tokens held at this moment are replaced; stored lines are not revisited when a token
  // changes.
  Redact(&line, cfg_.network.token);
  Redact(&line, cfg_.account.token);
  std::vector<std::string>& logs = state_.logs;
  logs.push_back(std::move(line));
  // Drops the oldest lines: with 101 stored, end() - 100 is the second line, so one is erased.
  if (logs.size() > kLogLines) logs.erase(logs.begin(), logs.end() - kLogLines);
}

// The running check and its setting share one lock, so of two simultaneous starts only one
// succeeds. The run gets its own copy of the configuration; logs and the game directory survive
// the reset.
base::Result<Config> Published::BeginRun(Time now) {
  Change change(*this);
  if (state_.running) return base::NewError("转发会话已启动，请在游戏中创建世界");
  if (cfg_.require_account && !cfg_.account.LoggedIn()) return ErrAccountRequired;
  state_.running = true;
  state_.hosting = false;
  state_.monitor_degraded = false;
  state_.phase = Phase::kConnecting;
  state_.message = "正在检查游戏并分配空闲公网端口…";
  state_.public_ip.clear();
  state_.ports.clear();
  state_.active_ports.clear();
  state_.node.clear();
  state_.region.clear();
  state_.plan.clear();
  state_.reconnect = Reconnect::kNone;
  state_.stats = {};
  state_.rate_kbps = 0;
  state_.started_at = now;
  state_.lobby_status = "unknown";
  state_.lobby_checked_at.reset();
  state_.lobby_partial = false;
  // Otherwise an observation of the previous run's room could be taken for this one's.
  lobby_observation_ = {};
  return cfg_;
}

void Published::Show(Phase phase, std::string_view message) {
  Change change(*this);
  state_.phase = phase;
  state_.message = std::string(message);
}

void Published::Assigned(const fleet::Assignment& a) {
  Change change(*this);
  state_.node = a.node;
  state_.region = a.region;
  state_.plan = a.plan;
  state_.rate_kbps = a.rate_kbps;
}

// Both are set in one change, so RoomAddress cannot pair a new address with old ports.
void Published::Leased(const std::string& public_ip, const std::vector<uint16_t>& ports) {
  Change change(*this);
  state_.public_ip = public_ip;
  state_.ports = ports;
}

// Without a run it returns false and keeps the phase and message, so a late stop does not hide how
// the last run ended.
bool Published::Stopping(std::string_view message) {
  Change change(*this);
  if (!state_.running) return false;
  state_.phase = Phase::kStopping;
  state_.message = std::string(message);
  return true;
}

// The public address and ports stay in the state, so RoomAddress still gives the room that a
// replacement has to match.
void Published::Disconnected(Reconnect tag, std::string_view message) {
  Change change(*this);
  state_.hosting = false;
  state_.active_ports.clear();
  state_.monitor_degraded = false;
  state_.phase = Phase::kDisconnected;
  state_.message = std::string(message);
  state_.reconnect = tag;
}

// Returns to kReady even if a world is open; hosting stays false until the next Hosted call
// reports forwarding.
void Published::Reconnected() {
  Change change(*this);
  state_.phase = Phase::kReady;
  state_.reconnect = Reconnect::kNone;
  state_.message = "公网连接已恢复，地址和端口不变。";
}

void Published::Hosted(const lifecycle::Status& st, const tunnel::Stats& stats, bool forwarding) {
  Change change(*this);
  State& s = state_;
  s.hosting = forwarding;
  s.active_ports = st.ports;
  s.monitor_degraded = st.monitor_degraded;
  s.stats = stats;
  s.lobby_status = st.lobby_status;
  // A zero time means no check to report, so the time shown earlier in this run stays.
  if (st.lobby_checked_at != Time{}) s.lobby_checked_at = st.lobby_checked_at;
  if (forwarding) {
    s.phase = Phase::kForwarding;
    s.message = "已检测到内置开房，公网转发正在运行；关服后自动暂停。";
  } else {
    s.phase = Phase::kReady;
    s.message = "等待创建世界。房间关闭时 UDP 自动暂停；保留连接以便再次开房，退出游戏后释放端口。";
  }
  // Replaces the message only; phase and hosting still follow forwarding.
  if (st.monitor_degraded) s.message = "开房状态暂时无法读取，正在重试；保留最近的转发状态。";
}

// Stores the raw observation; the lobby_status shown to the user changes when Hosted next passes
// one in.
void Published::LobbySearched(lifecycle::LobbyObservation obs, bool partial) {
  Change change(*this);
  lobby_observation_ = std::move(obs);
  state_.lobby_partial = partial;
}

void Published::MonitorEnded() {
  Change change(*this);
  state_.hosting = false;
  state_.active_ports.clear();
  state_.reconnect = Reconnect::kNone;
}

// Without stats the last ones from Hosted stand. Phase and message are read under the same lock,
// so they belong together.
std::pair<Phase, std::string> Published::Released(const std::optional<tunnel::Stats>& stats) {
  Change change(*this);
  if (stats) state_.stats = *stats;
  return {state_.phase, state_.message};
}

// Without a crash failure the phase and message already shown remain as the run's result. Clearing
// running is what lets BeginRun, UpdateSettings and BeginLogout succeed again.
void Published::EndRun(const base::Error& crash_failure) {
  Change change(*this);
  if (crash_failure) {
    state_.phase = Phase::kError;
    state_.message = crash_failure.Message();
  }
  state_.running = false;
  state_.hosting = false;
  state_.active_ports.clear();
}

base::Error Published::UpdateSettings(std::string_view address, std::string_view fingerprint,
                                      std::string_view token, std::string_view game_dir) {
  Change change(*this);
  if (state_.running) return base::NewError("请先结束当前转发会话，再修改设置");
  // Every refusal below leaves cfg_ as it was, since only this copy is edited. The lock is held
  // through the file write, so other callers wait for it.
  Config copy = cfg_;
  copy.network.address = std::string(lobby::TrimSpace(address));
  copy.network.fingerprint = std::string(lobby::TrimSpace(fingerprint));
  // An empty token means keep the stored one, so the other settings can change without entering it
  // again.
  if (!token.empty()) copy.network.token = std::string(token);
  copy.game.game_dir = std::string(lobby::TrimSpace(game_dir));
  copy.game.executable.clear();
  copy.network.preferred_ports.clear();
  if (base::Error err = ValidateSettings(copy)) return err;
  if (copy.path.empty()) copy.path = DefaultConfigPath();
  if (SaveConfig(copy)) return base::NewError("无法保存本机配置，请检查目录写入权限");
  cfg_ = std::move(copy);
  state_.game_dir = cfg_.game.game_dir;
  state_.message = "设置已保存。请先登录 Steam，然后启动转发。";
  return {};
}

// Takes the found directory only if the setting still equals was, so a directory saved during the
// search wins. The current configuration is returned either way and may therefore not contain
// found.
Config Published::AdoptGameDir(const std::string& was, const std::string& found) {
  Change change(*this);
  if (!state_.running && cfg_.game.game_dir == was) {
    cfg_.game.game_dir = found;
    cfg_.game.executable.clear();
    state_.game_dir = found;
    // Remembered only for a signed-in client with a file; a failed write changes nothing.
    if (!cfg_.path.empty() && cfg_.account.LoggedIn()) (void)SaveConfig(cfg_);
  }
  return cfg_;
}

base::Error Published::RememberRoom(const std::string& node, const std::string& public_ip,
                                    const std::vector<uint16_t>& ports) {
  Change change(*this);
  const account::Config& a = cfg_.account;
  if (a.token.empty()) return {};
  // Avoids rewriting the file for the same room. Port order counts: {11001, 11000} after {11000,
  // 11001} is a change.
  if (a.last_node == node && a.last_public_ip == public_ip && a.last_ports == ports) return {};
  Config copy = cfg_;
  copy.account.last_node = node;
  copy.account.last_public_ip = public_ip;
  copy.account.last_ports = ports;
  base::Error write_err;
  if (!copy.path.empty()) write_err = SaveConfig(copy);
  // The room is remembered in memory even if the write failed; the caller gets the error. The
  // reference a points into cfg_ and sees the new values from here on.
  cfg_ = std::move(copy);
  return write_err;
}

AccountInfo Published::LoggedIn(const account::Token& token, Time now, base::Error* write_err) {
  Change change(*this);
  Config copy = cfg_;
  copy.account.token = token.access_token;
  copy.account.public_id = token.user.public_id;
  copy.account.display_name = token.user.display_name;
  if (copy.path.empty()) copy.path = DefaultConfigPath();
  *write_err = SaveConfig(copy);
  // Kept even when unsaved, so the login lasts at least until the client exits.
  cfg_ = std::move(copy);
  account_expired_ = false;
  account_verified_ = now;
  // During a run the phase and message belong to the run, so a login leaves them alone.
  if (!state_.running) {
    // A leftover "error" phase would show this line as a failure.
    state_.phase = Phase::kIdle;
    state_.message = "已登录。先登录 Steam，然后点击启动转发。";
  }
  return AccountInfoLocked();
}

// Changes nothing itself: the login stays in place until LoggedOut is called.
base::Result<account::Config> Published::BeginLogout() const {
  std::lock_guard lock(mu_);
  if (state_.running) return base::NewError("请先停止转发，再退出登录");
  return cfg_.account;
}

base::Error Published::LoggedOut() {
  Change change(*this);
  Config copy = cfg_;
  copy.account.token.clear();
  copy.account.public_id.clear();
  copy.account.display_name.clear();
  // With no path there is no file to update and the logout is memory only. If a save fails, the
  // login is kept in memory as well, matching the file.
  if (!copy.path.empty() && SaveConfig(copy)) {
    return base::NewError("无法更新本机配置，请检查目录写入权限");
  }
  cfg_ = std::move(copy);
  account_expired_ = false;
  account_verified_ = Time{};
  return {};
}

void Published::Expire(const std::string& token) {
  Change change(*this);
  // A newer login must not be undone.
  if (cfg_.account.token.empty() || cfg_.account.token != token) return;
  Config copy = cfg_;
  copy.account.token.clear();
  if (copy.path.empty()) copy.path = DefaultConfigPath();
  (void)SaveConfig(copy);
  // Cleared whether or not the save worked, so the expired token is not handed out again. The
  // public id and display name stay, unlike after LoggedOut.
  cfg_.account.token.clear();
  account_expired_ = true;
}

// Whenever this returns a value, Checked must follow, also for a failed check, or the account
// keeps showing as being checked.
std::optional<account::Config> Published::BeginCheck() {
  Change change(*this);
  if (cfg_.account.token.empty()) return std::nullopt;
  account_checking_ = true;
  return cfg_.account;
}

void Published::Checked(const std::string& token, const base::Result<account::User>& user,
                        Time now) {
  Change change(*this);
  account_checking_ = false;
  // A login or logout meanwhile wins over this confirmation.
  if (cfg_.account.token != token || !user.ok()) return;
  account_verified_ = now;
  const account::User& u = *user;
  if (!u.public_id.empty() &&
      (u.public_id != cfg_.account.public_id || u.display_name != cfg_.account.display_name)) {
    Config copy = cfg_;
    copy.account.public_id = u.public_id;
    copy.account.display_name = u.display_name;
    // If the save fails, the old name stays but the confirmation time stands; the next check sees
    // the difference and tries again.
    if (copy.path.empty() || !SaveConfig(copy)) cfg_ = std::move(copy);
  }
}

// A failed look leaves both flags false, while a successful one that finds no game sets
// game_checked alone. Looks during a run are ignored.
void Published::GameSeen(const base::Result<bool>& running) {
  Change change(*this);
  if (state_.running) return;
  state_.game_detected = running.ok() && *running;
  state_.game_checked = running.ok();
}

// Shows the error without ending the run: running stays set until EndRun.
void PublishFailure(Published& published, const base::Logger& log, const base::Error& err) {
  published.Show(Phase::kError, err.Message());
  log.Error("session ended", {{"error", err}});
}

}  // namespace pellmora::app
