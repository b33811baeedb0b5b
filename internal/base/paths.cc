/*
 * Builds per-user folder paths from environment variables and asks the operating system where the
 * running program lies. The platform branch is picked at compile time; outside macOS and Windows
 * both folder functions go through XdgDir and differ only in the variable and fallback they pass.
 * Failures travel back as an Error inside the Result, and the folders are neither created nor
 * checked for existence.
 */
#include "internal/base/paths.h"

#include <climits>
#include <cstdlib>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "internal/base/error.h"

namespace pellmora::base {

namespace {

// Unset and empty variables both come back as "", so callers need only test for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

#if !defined(__APPLE__) && !defined(_WIN32)
// $<xdg_var> when set, else $HOME/<home_rel>.
Result<std::string> XdgDir(const char* xdg_var, std::string_view home_rel) {
  std::string dir = Env(xdg_var);
  if (dir.empty()) {
    const std::string home = Env("HOME");
    if (home.empty()) return Errorf("neither $%s nor $HOME are defined", xdg_var);
    return home + "/" + std::string(home_rel);
  }
  // dir is not empty here, so dir[0] can be read.
  if (dir[0] != '/') return Errorf("path in $%s is relative", xdg_var);
  return dir;
}
#endif

}  // namespace

Result<std::string> UserConfigDir() {
#if defined(_WIN32)
  std::string dir = Env("AppData");
  if (dir.empty()) return NewError("%AppData% is not defined");
  return dir;
#elif defined(__APPLE__)
  std::string home = Env("HOME");
  if (home.empty()) return NewError("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  return XdgDir("XDG_CONFIG_HOME", ".config");
#endif
}

Result<std::string> UserCacheDir() {
#if defined(_WIN32)
  std::string dir = Env("LocalAppData");
  if (dir.empty()) return NewError("%LocalAppData% is not defined");
  return dir;
#elif defined(__APPLE__)
  std::string home = Env("HOME");
  if (home.empty()) return NewError("$HOME is not defined");
  return home + "/Library/Caches";
#else
  return XdgDir("XDG_CACHE_HOME", ".cache");
#endif
}

Result<std::string> ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer, this call only stores the needed size, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return NewError("executable path unknown");
  // Cuts the string at its first terminator, so its length matches the path.
  raw.resize(std::string_view(raw.c_str()).size());
  char resolved[PATH_MAX];
  if (::realpath(raw.c_str(), resolved) == nullptr) return NewError("executable path unknown");
  return std::string(resolved);
#elif defined(_WIN32)
  return NewError("executable path unknown");
#else
  char buf[PATH_MAX];
  // readlink writes no terminator; n alone marks the end.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return NewError("executable path unknown");
  return std::string(buf, size_t(n));
#endif
}

}  // namespace pellmora::base
