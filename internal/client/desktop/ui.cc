/*
 * Drives the window frame by frame and moves the controller's slow calls into background tasks. A
 * task copies what it needs, works on the shared part and delivers a result; Update takes the
 * results on the loop thread, applies them through the On handlers, then decides whether to end
 * and handles input. Closing is started once, either by the close flow or by cleanup, and its
 * outcome travels both through the queue and through the shared close record. Cleanup then
 * cancels, stops the queue, waits for the close and joins the tasks, in that order.
 */
#include "internal/client/desktop/ui.h"

#include <algorithm>
#include <exception>

namespace pellmora::desktop {

const base::Error ErrActiveSession =
    base::NewError("desktop controller returned from cleanup with an active session");

namespace {

Time WallNow() { return std::chrono::system_clock::now(); }

Steady::duration OrDefault(Steady::duration d, Steady::duration def) {
  return d > Steady::duration::zero() ? d : def;
}

}  // namespace

// Wraps fn so that it reports an empty error; a task started this way can add an error to the join
// only by throwing.
bool Shared::Launch(const std::string& name, std::function<void()> fn) {
  return LaunchChecked(name, [fn = std::move(fn)] {
    fn();
    return base::Error();
  });
}

bool Shared::LaunchChecked(const std::string& name, std::function<base::Error()> fn) {
  // Holding a reference keeps the queue and controller alive if the Ui is destroyed while the task
  // runs. It requires Shared to be owned by a shared_ptr, as the Ui constructor arranges.
  std::shared_ptr<Shared> self = shared_from_this();
  return tasks.Go([self, name, fn = std::move(fn)](const base::Context&) {
    try {
      return fn();
    } catch (...) {
      // Only C++ exceptions can be caught here; a fault that kills the process is not.
      const base::Error err = PanicFailure(name, CurrentExceptionType());
      // The failure goes two ways: the queue makes the next Update return it, and the return value
      // hands it to the join. MergeErrors keeps it from appearing twice.
      self->Deliver(TaskFailed{err});
      return err;
    }
  });
}

Ui::Ui(const base::Context& parent, std::shared_ptr<Controller> controller, Options opts)
    : options(opts), shared_(std::make_shared<Shared>(std::move(controller))) {
  auto [ctx, cancel] = base::WithCancel(parent);
  shared_->ctx = ctx;
  shared_->cancel = cancel;
  now = WallNow();
}

// Does nothing new if Cleanup has already run; otherwise its error is dropped here, so a caller
// who wants it must call Cleanup first.
Ui::~Ui() { (void)Cleanup(); }

void Ui::StartTasks() {
  ReloadConfiguration();
  std::shared_ptr<Shared> s = shared_;
  s->Launch("context cancellation", [s] {
    // Cleanup cancels this same context, so the task also wakes at a normal end. With the queue
    // already done there is nobody left to tell.
    s->ctx.Wait();
    if (s->results.IsDone()) return;
    s->Deliver(WindowCancelled{});
  });
  const Steady::duration period = OrDefault(options.observe_period, kObservePeriod);
  s->Launch("observation", [this_shared = s, period] {
    // Observe reaches only the shared part, so it is written against it directly.
    Shared& sh = *this_shared;
    // The schedule is measured from the planned time, not from the end of a reading. With a 500 ms
    // period, a reading that takes 120 ms is followed by a wait of 380 ms. If one ends at 1300 ms,
    // next moves up to 1300, so missed readings are skipped instead of made up in a burst.
    Steady::time_point next = Steady::now();
    while (true) {
      if (sh.results.IsDone() || sh.ctx.Done()) return;
      StateSeen r;
      r.observed_at = WallNow();
      r.state = sh.controller->Snapshot();
      sh.Deliver(std::move(r));
      next += period;
      const Steady::time_point at = Steady::now();
      if (next < at) next = at;
      if (sh.ctx.WaitFor(next - at)) return;
    }
  });
  if (options.update.check_for_update) {
    s->Launch("update check", [s, hooks = options.update] {
      std::optional<update::Info> info = CheckUpdate(s->ctx, hooks, LogLine);
      if (!info) return;
      s->Deliver(UpdateFound{std::move(*info)});
    });
  }
}

base::Error Ui::Update(const gfx::Input& in) {
  now = WallNow();
  // Results come before the exit checks, so a Closed taken in this frame can end the loop in this
  // frame. The cap keeps a full queue from stretching one frame.
  for (const TaskResult& r : shared_->results.Take(kResultsPerFrame)) Apply(r);
  if (shared_->ctx.Done() && !closing) BeginClose();
  // A fatal error is returned even while the close is still running; RunWithCleanup then waits for
  // the close.
  if (fatal_err) return fatal_err;
  if (closing && close_done) {
    if (close_error) return close_error;
    // Checked besides close_error, because the newest applied state may come from another task
    // than the close.
    if (state.running) return ErrActiveSession;
    return gfx::ErrTermination;
  }

  if (in.close_requested) {
    // Must precede RequestClose so that the reset choice already holds for this request.
    if (in.shift && shell_flow.shell()) SetCloseAction(CloseAction::kAsk);
    RequestClose();
  }
  // The request above may have begun the close. From then on frames just wait for the Closed
  // result.
  if (closing) return {};
  shell_flow.Frame(in.focused, in.visible);
  // Expiry comes first because it makes a new query due at once, which RefreshRooms can then start
  // in the same frame.
  ExpireRooms();
  RefreshRooms();
  if (!IsZero(toast_until) && now >= toast_until) {
    toast.clear();
    toast_until = {};
  }

  // One press dismisses one layer, tried from the top down, and ends the frame's input. A required
  // update, or one in another phase, is not dismissed and lets the key fall through to the account
  // menu.
  if (in.escape) {
    if (close_prompt) {
      CancelPrompt();
      return {};
    }
    if (confirm_close) {
      CancelClose();
      return {};
    }
    if (login) {
      CancelLogin();
      return {};
    }
    if (UpdateModal() && !update->required &&
        (update->phase == UpdatePhase::kAvailable || update->phase == UpdatePhase::kError)) {
      DismissUpdate();
      return {};
    }
    if (account_menu) {
      account_menu = false;
      return {};
    }
  }

  // Runs before key_focus is read below, so Tab and Enter in one frame activate the newly focused
  // control.
  if (in.tab) AdvanceFocus(in.shift);
  // Whole logical pixels, like the rectangles that are hit.
  pointer_x = static_cast<int>(in.pointer_x);
  pointer_y = static_cast<int>(in.pointer_y);
  pointer_down = in.left_held;
  // Forgets a press begun before the focus was lost, so that it cannot be completed by a release
  // after the focus returns.
  if (!in.focused) {
    pointer_press.clear();
    pointer_intent.clear();
    pointer_down = false;
  }
  const bool pressed = in.focused && in.left_pressed, released = in.focused && in.left_released;
  const std::string activate = in.focused && (in.enter || in.space) ? key_focus : std::string();
  pointer_hand =
      InputPass(toolkit::Pointer{pointer_x, pointer_y, pointer_down, pressed, released}, activate);
  return {};
}

std::pair<int, int> Ui::Layout(int outside_w, int outside_h) {
  width = std::max(outside_w, gfx::kDefaultMinSize.width);
  height = std::max(outside_h, gfx::kDefaultMinSize.height);
  return {width, height};
}

void Ui::Apply(const TaskResult& r) {
  std::visit([this](const auto& m) { On(m); }, r);
}

void Ui::On(const StateSeen& r) { ApplyState(r.observed_at, r.state); }

void Ui::On(const MainDone& r) {
  // A result whose action number is no longer current belongs to a superseded start or stop; its
  // state and error are both ignored.
  if (closing || r.action != action) return;
  if (r.start && busy == Busy::kStart) busy = Busy::kNone;
  ApplyState(r.seen.observed_at, r.seen.state);
  if (r.err) action_error = ShortFailure(r.err.Message());
}

void Ui::On(const RoomsAnswer& r) {
  // A rejected answer leaves query_cancel alone, since it may belong to a newer query that is
  // still running.
  if (ApplyRooms(r)) query_cancel = nullptr;
}

void Ui::On(const Closed& r) {
  ApplyState(r.seen.observed_at, r.seen.state);
  close_done = true;
  close_error = r.err;
}

void Ui::On(const TaskFailed& r) { fatal_err = r.err; }

void Ui::On(const WindowCancelled&) { BeginClose(); }

void Ui::On(const ConfigurationRead& r) {
  configuration_loaded = true;
  configured = r.configured;
}

void Ui::On(const ShellCommand& r) {
  if (!closing) ApplyShell(r.command);
}

void Ui::ApplyState(Time observed_at, const app::State& s) {
  // Observe overwrites the state, so it hands back the old online flag and phase for the
  // notification. A snapshot that is not applied, such as one older than the current state, has no
  // effects at all.
  const Observed o = Observe(observed_at, s);
  if (!o.applied) return;
  if (o.rooms_reset) CancelQuery();
  NotifyTransition(o.was_online, o.old_phase);
  DescribeShell();
}

void Ui::CancelQuery() {
  if (query_cancel) query_cancel();
  query_cancel = nullptr;
}

void Ui::InvalidateRooms() {
  CancelQuery();
  ResetRooms();
}

// At most one query is awaited at a time. The next one is due 15 s after the start of the last,
// not after its answer. Generation, request and lease are copied here on the loop thread and
// return with the answer, which lets ApplyRooms drop one that is out of date.
void Ui::RefreshRooms() {
  if (!RoomSessionActive() || query_loading || now < next_query) return;
  auto [qctx, qcancel] = base::WithTimeout(shared_->ctx, kRoomQueryLimit);
  query_cancel = qcancel;
  query_loading = true;
  ++request;
  next_query = now + kRoomQueryPeriod;
  std::shared_ptr<Shared> s = shared_;
  s->Launch("room query", [s, qctx = qctx, qcancel = qcancel, gen = generation, req = request,
                           lease = LeaseIdentity(state)] {
    lobby::Query q;
    q.page = 1;
    q.page_size = 8;
    q.only_current = true;
    RoomsAnswer r;
    const Steady::time_point t0 = Steady::now();
    r.err = s->controller->SearchLobby(qctx, q, &r.lobby);
    if (r.err) LogRoomFailure(req, Steady::now() - t0, r.err);
    r.generation = gen;
    r.request = req;
    r.lease = lease;
    // A failed query is delivered too, so the loop learns that it is over.
    s->Deliver(std::move(r));
    qcancel();
  });
}

void Ui::EnsureClose() {
  std::shared_ptr<Shared> s = shared_;
  const Steady::duration limit = OrDefault(options.close_timeout, kCloseLimit);
  // The close flow and cleanup both come here; the flag makes the controller's Close run once,
  // with the limit counted from the first call.
  std::call_once(s->close_once, [&] {
    auto fin = std::make_shared<Signal>();
    s->close_finished = fin;
    // A fresh context: the window context is already cancelled when the close begins.
    auto [cctx, ccancel] = base::WithTimeout(base::Context::Background(), limit);
    s->close_deadline = *cctx.Deadline();
    s->close_cancel = ccancel;
    s->LaunchChecked("close", [s, cctx = cctx, ccancel = ccancel, fin] {
      Closed r;
      base::Error crash;
      // Caught here rather than in LaunchChecked, because a crash must still raise close_finished;
      // otherwise cleanup would wait out the whole limit.
      try {
        r.err = s->controller->Close(cctx);
        r.seen.observed_at = WallNow();
        r.seen.state = s->controller->Snapshot();
        if (!r.err && r.seen.state.running) r.err = ErrActiveSession;
      } catch (...) {
        crash = PanicFailure("close", CurrentExceptionType());
        r.err = MergeErrors(r.err, crash);
      }
      {
        std::lock_guard lock(s->close_mu);
        s->close_result = r;
      }
      // Raised after the result is stored, because cleanup reads it on this signal, and before
      // ccancel, which wakes the deadline task: that task must find the close finished.
      fin->Raise();
      ccancel();
      s->Deliver(std::move(r));
      // The crash guard's own work, done here so one error value travels both ways.
      if (crash) s->Deliver(TaskFailed{crash});
      return crash;
    });
    // Reports a Close that ignores its context, so the loop ends with an error instead of waiting
    // for a Closed that may not come.
    s->Launch("close deadline", [s, cctx = cctx, fin] {
      cctx.Wait();
      if (fin->Raised() || !base::Is(cctx.Err(), base::ErrDeadlineExceeded)) return;
      s->Deliver(TaskFailed{base::Errorf("desktop cleanup timed out: %w", cctx.Err())});
    });
  });
}

base::Error Ui::Cleanup() {
  if (cleaned_) return cleanup_err_;
  cleaned_ = true;
  cleanup_err_ = CleanupOnce();
  return cleanup_err_;
}

base::Error Ui::CleanupOnce() {
  std::shared_ptr<Shared> s = shared_;
  s->cancel();
  CancelQuery();
  // Releases tasks blocked on a full queue. The loop takes no more results, so without this they
  // would hold up the join below.
  s->results.Done();
  EnsureClose();
  // Waits 100 ms past the close's own deadline. With a 45 s limit that is 45.1 s after the close
  // began; if cleanup starts later than that, 1 ms remains for a look at the signal.
  const Steady::time_point wait_until = std::max(s->close_deadline + std::chrono::milliseconds(100),
                                                 Steady::now() + std::chrono::milliseconds(1));
  base::Error err;
  if (s->close_finished->WaitUntil(wait_until)) {
    std::lock_guard lock(s->close_mu);
    err = s->close_result.err;
  } else {
    err = base::Errorf("desktop controller cleanup did not return: %w", base::ErrDeadlineExceeded);
  }
  return MergeErrors(err, JoinTasks(s->tasks, OrDefault(options.join_timeout, kJoinLimit)));
}

base::Error Ui::RunWithCleanup(const std::function<base::Error()>& f) {
  base::Error err;
  try {
    err = f();
  } catch (...) {
    // The original exception goes on to the caller, so a cleanup error can only be logged.
    const base::Error c = Cleanup();
    if (c) {
      LogLine(base::Sprintf("desktop cleanup after panic result=failed error_type=%T",
                            ErrorTypeName(c)));
    }
    throw;
  }
  return MergeErrors(err, Cleanup());
}

void Ui::ReloadConfiguration() {
  std::shared_ptr<Shared> s = shared_;
  s->Launch("configuration",
            [s] { s->Deliver(ConfigurationRead{s->controller->Settings().configured}); });
}

void Ui::StartMainTask(Busy which) {
  const bool start = which == Busy::kStart;
  std::shared_ptr<Shared> s = shared_;
  // The action number is copied so that MainDone can be matched on return. The snapshot is taken
  // after the call, so the result carries the state that the call left.
  s->Launch(start ? "start" : "stop", [s, start, act = action] {
    MainDone r{.start = start, .action = act};
    if (start) {
      r.err = s->controller->Start();
    } else {
      s->controller->Stop();
    }
    r.seen.observed_at = WallNow();
    r.seen.state = s->controller->Snapshot();
    s->Deliver(std::move(r));
  });
}

}  // namespace pellmora::desktop
