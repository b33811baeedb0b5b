// The window's preferences file ui.json: the remembered answer of the close prompt and whether
// the background notice was given. Reading never fails (anything unusable gives the defaults);
// writes go through one writer that saves copies one at a time, in the order asked.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_PREFERENCES_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_PREFERENCES_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace pellmora::desktop {

// Files larger than this are ignored as a whole.
inline constexpr size_t kPreferencesMaxBytes = 16384;

// The remembered answer of the close prompt.
enum class CloseAction {
  kAsk,   // ask each time
  kTray,  // hide to the background
  kExit,  // exit the client
};

// The word the file and the shell use for an action: "", "tray" or "exit".
std::string_view CloseActionName(CloseAction action);

struct Preferences {
  CloseAction close_action = CloseAction::kAsk;
  bool background_hint = false;  // the background notice was given once
  std::string path;              // where the file lives; not part of it

  // Writes the file (folders 0700, file 0600, replaced atomically, no flush to disk). An empty
  // path writes nothing. Blocks.
  base::Error Save() const;
};

// "Pellmora/ui.json" in the user configuration folder; empty when that folder is unknown.
std::string PreferencesPath();

// The preferences at path, or the defaults (with that path) when the path is empty or the file
// is missing, unreadable, longer than kPreferencesMaxBytes or malformed. Reads at most one byte
// past the limit. Blocks.
Preferences LoadPreferences(const std::string& path);

// Saves copies of the preferences on its own thread, one at a time and in the order given, so
// the file ends with the latest copy. Failures are ignored: the caller keeps its choice in memory.
// Save and Close are thread-safe.
class PreferencesWriter {
 public:
  PreferencesWriter();
  ~PreferencesWriter();  // Close
  PreferencesWriter(const PreferencesWriter&) = delete;
  PreferencesWriter& operator=(const PreferencesWriter&) = delete;

  // Queues a copy; ignored after Close.
  void Save(Preferences prefs);
  // Writes what is queued, then ends the thread. Idempotent.
  void Close();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Preferences> queue_;  // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  std::once_flag join_once_;
  std::thread thread_;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_PREFERENCES_H_
