// The window's interaction: what the player does and what it starts. Ui applies task results to
// its Model (model.h), runs the room query schedule, takes each frame's input (an input pass over
// the topmost layer's controls, described once in page.h; keyboard focus) and runs the flows
// (login, update, shell) and the close flow; its tasks report back through the result queue.
//
// Ui is the loop thread's record: only the window's loop thread reads or writes its fields
// (tests drive it from their own single thread). Background tasks reach only the shared part
// (controller, queue, worker set, close bookkeeping), which outlives the record while a task runs.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_UI_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_UI_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/desktop/model.h"
#include "internal/client/desktop/rooms.h"
#include "internal/client/desktop/shell_flow.h"
#include "internal/client/desktop/tasks.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/theme.h"
#include "internal/client/desktop/update_flow.h"
#include "internal/gfx/window.h"

namespace pellmora::desktop {

using Steady = std::chrono::steady_clock;

inline constexpr auto kObservePeriod = std::chrono::milliseconds(500);
inline constexpr auto kRoomQueryPeriod = std::chrono::seconds(15);
inline constexpr auto kRoomQueryLimit = std::chrono::seconds(45);
inline constexpr auto kCloseLimit = std::chrono::seconds(45);
inline constexpr auto kJoinLimit = std::chrono::seconds(5);
inline constexpr auto kToastTime = std::chrono::seconds(3);
inline constexpr auto kRecoveredToastTime = std::chrono::seconds(10);
inline constexpr size_t kResultsPerFrame = 32;

// "desktop controller returned from cleanup with an active session".
extern const base::Error ErrActiveSession;

// The window's layers that take input; only the topmost one's controls react.
enum class Layer {
  kNone,  // closing: nothing reacts
  kClose,
  kPrompt,
  kLogin,
  kUpdate,
  kMenu,  // the account menu, with the account button that closes it
  kMain,
};

// Measures a text's advance width at a size; the window's font, or a fixed estimate in tests.
using Measure = std::function<double(const std::string& text, double size)>;

// Seams of the window for tests; the defaults are the window's real limits.
struct Options {
  Steady::duration close_timeout{0};  // zero or negative: 45 s
  Steady::duration join_timeout{0};   // zero or negative: 5 s
  // How often the controller's state is read; zero or negative: kObservePeriod. Each reading
  // brings a frame, so a harness that waits for frames shortens it.
  Steady::duration observe_period{0};
  // The update service's calls; without check_for_update no release is looked for (the client
  // passes DefaultUpdateHooks).
  UpdateHooks update;
  // Called on the loop thread after each frame is drawn: a harness driving the real window waits
  // for frames instead of guessing how long one takes.
  std::function<void()> drawn;
};

// What background tasks share with the loop. Kept alive by every running task.
struct Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(std::shared_ptr<Controller> c) : controller(std::move(c)), results(nullptr) {}

  std::shared_ptr<Controller> controller;
  ResultQueue results;
  base::TaskGroup tasks;  // the tasks ignore its context: each is given the one it needs
  base::Context ctx;      // the window context
  base::CancelFunc cancel;

  // Close bookkeeping (desktopLifetime).
  std::once_flag close_once;
  std::shared_ptr<Signal> close_finished;
  std::mutex close_mu;
  Closed close_result;  // guarded by close_mu; read after close_finished is raised
  Steady::time_point close_deadline{};
  base::CancelFunc close_cancel;

  // Starts fn as a task named name inside the crash guard. False when refused (once the tasks
  // are joined).
  bool Launch(const std::string& name, std::function<void()> fn);
  // Launch for a task that reports a failure of its own; the failure comes back from the join.
  bool LaunchChecked(const std::string& name, std::function<base::Error()> fn);
  void Deliver(TaskResult r) { results.Deliver(std::move(r)); }
};

class Ui : public Model {
 public:
  // Builds the record around a controller; parent is the context given to Run. Starts nothing.
  Ui(const base::Context& parent, std::shared_ptr<Controller> controller, Options options = {});
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Sets the controller; before StartTasks.
  void SetController(std::shared_ptr<Controller> c) { shared_->controller = std::move(c); }
  // The window context.
  const base::Context& context() const { return shared_->ctx; }

  // Starts the "configuration", "context cancellation", "observation" and "update check" tasks.
  void StartTasks();

  // One frame: applies results, runs the exit checks and the input of this frame. Returns
  // gfx::ErrTermination for a regular end, another error for a failure, empty to go on.
  base::Error Update(const gfx::Input& in);
  // Stores the logical size (at least gfx::kDefaultMinSize) and returns it.
  std::pair<int, int> Layout(int outside_w, int outside_h);

