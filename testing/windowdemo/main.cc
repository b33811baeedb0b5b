// windowdemo: the desktop window around a scripted controller. Tests (or a person) write commands
// on standard input, one per line, to set what the controller reports; the program writes one
// line per controller call on standard output ("start", "stop", "close", "search", "settings").
//
//   windowdemo [--close-timeout-ms N] [--join-timeout-ms N] [--recovered 1] [--configured 0]
//              [--client-config PATH] [--update-url URL] < script
//
// With --client-config the window drives the real client controller made from that client
// configuration instead (an account required, as in the client); the script is then not read,
// and the controller's calls are written as lines all the same ("begin-login", "finish-login",
// "logout", "settings", "start", "stop", "close", "search"). With --update-url the window asks
// that update service for a newer release at its start (else it asks none) and writes
// "update-checked" once the service answered or failed.
//
// The window writes "frame N T" after drawing its Nth frame, T being the monotonic clock in
// nanoseconds (the clock every process here shares), and the scripted controller writes
// "observed N" each time the window reads its state, N being the script lines applied by then:
// tests wait for these instead of for a guessed time.
//
// Commands: phase P | message TEXT | running 0|1 | hosting 0|1 | degraded 0|1 | login 0|1 |
// name TEXT | id TEXT | expired 0|1 | service 0|1 | detected 0|1 | configured 0|1 |
// reconnect TAG | lease IP PORT... | active PORT... | bytes IN OUT | node NAME | plan NAME KBPS |
// start-error TEXT | start-delay MS | stop-delay MS | logout-delay MS | close-hang | close-error
// TEXT | close-running | room NAME PLAYERS MAX | rooms-none Exits 0 after a regular close, 1 with
// "windowdemo: <error>" on standard error otherwise.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/client/app/config.h"
#include "internal/client/desktop/window.h"

