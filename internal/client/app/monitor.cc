/*
 * Follows one launched game from a single thread: helper tasks record an exit or a reconnect
 * result under mu_ and wake the clock, and the running thread decides what to do. Each tick
 * compares the game's listening ports with the allotted ones through the state machine, and a
 * changed hosting state is sent to the tunnel session. When the session ends, control moves into a
 * nested reconnect loop that comes back with a replacement or with nothing, and nothing means
 * shutdown. Shutdown stops the game before it pauses forwarding.
 */
#include "internal/client/app/monitor.h"

#include <algorithm>

#include "internal/client/app/retry.h"

namespace pellmora::app {

namespace {

// Hosting is polled at this shorter period, so a newly opened world is noticed within about 5 s
// although searches start at least kLobbySpacing apart.
constexpr auto kLobbyTick = std::chrono::seconds(5);
constexpr auto kLobbySpacing = std::chrono::seconds(45);

constexpr char kStopping[] = "正在关闭本次启动的游戏与转发资源…";
constexpr char kFinalLost[] =
    "公网连接已断开，朋友暂时无法加入。游戏仍在运行：请在游戏内保存并退出，再重新开始转发。";
constexpr char kFinalPortsTaken[] =
    "公网连接已断开，原端口已被其他房间占用，无法自动恢复。游戏仍在运行：请在游戏内保存并退出，再"
    "重新开始转发。";
constexpr char kAwaitWorld[] =
    "房间在主菜单停留过久，中转节点已释放端口。再次「创建世界」后会自动恢复公网连接。";

}  // namespace

// Maps known tunnel errors to player text. An empty error counts as a plain close, and an
// unrecognised one passes through unchanged.
base::Error DisconnectReason(const base::Error& err) {
  if (!err) return base::NewError("连接已关闭");
  if (base::Is(err, tunnel::ErrRelayLost)) return base::NewError("本机网络中断超过 1 分钟");
  if (base::Is(err, tunnel::ErrPausedTooLong)) {
    return base::NewError("房间在主菜单停留过久，中转节点已释放端口");
  }
  if (base::Is(err, tunnel::ErrClosedByAdministrator)) {
    return base::NewError("中转服务管理员结束了本次会话");
  }
  if (base::Is(err, tunnel::ErrRelayClosed)) return base::NewError("中转节点重启或正在维护");
  return err;
}

lifecycle::LobbyObservation LobbyObservationFromResult(const base::Error& err,
                                                       const lobby::Result& result) {
  lifecycle::LobbyObservation obs;
  // An empty but partial result proves nothing about the room, so it is not an observation. An
  // empty complete result is one: the room is not listed.
  obs.observed = !err && !(result.rooms.empty() && result.partial);
  obs.checked_at = result.checked_at;
  for (const lobby::Room& room : result.rooms) {
    obs.endpoints.push_back({room.ip, room.port});
    for (const auto& cave : room.caves) obs.endpoints.push_back({cave.ip, cave.port});
    for (const lobby::RegionStatus& region : result.regions) {
      if (region.region == room.region && region.last_modified) {
        obs.last_modified = *region.last_modified;
      }
    }
  }
  return obs;
}

// Wakes Wait to look at the events again; never called under mu_.
void Monitor::Notify() { clock_->Notify(); }

void Monitor::WatchSession() {
  session_reg_ = session_->Done().OnDone([this] { Notify(); });
}

// The order of the checks is the priority: a run end hides a game exit, which hides an attempt's
// outcome. Wait also calls this as its wake-up predicate.
std::optional<Monitor::Event> Monitor::Pending(bool session, bool outcome) {
  std::lock_guard lock(mu_);
  if (run_ctx_.Done()) return Event::kRunEnd;
  if (game_exited_) return Event::kGameExit;
  if (outcome && outcome_) return Event::kOutcome;
  if (session && session_->Done().Done()) return Event::kSessionEnd;
  return std::nullopt;
}

Monitor::Event Monitor::Wait(bool session, bool outcome) {
  Clock& clock = *clock_;
  for (;;) {
    // Checked before the tick, so a pending event wins over a tick that is due.
    if (std::optional<Event> e = Pending(session, outcome)) return *e;
    const Clock::Time now = clock.Now();
    if (now >= next_tick_) {
      // Keeps a fixed cadence but drops missed ticks. With next_tick_ at 1000 ms, waking at 1100
      // gives 1300; waking at 1700 gives 1300, already past, so 2000.
      next_tick_ += kMonitorTick;
      if (next_tick_ <= now) next_tick_ = now + kMonitorTick;
      return Event::kTick;
    }
    clock.WaitUntil(run_ctx_, next_tick_, [&] { return Pending(session, outcome).has_value(); });
  }
}

bool Monitor::StopCheck() {
  if (run_ctx_.Done()) {
    published_.Show(Phase::kStopping, kStopping);
    return true;
  }
  std::lock_guard lock(mu_);
  if (!game_exited_) return false;
  final_message_ = "游戏已退出，转发已停止。";
  if (wait_err_) final_err_ = base::Errorf("游戏已退出：%w", wait_err_);
  return true;
}

// The task runs its own copy of reconnect_, so the running thread may clear the member. It stores
// the outcome before Notify, so the woken Wait finds it.
void Monitor::StartAttempt(const base::Context& attempt_ctx) {
  attempt_ = std::make_unique<base::TaskGroup>();
  attempt_->Go([this, attempt_ctx, op = reconnect_](const base::Context&) {
    Outcome out;
    base::Result<std::shared_ptr<SessionControl>> r = op(attempt_ctx);
    if (r.ok()) {
      out.session = std::move(*r);
    } else {
      out.err = r.error();
    }
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(out);
    }
    Notify();
    return base::Error();
  });
}

