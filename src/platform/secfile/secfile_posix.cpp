// Linux: new files made in their folder owner-only and held from the start;
// the folder synced after the swap.
#include "platform/secfile/platform.h"
#include "platform/winfs/posix.h"

namespace tavo::secfile {

Error platform::removePath(const std::string& path) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return Errorf("remove {}: {}", path, folder.error());
  if (Error err = winfs::posix::RemoveName(*folder, base))
    return Errorf("remove {}: {}", path, err);
  return {};
}

Result<winfs::Handle> platform::createNew(const std::string& path, const winfs::SecurityAttrs& sa,
                                          unsigned perm) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  // Root may only run a file that has an execute bit: keep the owner's.
  // Held while it is written, so that another process's pass leaves it be.
  return winfs::posix::CreateHeld(*folder, base, sa, (perm & 0111) != 0);
}

Error platform::flushFolder(const winfs::Handle& folder) { return winfs::Flush(folder); }

}  // namespace tavo::secfile
