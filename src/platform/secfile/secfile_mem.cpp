// Memory: the secure file replacement over the object layer's volume held
// in memory, for tests.
#include "platform/secfile/platform.h"
#include "platform/winfs/winfs_mem.h"

namespace tavo::secfile {

Error platform::removePath(const std::string& path) {
  if (Error err = winfs::mem::RemovePath(path)) return Errorf("remove {}: {}", path, err);
  return {};
}

Result<winfs::Handle> platform::createNew(const std::string& path, const winfs::SecurityAttrs& sa,
                                          unsigned /*perm*/) {
  return winfs::mem::CreateNew(path, sa);
}

Error platform::flushFolder(const winfs::Handle&) { return {}; }

}  // namespace tavo::secfile