namespace pellmora {
namespace {

using Clock = std::chrono::system_clock;

void Event(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class ScriptedController : public desktop::Controller {
 public:
  ScriptedController() {
    state_.phase = app::Phase::kIdle;
    state_.message = "demo";
    state_.version = std::string(app::kClientVersion);
    state_.account.service_ready = true;
  }

  base::Error BeginLogin(const base::Context&, account::Device*) override {
    Event("begin-login");
    return base::NewError("登录不可用");
  }
  base::Error Close(const base::Context& ctx) override {
    Event("close");
    std::unique_lock lock(mu_);
    if (close_hang_) {
      lock.unlock();
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (!close_running_) {
      state_.running = false;
      state_.hosting = false;
      state_.phase = app::Phase::kStopped;
    }
    return close_err_;
  }
  base::Error FinishLogin(const base::Context&, const account::Device&,
                          app::AccountInfo*) override {
    return base::NewError("登录不可用");
  }
  base::Error Logout(const base::Context& ctx) override {
    Event("logout");
    int delay;
    {
      std::lock_guard lock(mu_);
      delay = logout_delay_ms_;
    }
    ctx.WaitFor(std::chrono::milliseconds(delay));
    return {};
  }
  base::Error SearchLobby(const base::Context&, const lobby::Query&, lobby::Result* out) override {
    Event("search");
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    out->checked_at = now;
    out->expires_at = now + std::chrono::seconds(60);
    out->regions = {{"demo", "", std::nullopt, now}};
    if (!room_name_.empty() && !state_.ports.empty()) {
      lobby::Room r;
      r.name = room_name_;
      r.ip = state_.public_ip;
      r.port = state_.ports.front();
      r.players = players_;
      r.max_players = max_players_;
      r.region = "demo";
      r.is_current = true;
      for (size_t i = 1; i < state_.ports.size(); ++i)
        r.caves.push_back({state_.public_ip, state_.ports[i]});
      out->rooms.push_back(r);
    }
    return {};
  }
  app::Settings Settings() override {
    Event("settings");
    std::lock_guard lock(mu_);
    app::Settings s;
    s.configured = configured_;
    return s;
  }
  app::State Snapshot() override {
    std::lock_guard lock(mu_);
    Event("observed " + std::to_string(script_lines_));
    return state_;
  }
  base::Error Start() override {
    Event("start");
    int delay;
    {
      std::lock_guard lock(mu_);
      delay = start_delay_ms_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mu_);
    if (!start_error_.empty()) return base::NewError(start_error_);
    state_.running = true;
    state_.phase = app::Phase::kConnecting;
    state_.started_at = Clock::now();
    return {};
  }
  void Stop() override {
    Event("stop");
    int delay;
    {
      std::lock_guard lock(mu_);
      delay = stop_delay_ms_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mu_);
    state_.running = false;
    state_.hosting = false;
    state_.active_ports.clear();
    state_.phase = app::Phase::kStopped;
  }

  // Counts one script line as applied, after Command.
  void CountScriptLine() {
    std::lock_guard lock(mu_);
    ++script_lines_;
  }

  // Applies one script line; false for an unknown command.
  bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream args(rest);
    auto flag = [&] { return rest == "1"; };
    std::lock_guard lock(mu_);
    app::State& s = state_;
    if (cmd == "phase") {
      std::optional<app::Phase> phase = app::PhaseFromName(rest);
      if (!phase) return false;
      s.phase = *phase;
    } else if (cmd == "message")
      s.message = rest;
    else if (cmd == "running")
      s.running = flag();
    else if (cmd == "hosting")
      s.hosting = flag();
    else if (cmd == "degraded")
      s.monitor_degraded = flag();
    else if (cmd == "login")
      s.account.logged_in = flag();
    else if (cmd == "name")
      s.account.display_name = rest;
    else if (cmd == "id")
      s.account.public_id = rest;
    else if (cmd == "expired")
      s.account.expired = flag();
    else if (cmd == "service")
      s.account.service_ready = flag();
    else if (cmd == "detected")
      s.game_detected = flag();
    else if (cmd == "configured")
      configured_ = flag();
    else if (cmd == "reconnect") {
      std::optional<app::Reconnect> tag = app::ReconnectFromName(rest);
      if (!tag) return false;
      s.reconnect = *tag;
    } else if (cmd == "node")
      s.node = rest;
    else if (cmd == "start-error")
      start_error_ = rest;
    else if (cmd == "start-delay")
      args >> start_delay_ms_;
    else if (cmd == "stop-delay")
      args >> stop_delay_ms_;
    else if (cmd == "logout-delay")
      args >> logout_delay_ms_;
    else if (cmd == "close-hang")
      close_hang_ = true;
    else if (cmd == "close-error")
      close_err_ = base::NewError(rest);
    else if (cmd == "close-running")
      close_running_ = true;
    else if (cmd == "rooms-none")
      room_name_.clear();
    else if (cmd == "plan")
      args >> s.plan >> s.rate_kbps;
    else if (cmd == "bytes")
      args >> s.stats.bytes_in >> s.stats.bytes_out;
    else if (cmd == "room") {
      // The name is one word here; players and maximum follow.
      args >> room_name_ >> players_ >> max_players_;
    } else if (cmd == "lease") {
      args >> s.public_ip;
      s.ports.clear();
      for (int p; args >> p;) s.ports.push_back(static_cast<uint16_t>(p));
      s.started_at = Clock::now();
    } else if (cmd == "active") {
      s.active_ports.clear();
      for (int p; args >> p;) s.active_ports.push_back(static_cast<uint16_t>(p));
    } else {
      return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  app::State state_;
  bool configured_ = true;
  std::string start_error_;
  int start_delay_ms_ = 0, stop_delay_ms_ = 0, logout_delay_ms_ = 0;
  bool close_hang_ = false, close_running_ = false;
  base::Error close_err_;
  std::string room_name_;
  int64_t players_ = 0, max_players_ = 0;
  int script_lines_ = 0;
};

// The real controller, its calls written as event lines.
class RecordingController : public desktop::Controller {
 public:
  explicit RecordingController(std::shared_ptr<desktop::Controller> c) : c_(std::move(c)) {}

  base::Error BeginLogin(const base::Context& ctx, account::Device* device) override {
    Event("begin-login");
    return c_->BeginLogin(ctx, device);
  }
  base::Error Close(const base::Context& ctx) override {
    Event("close");
    return c_->Close(ctx);
  }
  base::Error FinishLogin(const base::Context& ctx, const account::Device& device,
                          app::AccountInfo* account) override {
    Event("finish-login");
    return c_->FinishLogin(ctx, device, account);
  }
  base::Error Logout(const base::Context& ctx) override {
    Event("logout");
    return c_->Logout(ctx);
  }
  base::Error SearchLobby(const base::Context& ctx, const lobby::Query& query,
                          lobby::Result* out) override {
    Event("search");
    return c_->SearchLobby(ctx, query, out);
  }
  app::Settings Settings() override {
    Event("settings");
    return c_->Settings();
  }
  app::State Snapshot() override { return c_->Snapshot(); }
  base::Error Start() override {
    Event("start");
    return c_->Start();
  }
  void Stop() override {
    Event("stop");
    c_->Stop();
  }

 private:
  std::shared_ptr<desktop::Controller> c_;
};

int Main(int argc, char** argv) {
  desktop::Options opts;
  std::string recovered;
  bool configured = true;
  std::string client_config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--close-timeout-ms")
      opts.close_timeout = std::chrono::milliseconds(std::stoll(value));
    if (flag == "--join-timeout-ms")
      opts.join_timeout = std::chrono::milliseconds(std::stoll(value));
    if (flag == "--recovered" && value == "1") recovered = "client.json.bad-demo";
    if (flag == "--configured") configured = value == "1";
    if (flag == "--client-config") client_config = value;
    if (flag == "--update-url") opts.update = desktop::UpdateHooksFor(value);
  }
  if (opts.update.check_for_update) {
    opts.update.check_for_update = [check =
                                        opts.update.check_for_update](const base::Context& ctx) {
      base::Result<update::Info> info = check(ctx);
      Event("update-checked");
      return info;
    };
  }
  // Each reading of the controller brings a frame: tests waiting for frames wait less.
  opts.observe_period = std::chrono::milliseconds(100);
  // Only the loop thread draws, so the count needs no lock.
  opts.drawn = [frames = int64_t{0}]() mutable {
    const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    Event("frame " + std::to_string(++frames) + " " + std::to_string(at));
  };
  // SIGINT and SIGTERM end the window context, as in the client.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();

  desktop::ControllerFactory factory;
  if (!client_config.empty()) {
    base::Result<app::Config> cfg = app::LoadOrCreateConfig(client_config);
    if (!cfg.ok()) {
      std::fprintf(stderr, "windowdemo: %s\n", cfg.error().Message().c_str());
      return 1;
    }
    recovered = cfg->recovered;
    factory = [cfg = std::move(*cfg)](const base::Context& window_ctx) mutable {
      return std::make_shared<RecordingController>(
          desktop::NewAppController(window_ctx, std::move(cfg)));
    };
  } else {
    auto controller = std::make_shared<ScriptedController>();
    if (!configured) controller->Command("configured 0");
    std::thread([controller] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (!controller->Command(line)) Event("unknown " + line);
        controller->CountScriptLine();
      }
    }).detach();
    factory = [controller](const base::Context&) { return controller; };
  }

  const base::Error err = desktop::RunWindow(ctx, recovered, std::move(factory), opts);
  if (err) {
    std::fprintf(stderr, "windowdemo: %s\n", err.Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace pellmora

int main(int argc, char** argv) { return pellmora::Main(argc, argv); }
