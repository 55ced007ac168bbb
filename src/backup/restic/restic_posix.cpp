// POSIX: where the running program lives.
#include <filesystem>
#include <string>

#include "backup/restic/restic_internal.h"

namespace tavo::restic {

Result<std::string> internal::programDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::Path("readlink", "/proc/self/exe", ec);
  return exe.parent_path().string();
}

}  // namespace tavo::restic