void Monitor::DropAttempt() {
  // Destroying the group joins the task, so this must come before the reset below: a late attempt
  // could otherwise store an outcome after it was cleared. Callers cancel the attempt's context
  // first to shorten this join.
  attempt_.reset();
  std::lock_guard lock(mu_);
  outcome_.reset();
}

// Call only after Wait has returned kOutcome, because outcome_ is dereferenced unchecked.
Monitor::Outcome Monitor::TakeOutcome() {
  attempt_.reset();
  std::lock_guard lock(mu_);
  Outcome out = std::move(*outcome_);
  outcome_.reset();
  return out;
}

std::optional<Clock::Time> Monitor::AttemptFailed(const base::Error& err, int failures,
                                                  const std::string& retry_text) {
  const bool changed = base::As<AddressChangedError>(err) != nullptr;
  log_.Warn(
      changed ? "replacement session would change the room address" : "tunnel reconnect failed",
      {{"error", err}});
  if (ReconnectFinal(err)) {
    // With reconnect_ null, the loop in Reconnect starts no further attempt and only waits for the
    // run or the game to end.
    reconnect_ = nullptr;
    published_.Disconnected(Reconnect::kNone, changed ? kFinalPortsTaken : kFinalLost);
    return std::nullopt;
  }
  // The first failure arrives here as 0, since the caller passes failures++.
  const Clock::Time next = clock_->Now() + RetryDelay(err, failures, kReconnectDelayCap);
  const RetryVerdict verdict = RetryableAllocation(err);
  published_.Disconnected(
      Reconnect::kRetrying,
      "公网连接已断开，正在自动重连：" + (verdict.retryable ? verdict.message : retry_text));
  return next;
}

