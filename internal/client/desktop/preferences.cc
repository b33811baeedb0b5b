/*
 * Reads and writes the small JSON file of preferences, and keeps the writing off the caller's
 * thread. File is the form on disk, and CloseActionName supplies its words in both directions.
 * PreferencesWriter::Save queues copies under mu_, Run takes them out one by one and writes them,
 * and Close sets closing_ and joins the thread once the queue is empty.
 */
#include "internal/client/desktop/preferences.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/paths.h"

namespace pellmora::desktop {
namespace {

// The file's form of Preferences.
struct File {
  // Kept as text so that an unknown word still decodes and the other field of the file counts.
  std::string close_action;
  bool background_hint = false;

  // Default values are left out, so untouched preferences encode as "{}".
  static auto JsonFields() {
    return std::make_tuple(
        base::JsonField("close_action", &File::close_action, base::kOmitEmpty),
        base::JsonField("background_hint_shown", &File::background_hint, base::kOmitEmpty));
  }
};

}  // namespace

std::string_view CloseActionName(CloseAction action) {
  switch (action) {
    case CloseAction::kAsk:
      return "";
    case CloseAction::kTray:
      return "tray";
    case CloseAction::kExit:
      return "exit";
  }
  return "";
}

std::string PreferencesPath() {
  base::Result<std::string> dir = base::UserConfigDir();
  if (!dir.ok()) return "";
  return *dir + "/Pellmora/ui.json";
}

Preferences LoadPreferences(const std::string& path) {
  Preferences defaults{.path = path};
  if (path.empty()) return defaults;
  // The extra byte tells a file of exactly 16,384 bytes, which is accepted, from a longer one.
  base::Result<std::string> data = base::ReadFileUpTo(path, kPreferencesMaxBytes + 1);
  if (!data.ok() || data->size() > kPreferencesMaxBytes) return defaults;
  File f;
  if (base::DecodeJson(*data, &f)) return defaults;
  Preferences p{.background_hint = f.background_hint, .path = path};
  // Any other word, in any other case, means asking.
  for (CloseAction a : {CloseAction::kTray, CloseAction::kExit}) {
    if (f.close_action == CloseActionName(a)) p.close_action = a;
  }
  return p;
}

base::Error Preferences::Save() const {
  if (path.empty()) return {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  }
  const File f{.close_action = std::string(CloseActionName(close_action)),
               .background_hint = background_hint};
  return base::WriteFileAtomic(path, base::EncodeJsonIndent(f), 0600,
                               {.sync = false, .temp_prefix = ".ui-"});
}

// thread_ is the last member declared, so the mutex, the condition and the queue exist before Run
// uses them.
PreferencesWriter::PreferencesWriter() : thread_([this] { Run(); }) {}

PreferencesWriter::~PreferencesWriter() { Close(); }

void PreferencesWriter::Save(Preferences prefs) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(prefs));
  }
  cv_.notify_one();
}

void PreferencesWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  // Joining twice would throw. call_once also makes a second concurrent caller wait until the join
  // is done.
  std::call_once(join_once_, [this] { thread_.join(); });
}

void PreferencesWriter::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Empty here implies closing_, so saves queued before Close are still written.
    if (queue_.empty()) return;
    Preferences next = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the disk work, so Save does not wait for it.
    lock.unlock();
    (void)next.Save();  // a failed save leaves the choice in memory only
    lock.lock();
  }
}

}  // namespace pellmora::desktop
