// The window's background tasks: the controller view they call, the typed results they send
// back, the bounded queue that carries results to the loop thread, and the counted set of tasks.
//
// Tasks never touch the window record: each gets by value what it needs when started and reports
// back through Deliver with one of the result types below; the loop thread applies each type with
// the record's handler of that type. Everything here is thread-safe unless said otherwise.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_TASKS_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_TASKS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/client/account/account.h"
#include "internal/client/app/controller.h"
#include "internal/client/lobby/lobby.h"
#include "internal/client/update/update.h"

namespace pellmora::desktop {

using Time = std::chrono::system_clock::time_point;

// The window's view of the client controller. Every operation is called from a background task,
// never from the loop thread; implementations must be thread-safe.
class Controller {
 public:
  virtual ~Controller() = default;
  // Asks the account service for a device code; fails with the controller's closed error once it
  // closes.
  virtual base::Error BeginLogin(const base::Context& ctx, account::Device* device) = 0;
  // Closes the controller: returns the close's result, or ctx's error when ctx ends first.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // Waits for the player to approve the device login.
  virtual base::Error FinishLogin(const base::Context& ctx, const account::Device& device,
                                  app::AccountInfo* account) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
  // Searches the public lobby; the controller fills in the current address and ports.
  virtual base::Error SearchLobby(const base::Context& ctx, const lobby::Query& query,
                                  lobby::Result* out) = 0;
  virtual app::Settings Settings() = 0;
  virtual app::State Snapshot() = 0;
  virtual base::Error Start() = 0;
  virtual void Stop() = 0;
};

// The controller's state as observed.
struct StateSeen {
  Time observed_at{};  // taken just before the Snapshot call
  app::State state;
};

// The main button's Start or Stop returned; the state observed right after.
struct MainDone {
  bool start = false;   // Start, else Stop
  uint64_t action = 0;  // the click it answers
  base::Error err;      // Start's failure
  StateSeen seen;
};

// The room query's answer for one lease.
struct RoomsAnswer {
  uint64_t generation = 0, request = 0;
  std::string lease;  // LeaseIdentity when asked
  base::Error err;
  lobby::Result lobby;
};

// The controller's Close returned (or failed); the state observed right after.
struct Closed {
  base::Error err;
  StateSeen seen;
};

// A task failed in a way that ends the window.
struct TaskFailed {
  base::Error err;
};

// The window context was cancelled.
struct WindowCancelled {};

// The client's settings were read.
struct ConfigurationRead {
  bool configured = false;
};

// The logout returned.
struct LoggedOut {
  base::Error err;
};

// The account service's device code, for the login dialog of generation gen.
struct LoginDevice {
  uint64_t gen = 0;
  base::Error err;
  account::Device device;
};

// The device login ended, for the login dialog of generation gen.
struct LoginDone {
  uint64_t gen = 0;
  base::Error err;
  app::AccountInfo account;
};

// A newer release was found.
struct UpdateFound {
  update::Info info;
};

// The download reached a new whole percentage.
struct UpdateProgress {
  int64_t done = 0, total = 0;
};

// The install and restart ended: the failure to show, or nothing when the restart began.
struct UpdateDone {
  base::Error err;
};

// A command of the platform shell ("show", "exit", "close-ask", "close-exit", "close-hide").
struct ShellCommand {
  std::string command;
};

// One message from a task to the loop.
using TaskResult = std::variant<StateSeen, MainDone, RoomsAnswer, Closed, TaskFailed,
                                WindowCancelled, ConfigurationRead, LoggedOut, LoginDevice,
                                LoginDone, UpdateFound, UpdateProgress, UpdateDone, ShellCommand>;

// The bounded queue of results. A sender waits while it is full; once Done has been called every
// result is dropped and waiting senders return.
class ResultQueue {
 public:
  static constexpr size_t kCapacity = 32;

  // wake asks for one more frame; it is called after each successful put.
  explicit ResultQueue(std::function<void()> wake);

  // The window's deliver: drops r after Done, else waits for room (or Done), then wakes the loop.
  void Deliver(TaskResult r);
  // Takes at most max results without waiting, oldest first.
  std::vector<TaskResult> Take(size_t max);
  // Raises the done signal (once): results are dropped from now on and senders are released.
  void Done();
  bool IsDone();
  // Replaces the wake function (the window sets it once its library is ready).
  void SetWake(std::function<void()> wake);
  // The number of waiting senders (for tests).
  int waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TaskResult> items_;  // guarded by mu_
  bool done_ = false;             // guarded by mu_
  int waiting_ = 0;               // guarded by mu_
  std::function<void()> wake_;    // guarded by mu_; called outside it
};

// Closes tasks (further tasks are refused) and waits up to limit for the running ones. Returns
// their failures, plus "desktop background tasks did not finish" when the limit passed first; the
// tasks still running then are left to end on their own threads. Not from one of the tasks.
base::Error JoinTasks(base::TaskGroup& tasks, std::chrono::steady_clock::duration limit);

// a and b as one error: the one alone when the other is empty or already found inside it.
base::Error MergeErrors(const base::Error& a, const base::Error& b);

// "desktop <name> failed unexpectedly (<type>)" for an exception of the given type name.
base::Error PanicFailure(const std::string& name, const std::string& type);

// The type name of the exception in flight; call only inside a catch block.
std::string CurrentExceptionType();

// A one-shot signal that threads can wait on.
class Signal {
 public:
  void Raise();
  bool Raised();
  // Waits until raised or deadline; true when raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_TASKS_H_
