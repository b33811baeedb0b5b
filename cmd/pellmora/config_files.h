// Helpers that several commands share: the strict configuration reader, the exclusive file writer
// and the default client configuration path.
#ifndef PELLMORA_CMD_PELLMORA_CONFIG_FILES_H_
#define PELLMORA_CMD_PELLMORA_CONFIG_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace pellmora::cmd {

// Configuration files are read up to this many bytes.
inline constexpr size_t kMaxConfigBytes = 65536;

// Fills record from the first JSON value of bytes, as ReadJSON reads a file: only the first
// kMaxConfigBytes count (more fails as truncated JSON), keys the record does not declare are
// refused, and text after the first value is not examined. Decode failures are returned unchanged.
template <typename T>
base::Error DecodeConfig(std::string_view bytes, T* record) {
  return base::DecodeJson(bytes.substr(0, kMaxConfigBytes), record,
                          base::JsonDecodeOptions{.strict = true, .first_value_only = true});
}

// Fills record from the file at path with DecodeConfig, reading at most kMaxConfigBytes. The
// file must be a regular file (opened without blocking, so a FIFO or a device fails at once).
// Open, read and decode failures are returned unchanged.
template <typename T>
base::Error ReadJSON(const std::string& path, T* record) {
  auto bytes = base::ReadFileUpTo(path, kMaxConfigBytes);
  if (!bytes.ok()) return bytes.error();
  return DecodeConfig(*bytes, record);
}

// Creates the file at path with data and the permission bits mode (filtered by the file-creation
// mask); fails when anything exists at path, which is left unchanged. A failed write leaves no
// partial file.
base::Error WriteNew(const std::string& path, std::string_view data, mode_t mode);

// The client configuration path used when no --config is given: "client.json" in the folder
// "Pellmora" of the user configuration folder, or "client.local.json" when that is unknown.
std::string ClientConfigPath();

// The default of the client commands' --config flag: the first existing of ClientConfigPath(),
// "client.local.json" in the working folder, and "client.local.json" in the executable's folder,
// its parent and its grandparent; ClientConfigPath() when none exists.
std::string DefaultClientConfig();

// DefaultClientConfig with its inputs given: config_path for ClientConfigPath() and exe_path for
// the executable's absolute path (empty when unknown).
std::string DefaultClientConfigFrom(const std::string& config_path, const std::string& exe_path);

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_CONFIG_FILES_H_
