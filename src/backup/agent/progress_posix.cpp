// POSIX (Linux): what tells a process apart from a later one with its pid.
#include <string>

#include "backup/agent/agent_internal.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::agent::internal {

std::string processStartMark(std::int64_t pid) {
  if (pid <= 0) return {};
  auto stat = os::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto boot = os::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!stat || !boot) return {};
  // "<pid> (<name>) <state> ...": the name may hold blanks and parentheses,
  // so the fields are counted after the last ")". The start time is the
  // 22nd field, the 20th after the name.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  const auto fields = Split(TrimSpace(std::string_view(*stat).substr(close + 1)), " ");
  if (fields.size() < 20 || fields[19].empty()) return {};
  return TrimSpace(*boot) + "/" + fields[19];
}

}  // namespace tavo::agent::internal
