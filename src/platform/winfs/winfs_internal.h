// What only the object layer's tests reach.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/winfs/winfs.h"

namespace tavo::winfs::internal {

// Recreate with a size limit other than kRecreateLimit.
Error recreate(const Handle& root, const Object& obj, std::string_view name, std::uint64_t limit);

// The names in one buffer of FILE_FULL_DIR_INFO records, as Windows fills it
// for a folder listing, appended to `names` ("." and ".." left out).
Error folderRecords(std::span<const unsigned char> buf, std::vector<std::string>& names);

}  // namespace tavo::winfs::internal