std::shared_ptr<SessionControl> Monitor::Reconnect(const base::Error& err) {
  const base::Error reason = DisconnectReason(err);
  // Set up front and cleared only when a replacement arrives, so a run that ends during the outage
  // reports the disconnection.
  final_err_ = base::Errorf("公网连接已断开：%w", reason);
  log_.Warn("tunnel lost; leaving the game running", {{"error", err}});
  const std::string retry_text =
      base::Sprintf("公网连接已断开（%v），正在自动重连…游戏仍在运行，朋友暂时无法加入。", reason);
  bool await_world = base::Is(err, tunnel::ErrPausedTooLong);
  if (!reconnect_ || base::Is(err, tunnel::ErrClosedByAdministrator)) {
    published_.Disconnected(Reconnect::kNone, kFinalLost);
    reconnect_ = nullptr;
  } else if (await_world) {
    published_.Disconnected(Reconnect::kAwaitWorld, kAwaitWorld);
  } else {
    published_.Disconnected(Reconnect::kRetrying, retry_text);
  }

  auto [attempt_ctx, cancel_attempt] = base::WithCancel(run_ctx_);
  Clock& clock = *clock_;
  Clock::Time next_attempt = clock.Now();
  int failures = 0;
  bool pending = false;
  for (;;) {
    // At most one attempt runs at a time. The time is looked at only after Wait returns, so a
    // retry may start up to about one tick late.
    if (reconnect_ && !await_world && !pending && clock.Now() >= next_attempt) {
      StartAttempt(attempt_ctx);
      pending = true;
    }
    // The session must not count here: session_ is still the ended one, and Wait would return at
    // once every time.
    switch (Wait(/*session=*/false, /*outcome=*/pending)) {
      case Event::kRunEnd:
        published_.Show(Phase::kStopping, kStopping);
        cancel_attempt();
        DropAttempt();
        return nullptr;
      case Event::kGameExit:
        cancel_attempt();
        DropAttempt();
        return nullptr;
      case Event::kOutcome: {
        Outcome out = TakeOutcome();
        pending = false;
        if (out.session) {
          final_err_ = {};
          log_.Info("tunnel replaced; forwarding resumes on the same address",
                    {{"public_ip", public_ip_}, {"ports", PortsText(ports_)}});
          published_.Reconnected();
          cancel_attempt();
          return out.session;
        }
        // A failure that comes with the run's end is not published as a retry; the next Wait
        // returns kRunEnd.
        if (run_ctx_.Done()) break;
        if (std::optional<Clock::Time> next = AttemptFailed(out.err, failures++, retry_text)) {
          next_attempt = *next;
        }
        break;
      }
      case Event::kTick: {
        if (!await_world || !reconnect_) break;
        base::Result<std::vector<uint16_t>> listening = game_->ListeningPorts();
        // One shared port is enough: with ports_ {11000, 11001} and the game listening on 11001,
        // reconnecting starts. A failed port read just waits for the next tick.
        if (!listening.ok() || lifecycle::IntersectPorts(*listening, ports_).empty()) break;
        log_.Info("world created after a long pause; reconnecting");
        published_.Disconnected(Reconnect::kRetrying, "检测到重新创建世界，正在恢复公网连接…");
        next_attempt = clock.Now();
        await_world = false;
        break;
      }
      case Event::kSessionEnd:
        break;
    }
  }
}

