// Self-update client: asks the update service for the latest release, validates its answer,
// compares versions, and provides the start-up helpers of a self-update (waiting for the
// predecessor process, removing leftovers, restarting the executable).
//
// This build cannot replace itself: CanApply is false and Apply refuses with
// ErrUpdateUnsupported, so the window sends the player to the release's download page.
#ifndef PELLMORA_INTERNAL_CLIENT_UPDATE_UPDATE_H_
#define PELLMORA_INTERNAL_CLIENT_UPDATE_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

namespace pellmora::update {

// "此平台不支持自动更新，请从下载页安装新版本": Apply on a platform that cannot replace itself.
extern const base::Error ErrUpdateUnsupported;
// "下载的更新包大小不正确" and "下载的更新包校验失败": a downloaded package is not the one named.
extern const base::Error ErrDownloadSize;
extern const base::Error ErrDownloadDigest;
// "更新包中缺少客户端程序", "更新包中的客户端程序无效", "服务器没有提供此平台的更新包".
extern const base::Error ErrEntryMissing;
extern const base::Error ErrEntryInvalid;
extern const base::Error ErrNoPackage;

// Decimal process id of the process that started this one during a self-update.
inline constexpr char kWaitEnv[] = "PELLMORA_UPDATE_WAIT";

// The operating system and architecture of this build, as the update service names them
// ("darwin", "linux", "windows"; "amd64", "arm64").
extern const char kBuildOS[];
extern const char kBuildArch[];

// The release package, when the service offers one.
struct Download {
  std::string url;     // empty: no package
  std::string sha256;  // 64 lower-case hexadecimal characters after validation
  int64_t size = 0;    // bytes
  std::string entry;   // path of the client program inside the package

  static auto JsonFields() {
    return std::make_tuple(
        base::JsonField("url", &Download::url), base::JsonField("sha256", &Download::sha256),
        base::JsonField("size", &Download::size), base::JsonField("entry", &Download::entry));
  }
};

// The update service's answer.
struct Info {
  std::string version;      // latest release
  std::string min_version;  // oldest version still accepted; may be empty
  std::string notes;        // release notes, plain text
  std::string page;         // HTTPS address of the download page; may be empty
  Download download;

  static auto JsonFields() {
    return std::make_tuple(
        base::JsonField("version", &Info::version),
        base::JsonField("min_version", &Info::min_version), base::JsonField("notes", &Info::notes),
        base::JsonField("page", &Info::page), base::JsonField("download", &Info::download));
  }
};

// Asks base_url + "/api/v1/client/latest" for the latest release (10 s limit) and validates the
// answer. Transport failures come back unchanged (the context's error when it ended); the
// service's own failures as "update check: ...". Blocks; thread-safe.
base::Result<Info> Check(const base::Context& ctx, std::string_view base_url,
                         std::string_view current_version, std::string_view os,
                         std::string_view arch);

// True when a and b both parse and a is newer.
bool Newer(std::string_view a, std::string_view b);
// True when info names a minimum version newer than current.
bool Required(const Info& info, std::string_view current);

// Whether this build can replace itself: false here.
bool CanApply();
// Downloads and installs the release where the platform supports it; here always
// ErrUpdateUnsupported with nothing downloaded.
base::Error Apply(const base::Context& ctx,
                  const std::function<void(int64_t done, int64_t total)>& progress,
                  const Info& info);

// Starts path with args, standard streams on the null device, and kWaitEnv set to this process's
// id (replacing any entry of that name in any letter case). Does not wait for the new process.
// Fails when it cannot be started.
base::Error Relaunch(const std::string& path, const std::vector<std::string>& args);
// Relaunch of the running executable with this process's arguments.
base::Error RelaunchSelf();

// Removes the update leftovers beside exe: exe + ".old", exe + ".new" and
// ".pellmora-update-*.zip"; failures are ignored.
void Cleanup(const std::string& exe);
// Cleanup of the running executable (symbolic links resolved); does nothing when its path is
// unknown.
void CleanupExecutable();

// Waits until the process named by value (decimal id) has gone, probing every 100 ms: true when
// it is gone or value names none (not a positive number, or this process), false after limit or
// once ctx has ended. alive defaults to ProcessAlive.
bool WaitForPredecessor(std::string_view value, std::chrono::milliseconds limit,
                        const std::function<bool(int)>& alive = {},
                        const base::Context& ctx = base::Context::Background());
// Reads and removes kWaitEnv from the environment, then waits up to 20 s for that process, or
// until ctx ends. Not thread-safe with other environment changes.
bool WaitFromEnvironment(const base::Context& ctx = base::Context::Background());
// True when a process with that id exists, also when it belongs to another user.
bool ProcessAlive(int pid);

// Validation pieces, exposed for tests.
struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
// "1.2.3" or "v1.2.3" with surrounding white space; no signs, no leading zeros.
std::optional<Version> ParseVersion(std::string_view text);
// Checks and cleans the answer in place (optional fields that are malformed are cleared); fails
// with "invalid version", "invalid download URL", "invalid download hash", "invalid download
// size" or "invalid download entry". base_scheme is the lower-case scheme of the service URL.
base::Error Validate(Info* info, std::string_view base_scheme);
// The text is a URL of that scheme with a host and without quotes, back-quotes, spaces or line
// breaks.
bool WebURL(std::string_view text, std::string_view scheme);
// The cleaned relative slash-separated path of a package entry, or nothing when unsafe.
std::optional<std::string> CleanEntry(std::string_view entry);

}  // namespace pellmora::update

#endif  // PELLMORA_INTERNAL_CLIENT_UPDATE_UPDATE_H_
