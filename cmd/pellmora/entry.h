// The command entry of the pellmora executable: picks the command from the first argument, runs
// it under a crash guard with a context that SIGINT and SIGTERM cancel, and presents a failure.
#ifndef PELLMORA_CMD_PELLMORA_ENTRY_H_
#define PELLMORA_CMD_PELLMORA_ENTRY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmora::cmd {

// The result of a command whose own work crashed (an exception escaped it).
extern const base::Error ErrCommandCrashed;

// The state of one command run.
struct Invocation {
  // The process arguments after the program name.
  std::vector<std::string> args;
  // Releases the single-instance guard; set only by a gui start that took it.
  std::function<base::Error()> close_guard;

  // Builds the command context, dispatches by the command word and returns the command's
  // failure. Blocks until the command returns.
  base::Error Run();
};

using Presenter = std::function<void(const base::Error&)>;

// Runs one command from args under RunSafely; on failure calls presenter (when given); then
// releases the guard the command took, on every way out. Returns the command's failure.
base::Error RunWithPresenter(std::vector<std::string> args, const Presenter& presenter);

// Calls fn; an exception escaping it becomes ErrCommandCrashed. Tasks that fn started are outside
// the guard.
base::Error RunSafely(const std::function<base::Error()>& fn);

// The presenter of the executable: "Pellmora: <text>" on standard error, then ShowGUIError.
void Present(const std::vector<std::string>& args, const base::Error& err);

// True for a desktop start: no argument, or the first one exactly "gui".
bool IsDesktopStart(const std::vector<std::string>& args);

// Shows err in a modal alert when the process is a desktop start (no argument, or the first one
// "gui"), unless err is a window that could not open on its display (no alert could either);
// otherwise does nothing. Waits for the alert, at most 35 seconds plus 1 to abandon it;
// a failing alert tool is ignored.
void ShowGUIError(const std::vector<std::string>& args, const base::Error& err);

// The help text, ending with one newline.
std::string HelpText();

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_ENTRY_H_
