// Windows pieces of the object layer that the Windows files of secfile and
// logfile build on, and what only the Windows tests reach. No OS header is
// needed here: handles and descriptors pass as void*.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/winfs/winfs.h"

namespace tavo::winfs::windows {

// The SECURITY_ATTRIBUTES (not inheritable) that carry the descriptor of `sa`.
void* Attributes(const SecurityAttrs& sa);

}  // namespace tavo::winfs::windows

namespace tavo::winfs::internal {

// The names in one buffer of FILE_FULL_DIR_INFO records, as the system fills
// it for a folder listing, appended to `names` ("." and ".." left out).
Error folderRecords(std::span<const unsigned char> buf, std::vector<std::string>& names);

}  // namespace tavo::winfs::internal
