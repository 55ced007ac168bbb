// What each platform file of secfile provides to secfile.cpp.
#pragma once

#include <string>

#include "platform/winfs/winfs.h"
#include "common/error.h"

namespace tavo::secfile::platform {

// Deletes `path` (a file, a link or an empty folder; a link is not
// followed). The error is the system's, as "remove <path>: <reason>".
Error removePath(const std::string& path);
// Creates the new file `path` for writing with `sa`; the system's error.
Result<winfs::Handle> createNew(const std::string& path, const winfs::SecurityAttrs& sa,
                                unsigned perm);
// Makes a rename in `folder` durable where the system needs that asked.
Error flushFolder(const winfs::Handle& folder);

}  // namespace tavo::secfile::platform
