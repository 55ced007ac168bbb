// Linux: new files made with O_CREAT|O_EXCL in their folder, owner-only from
// the start; the folder synced after the swap.
#include <fcntl.h>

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
  const unsigned mode = winfs::posix::CreateMode(sa, false) | ((perm & 0111) ? 0100 : 0);
  auto h = winfs::posix::OpenAt(*folder, base, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!h) return h.error();
  if (Error err = winfs::posix::Apply(*h, sa)) {
    (void)winfs::Remove(*h);
    return err;
  }
  return h;
}

Error platform::flushFolder(const winfs::Handle& folder) { return winfs::Flush(folder); }

}  // namespace tavo::secfile
