// The run verb in the foreground: the agent's run loop at a console, until
// an interrupt (Ctrl+C, or SIGINT/SIGTERM on POSIX systems) stops it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backup/cli/cli.h"
#include "backup/config/config.h"
#include "common/context.h"
#include "common/error.h"

namespace tavo::cli {

// `tavo-agent run` at a console.
Error cmdRun(IO& io, const std::vector<std::string>& rest);

using LoadFunc = std::function<Result<config::Config>()>;
using RunFunc = std::function<Error(const Context& ctx, const config::Config& cfg)>;
// Loads the configuration ("not enrolled" when it cannot be read) and runs
// `run` with a context that the console's interrupt cancels.
Error runForeground(const LoadFunc& load, const RunFunc& run);

// A child of `parent` that an interrupt cancels, and the function that stops
// listening for interrupts (the previous handling comes back). One listener
// at a time per process. (Platform file.)
std::pair<Context, CancelFunc> notifyInterrupt(const Context& parent);

}  // namespace tavo::cli