  // Applies one task result with the handler of its type.
  void Apply(const TaskResult& r);
  void ApplyState(Time observed_at, const app::State& s);

  // Room query schedule: InvalidateRooms starts it over and cancels the running query.
  void InvalidateRooms();
  void RefreshRooms();

  // Close and cleanup. Cleanup runs once; every call returns its error.
  void EnsureClose();
  base::Error Cleanup();
  // Runs f, then Cleanup on every way out (see the window's Run).
  base::Error RunWithCleanup(const std::function<base::Error()>& f);

  // Input (see page.h for the controls) and the close flow.
  Layer TopLayer() const;
  // The reacting controls of this frame's state, in focus order.
  std::vector<toolkit::ControlEntry> Controls();
  // Tab (Shift+Tab when backwards): the focus moves among the enabled reacting controls.
  void AdvanceFocus(bool backwards);
  // One pass with the pointer's press and release at (x, y); an outside press closes the menu.
  void PointerInput(bool pressed, bool released, double x, double y);
  // Clicks the enabled reacting control id, as Enter on it does; false when there is none.
  bool Activate(const std::string& id);
  bool MainEnabled() const;
  void MainAction();
  void RequestClose();
  void RequestExit();
  void PromptHide();
  void PromptExit();
  void CancelPrompt();
  void CancelClose();
  void BeginClose();

  // The login flow: the device-login dialog, logout, the account website and copying.
  void StartLogin();
  void CancelLogin();
  void ReopenBrowser();
  void CopyLoginLink();
  void Logout();
  void ReloadConfiguration();
  void OpenSite();
  void CopyConnect();
  // The update flow: the dialog's buttons and the footer notice.
  void StartUpdate();
  void OpenUpdatePage();
  void ReopenUpdate();
  void DismissUpdate();
  bool SelfUpdateSupported() const;
  // The shell flow: hiding to the background, the remembered close choice, what the shell shows
  // and announces, and its commands. Nothing happens without an installed shell.
  void Background();
  void SetCloseAction(CloseAction action);
  void DescribeShell();
  void NotifyTransition(bool was_online, std::optional<app::Phase> old_phase);
  void ApplyShell(const std::string& command);

  // The shared part (controller, queue, tasks).
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  // --- The record; loop thread only. ---
  Options options;
  Measure measure;  // set by the window; tests may set their own
  // Open an address in the browser and put text on the clipboard, on the loop thread, returning
  // at once. Set by the window (tests set their own); unset, they fail.
  std::function<base::Error(const std::string&)> open_browser, copy_text;
  int width = gfx::kDefaultSize.width, height = gfx::kDefaultSize.height;
  std::string key_focus;
  double pointer_x = 0, pointer_y = 0;
  bool pointer_down = false;
  std::string pointer_press, pointer_intent;
  bool pointer_hand = false;  // the cursor shape the frame asks for

  bool confirm_close = false, close_done = false;
  base::Error close_error, fatal_err;
  base::CancelFunc query_cancel;  // the running room query's
  // The preferences, the platform shell (installed by the window once visible) and whether the
  // window is hidden to the background.
  ShellFlow shell_flow{Preferences{}, nullptr};
  bool close_prompt = false, close_remember = false;

 private:
  // Cancels the running room query, if any.
  void CancelQuery();

  // The handlers of the task results, one per type.
  void On(const StateSeen& r);
  void On(const MainDone& r);
  void On(const RoomsAnswer& r);
  void On(const Closed& r);
  void On(const TaskFailed& r);
  void On(const WindowCancelled& r);
  void On(const ConfigurationRead& r);
  void On(const LoggedOut& r);
  void On(const LoginDevice& r);
  void On(const LoginDone& r);
  void On(const UpdateFound& r);
  void On(const UpdateProgress& r);
  void On(const UpdateDone& r);
  void On(const ShellCommand& r);

  base::Error CleanupOnce();
  // One input pass over the top layer's controls with the pointer's press and release and the
  // activation of a control by id; returns whether an enabled one is under the pointer.
  bool InputPass(const toolkit::Pointer& pointer, const std::string& activate,
                 std::vector<toolkit::ControlEntry>* controls = nullptr);
  void StartMainTask(Busy which);

  std::shared_ptr<Shared> shared_;
  bool cleaned_ = false;
  base::Error cleanup_err_;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_UI_H_
