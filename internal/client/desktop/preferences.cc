#include "internal/client/desktop/preferences.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"

namespace pellmora::desktop {

std::string PreferencesPath() {
  base::Result<std::string> dir = base::UserConfigDir();
  if (!dir.ok()) return "";
  return *dir + "/Pellmora/ui.json";
}

Preferences LoadPreferences(const std::string& path) {
  Preferences defaults{.path = path};
  if (path.empty()) return defaults;
  base::Result<std::string> data = base::ReadFileUpTo(path, kPreferencesMaxBytes + 1);
  if (!data.ok() || data->size() > kPreferencesMaxBytes) return defaults;
  Preferences p;
  if (base::DecodeJson(*data, &p)) return defaults;
  if (p.close_action != "tray" && p.close_action != "exit") p.close_action.clear();
  p.path = path;
  return p;
}

base::Error Preferences::Save() const {
  if (path.empty()) return {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  }
  return base::WriteFileAtomic(path, base::EncodeJsonIndent(*this), 0600,
                               {.sync = false, .temp_prefix = ".ui-"});
}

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
  std::call_once(join_once_, [this] { thread_.join(); });
}

void PreferencesWriter::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Preferences next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    (void)next.Save();  // a failed save leaves the choice in memory only
    lock.lock();
  }
}

}  // namespace pellmora::desktop
