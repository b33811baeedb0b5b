/*
 * Builds a small Lua mod for a game copy, writes it there and later checks it against recorded
 * hashes. AdapterFiles reads the installed mod settings and returns three file bodies keyed by
 * path relative to the game root, so the same keys work under the installation, the staging
 * directory and the finished copy. InstallAdapter writes such a map below staging, and
 * AdapterHashes turns it into the path-to-hash form that VerifyAdapter compares with the files on
 * disk. The installed game is only read, and no state is kept between calls.
 */
#include "internal/client/gamecopy/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/client/gamecopy/errors.h"
#include "internal/client/gamecopy/fsutil.h"
#include "internal/client/gamecopy/hash.h"

namespace pellmora::gamecopy {
namespace {

// In bytes, 1048576; a file of exactly this size is still accepted.
constexpr size_t kMaxModSettings = 1 << 20;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kPortPlaceholder = "__MASTER_PORT__";

// The same for every port, so its hash never varies between copies; only modmain.lua depends on
// the port.
constexpr std::string_view kModInfo =
    "name = \"Pellmora Private Host Connector\"\n"
    "description = \"Connects this private game copy to its allocated local Master port.\"\n"
    "author = \"Pellmora\"\n"
    "version = \"0.2.0\"\n"
    "api_version = 10\n"
    "dst_compatible = true\n"
    "dont_starve_compatible = false\n"
    "client_only_mod = true\n"
    "all_clients_require_mod = false\n"
    "priority = -1000000\n";

// The name in ForceEnableMod has to match the directory AdapterFiles creates from kAdapterName.
// The final newline matters too: without it, the first line of the copied settings would become
// part of the Lua comment.
constexpr std::string_view kModSettingsHeader =
    "-- Pellmora private-copy integration: enable only the generated client adapter.\n"
    "ForceEnableMod(\"pellmora_host_connector\")\n"
    "-- Original copied settings follow unchanged.\n";

// The hook, run by the game's mod loader inside the copy. Its only placeholder is the Master port.
constexpr std::string_view kModMainTemplate =
    R"lua(-- Generated only inside the private Pellmora game copy.
-- Ordinary client-mod hook; no archive edits or integrity-check overrides.
local G = GLOBAL
local MASTER_PORT = __MASTER_PORT__

if G.TheNet == nil or G.TheNet:IsDedicated() then
	return
end

local type, next, print, error = G.type, G.next, G.print, G.error

-- Stops the game instead of letting the host join a wrong world.
local function fail(reason)
	error("Pellmora host connector: " .. reason
		.. "; please close the game normally and report this compatibility error.", 0)
end

-- The host joins its own server only.
local function is_loopback(ip)
	return ip == "127.0.0.1" or ip == "localhost" or ip == "::1"
end

-- Runs after every construction of a launching-server popup.
local function configure_popup(popup, serverinfo, successCallback, errorCallback)
	local frontend = G.TheFrontEnd
	local screen = nil
	if frontend ~= nil then
		screen = frontend:GetActiveScreen()
	end
	-- Joining another player's server does not open the popup under the host screen.
	if screen == nil or screen.name ~= "ServerCreationScreen" then
		return
	end

	if popup.name ~= "LaunchingServerPopup"
		or type(serverinfo) ~= "table" or next(serverinfo) ~= nil
		or popup.serverinfo ~= serverinfo
		or type(successCallback) ~= "function" or popup.successCallback ~= successCallback
		or type(errorCallback) ~= "function" or popup.errorCallback ~= errorCallback then
		fail("unexpected or modified host popup callbacks")
	end

	local slot = screen.save_slot
	if slot == nil then
		slot = screen.saveslot
	end
	local settings = screen.server_settings_tab
	if type(slot) ~= "number" or slot < 1 or slot % 1 ~= 0
		or settings == nil or type(settings.GetServerData) ~= "function" then
		fail("host screen settings are unavailable")
	end

	local data = settings:GetServerData()
	if type(data) ~= "table"
		or (data.password ~= nil and type(data.password) ~= "string")
		or not is_loopback(G.DEFAULT_JOIN_IP)
		or type(G.DisableAllDLC) ~= "function" then
		fail("unsupported local-host connection parameters")
	end

	-- The password as the player set it when the world was created. Only the
	-- success action changes; the error callback stays the game's own.
	local password = data.password
	popup.successCallback = function()
		local joined = G.TheNet:StartClient(G.DEFAULT_JOIN_IP, MASTER_PORT, -1, password)
		if joined ~= nil and joined ~= false then
			G.DisableAllDLC()
		end
	end
	print("[Pellmora] host popup configured for allocated Master port " .. MASTER_PORT)
end

AddClassPostConstruct("screens/redux/launchingserverpopup", configure_popup)
AddClassPostConstruct("screens/launchingserverpopup", configure_popup)
print("[Pellmora] private client host connector loaded; Master port " .. MASTER_PORT)
)lua";

}  // namespace

std::string_view ModInfo() { return kModInfo; }

// Fills the port into the template: 10999 gives "local MASTER_PORT = 10999", and the rest of the
// script refers to that local.
std::string ModMain(uint16_t master_port) {
  std::string out(kModMainTemplate);
  // Replaces the first occurrence only. The template must contain the placeholder, since otherwise
  // find returns npos and replace throws std::out_of_range.
  out.replace(out.find(kPortPlaceholder), kPortPlaceholder.size(), std::to_string(master_port));
  return out;
}

