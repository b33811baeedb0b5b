// The check that the installed game's Lua scripts still hold the code lines the host connector
// relies on.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_SCRIPTS_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_SCRIPTS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmora::gamecopy {

// Archive entry name and the code lines it must hold, in check order.
using ScriptLines = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The fixed table of required script lines.
const ScriptLines& RequiredScriptLines();

// Checks the scripts archive at path against the table, entries in central-directory order.
// Layout failures wrap ErrUnsupportedBuild; "open scripts archive: ..." and read failures do not;
// a context that ends gives its own error. Runs on the caller's thread.
base::Error VerifyScripts(const base::Context& ctx, const std::string& path,
                          const ScriptLines& table);

// Checks one entry's content (already read, at most 1 MiB + 1 byte) against its lines.
base::Error CheckScriptContent(std::string_view name, std::string_view content,
                               const std::vector<std::string>& lines);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_SCRIPTS_H_
