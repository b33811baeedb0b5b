// Ad hoc re-signing of a private copy's app bundle through the platform's codesign tool.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_SIGN_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_SIGN_H_

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::gamecopy {

// The codesign tool: "/usr/bin/codesign" on macOS; on other systems the stand-in built with this
// program.
const std::string& CodesignPath();

// Signs the bundle ad hoc, then verifies the signature. Failures: "sign private app: <run
// failure>: <output>" and "verify private app signature: <run failure>: <output>"; a context that
// ends kills the tool and gives the context's own error.
base::Error SignMac(const base::Context& ctx, const std::string& bundle);

// Runs program with args (no shell), collecting standard output and standard error together (at
// most 64 KiB). Fails with "exit status N", "signal: <name>" or the start failure; a context that
// ends kills the child and gives the context's error. Blocks the calling thread.
base::Error RunTool(const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args, std::string* output);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_SIGN_H_
