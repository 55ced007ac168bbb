// The job's two hook phases. The agent builds its runner with an empty hook
// folder, and such a runner does nothing at all: no lookup on disk, no
// program started, no log line, no results and no error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tavo::hooks {

// What one hook run would report. This build runs no hook programs, so no
// phase ever returns one.
struct HookResult {
  std::string Name;
  std::string Phase;
  int ExitCode = 0;
  std::string Message;
};

// Running hook programs is not part of this build; a runner given a hook
// folder refuses the pre phase rather than silently skipping its hooks.
inline const Error ErrUnsupported = Error::New("hooks: running hook programs is not supported");

// How a hook file's owner would be learnt before trusting it, from the
// file's path (UTF-8).
using OwnerFunc = std::function<Result<std::uint32_t>(const std::string& path)>;

struct Runner {
  std::string Root;                     // the hook folder; empty turns both phases into no-ops
  std::chrono::nanoseconds Timeout{0};  // limit of one hook
  OwnerFunc Owner;

  // Before the password is fetched and restic runs. With an empty Root:
  // no results and no error, even when the context has ended.
  Result<std::vector<HookResult>> Pre(const Context& ctx, std::string_view jobId,
                                      std::string_view kind) const;

  // After restic, whatever its status; never fails. With an empty Root: no results.
  std::vector<HookResult> Post(const Context& ctx, std::string_view jobId, std::string_view kind,
                               std::string_view status) const;
};

}  // namespace tavo::hooks
