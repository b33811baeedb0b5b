// The desktop start's failure alert and the bounded run of a platform tool.
#ifndef PELLMORA_CMD_PELLMORA_ALERT_H_
#define PELLMORA_CMD_PELLMORA_ALERT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora::cmd {

// The AppleScript of the macOS alert; the message arrives as its first argument.
extern const char kMacAlertScript[];

// The macOS alert: osascript with the fixed script and text as the script's argument.
std::vector<std::string> MacAlertArgv(std::string_view text);
// The Linux alert: a zenity error dialog with text as a plain (not markup) argument, under a
// UTF-8 locale; empty when there is no display or no zenity.
std::vector<std::string> LinuxAlertArgv(std::string_view text);
// The alert command of this platform; empty when the platform has none.
std::vector<std::string> AlertArgv(std::string_view text);

// Starts argv[0] (an absolute path) with argv, without a shell, its standard streams on
// /dev/null, and waits for it at most limit; past the limit it is killed and given grace more to
// be reaped before it is abandoned. Returns true when the tool ran and exited by itself.
bool RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
             std::chrono::milliseconds grace);

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_ALERT_H_