// Puts the header in front of the installed settings and leaves their text unchanged. Empty input
// gives the header alone.
base::Result<std::string> PrivateModSettings(std::string_view installed) {
  if (installed.size() > kMaxModSettings) {
    return base::NewError("modsettings.lua exceeds supported size");
  }
  // A plain text search, so even a mention inside a Lua comment is refused.
  if (installed.find(kAdapterName) != std::string_view::npos) {
    return base::NewError(
        "installed modsettings.lua already references the reserved Pellmora adapter name");
  }
  std::string_view bom;
  // A byte order mark has meaning only at the very start of a file, so it is taken off here and
  // put back ahead of the header. Removing it also lets the next check see the first real
  // characters.
  if (installed.substr(0, kBom.size()) == kBom) {
    bom = kBom;
    installed.remove_prefix(kBom.size());
  }
  // Lua skips a "#" line only when it is the first in the file; below the header it would be a
  // syntax error.
  if (installed.substr(0, 2) == "#!")
    return base::NewError("unsupported shebang in modsettings.lua");
  std::string out(bom);
  out += kModSettingsHeader;
  out += installed;
  return out;
}

base::Result<GeneratedAdapter> AdapterFiles(uint16_t master_port, const Installation& inst) {
  if (!ValidGamePort(master_port)) return base::NewError("adapter requires a dynamic Master port");
  std::string mods = JoinPath(inst.root, inst.mods);
  std::string reserved = JoinPath(mods, kAdapterName);
  struct stat st;
  // lstat does not follow links, so even a dangling symlink under the reserved name counts as
  // taken.
  if (::lstat(reserved.c_str(), &st) == 0) {
    return base::NewError("installed mods already contain the reserved Pellmora adapter name");
  }
  // Only ENOENT proves the name is free; a failure such as EACCES leaves it unknown and ends the
  // call.
  if (errno != ENOENT) return base::PathErrorOf("lstat", reserved, errno);
  // The read limit is one byte above what PrivateModSettings accepts, so an oversized file cannot
  // be cut down to a size that passes.
  auto installed = base::ReadFileUpTo(JoinPath(mods, "modsettings.lua"), kMaxModSettings + 1);
  std::string content;
  if (installed.ok()) {
    // A missing modsettings.lua leaves content empty and is not an error; other read failures are
    // returned.
    content = std::move(*installed);
  } else if (!base::IsNotExist(installed.error())) {
    return installed.error();
  }
  auto settings = PrivateModSettings(content);
  if (!settings.ok()) return settings.error();
  GeneratedAdapter out;
  std::string mod_dir = JoinPath(inst.mods, kAdapterName);
  out.files[JoinPath(inst.mods, "modsettings.lua")] = std::move(*settings);
  out.files[JoinPath(mod_dir, "modinfo.lua")] = std::string(kModInfo);
  out.files[JoinPath(mod_dir, "modmain.lua")] = ModMain(master_port);
  // Hashes the installed settings as read, not the generated version with the header. A missing
  // file therefore hashes like an empty one.
  out.modsettings_hash = HashBytes(content);
  return out;
}

std::map<std::string, std::string> AdapterHashes(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) out[path] = HashBytes(content);
  return out;
}

// Needs a staging directory without these files. A failure part way leaves the files already
// written in place, so a second run on the same directory stops at the first of them.
base::Error InstallAdapter(const std::string& staging,
                           const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    std::string target = JoinPath(staging, rel);
    if (!IsWithin(target, staging)) return base::NewError("adapter target escapes private copy");
    std::string dir = DirName(target);
    if (auto err = base::MkdirAll(dir, 0700)) return err;
    // The parent is checked again in resolved form, now that it exists and before the file is
    // opened.
    auto resolved = ResolvePath(dir);
    if (!resolved.ok() || !IsWithin(*resolved, staging)) {
      return base::NewError("adapter target parent escapes private copy");
    }
    // O_EXCL makes an existing file or symlink at the target an error instead of writing through
    // it.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathErrorOf("open", target, errno);
    base::Error write_err;
    size_t done = 0;
    // write may take fewer bytes than asked: if 100 of 300 are accepted, the next call starts at
    // offset 100 with 200 left. An interrupted call is repeated from the same offset.
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_err = base::PathErrorOf("write", target, errno);
        break;
      }
      done += n;
    }
    // Closing happens after a failed write too, so the descriptor is not leaked, and a close error
    // counts because it can report a write that failed late.
    base::Error close_err;
    if (::close(fd) != 0) close_err = base::PathErrorOf("close", target, errno);
    if (auto err = base::Join(write_err, close_err)) return err;
  }
  return {};
}

// Succeeds only if, for each path, the hash of the file on disk, the expected hash and the decoded
// hash all agree.
base::Error VerifyAdapter(const base::Context& ctx, const std::string& copy,
                          const std::map<std::string, std::string>& expected,
                          const std::map<std::string, std::string>& decoded) {
  // Three is the number of files AdapterFiles generates and must change with it. Equal sizes, with
  // each expected path later found in decoded, also rule out extra decoded entries.
  if (expected.size() != 3 || decoded.size() != expected.size()) {
    return base::NewError("private adapter manifest is incomplete");
  }
  for (const auto& [rel, hash] : expected) {
    if (auto err = ctx.Err()) return err;
    auto resolved = ResolvePath(JoinPath(copy, rel));
    if (!resolved.ok() || !IsWithin(*resolved, copy)) {
      return base::NewError("private adapter file escapes session");
    }
    auto got = HashFile(ctx, *resolved);
    auto it = decoded.find(rel);
    if (!got.ok() || *got != hash || it == decoded.end() || it->second != hash) {
      // A hash cut short by cancellation is reported as the cancellation, not as changed content.
      if (!got.ok() && ctx.Err()) return ctx.Err();
      return base::Join(got.ok() ? base::Error() : got.error(),
                        base::NewError("private adapter differs from trusted generated content"));
    }
  }
  return {};
}

}  // namespace pellmora::gamecopy