base::Error Monitor::Run() {
  machine_.Begin();
  waiter_.Go([this](const base::Context&) {
    base::Error err = game_->Wait();
    {
      std::lock_guard lock(mu_);
      wait_err_ = err;
      game_exited_ = true;
    }
    Notify();
    return base::Error();
  });
  if (lobby_) {
    lobby_watcher_.Go([this](const base::Context& ctx) {
      WatchLobby(ctx);
      return base::Error();
    });
  }
  run_reg_ = run_ctx_.OnDone([this] { Notify(); });
  WatchSession();
  next_tick_ = clock_->Now() + kMonitorTick;
  published_.Show(Phase::kReady,
                  "游戏已启动，请照常「创建世界」。主世界和洞穴使用本次分配的端口。");

  const auto replace = [this](std::shared_ptr<SessionControl> s) {
    session_ = std::move(s);
    WatchSession();
    // A replacement is taken as paused, so if the world is open the next tick sees a difference
    // and resumes forwarding on it.
    forwarding_ = false;
  };
  for (;;) {
    if (StopCheck()) break;
    if (session_->Done().Done()) {
      std::shared_ptr<SessionControl> next = Reconnect(session_->Err());
      if (!next) break;
      replace(std::move(next));
      continue;
    }
    if (Wait(/*session=*/true, /*outcome=*/false) != Event::kTick) continue;

    base::Result<std::vector<uint16_t>> listening = game_->ListeningPorts();
    // The stop and session states are checked again after calls that take time, so that stale
    // readings are neither acted on nor published.
    if (StopCheck()) break;
    if (session_->Done().Done()) continue;

    lifecycle::Observation obs;
    obs.lobby = published_.LobbyObservation();
    obs.running = true;
    obs.connected = true;
    obs.allocated = ports_;
    if (listening.ok()) {
      obs.listening = *listening;
    } else {
      obs.monitor_err = listening.error();
    }
    obs.public_ip = public_ip_;
    const lifecycle::Status st = machine_.Observe(obs);

    // The relay is called only on a change: hosting true with forwarding_ false sends one resume,
    // and later ticks send nothing until the world closes.
    if (st.hosting != forwarding_) {
      if (base::Error err = session_->SetForwarding(st.hosting)) {
        if (StopCheck()) break;
        if (session_->Done().Done()) {
          // The session's own error is preferred to the failed call's, because Reconnect chooses
          // its path by the kind of error.
          if (base::Error ended = session_->Err()) err = ended;
        } else {
          // The relay refused but still holds the room: a replacement could not get the same
          // ports while this session lives.
          (void)session_->Close();
        }
        std::shared_ptr<SessionControl> next = Reconnect(err);
        if (!next) break;
        replace(std::move(next));
        continue;
      }
      // Updated only after the relay accepted the change.
      forwarding_ = st.hosting;
      log_.Info("game hosting state", {{"active", forwarding_}, {"ports", PortsText(ports_)}});
    }
    if (StopCheck()) break;
    if (session_->Done().Done()) continue;
    published_.Hosted(st, session_->Stats(), forwarding_);
  }
  return End();
}

base::Error Monitor::End() {
  // Only signals the watcher, which can wind down while the game stops; it is joined further down.
  // The waiter is closed after the game's stop because its task blocks until the game exits.
  lobby_watcher_.Cancel();
  machine_.RequestStop();
  base::Error stop_err = game_->Stop();
  (void)waiter_.Close();
  (void)session_->SetForwarding(false);
  (void)lobby_watcher_.Close();
  std::string final_message;
  base::Error final_err;
  {
    std::lock_guard lock(mu_);
    final_message = final_message_;
    final_err = final_err_;
  }
  published_.MonitorEnded();
  // Either error makes the run end as a failure, but only the stop error is returned to the
  // caller.
  if (base::Error joined = base::Join(final_err, stop_err)) {
    PublishFailure(published_, log_, joined);
  } else {
    published_.Show(Phase::kStopped, final_message);
  }
  return stop_err;
}

void Monitor::WatchLobby(const base::Context& ctx) {
  std::optional<Clock::Time> next_search;
  for (;;) {
    if (clock_->Sleep(ctx, kLobbyTick)) return;
    if (!published_.Hosting()) continue;
    const Clock::Time now = clock_->Now();
    if (next_search && now < *next_search) continue;
    // Set before the search, so a failed search also waits its turn: one started at 0 s allows the
    // next from 45 s on.
    next_search = now + kLobbySpacing;

    lobby::Query q;
    q.only_current = true;
    q.current_ip = public_ip_;
    q.current_ports = ports_;
    q.page = 1;
    q.page_size = 100;
    lobby::Result result;
    base::Error err = lobby_->Search(ctx, q, &result);
    // A result that arrives after cancellation is dropped, not published.
    if (ctx.Done()) return;
    published_.LobbySearched(LobbyObservationFromResult(err, result), result.partial);
  }
}

}  // namespace pellmora::app
