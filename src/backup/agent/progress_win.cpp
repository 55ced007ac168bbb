// Windows: what tells a process apart from a later one with its id.
#include <windows.h>

#include <string>

#include "backup/agent/agent_internal.h"

namespace tavo::agent::internal {

std::string processStartMark(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFF) return {};
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return {};
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  // An ended process whose handle someone still holds keeps its id.
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) != 0 && code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!ok || !running) return {};
  const std::uint64_t t =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(t);
}

}  // namespace tavo::agent::internal
