// What only the object layer's tests reach.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "platform/winfs/winfs.h"

namespace tavo::winfs::internal {

// Recreate with a size limit other than kRecreateLimit.
Error recreate(const Handle& root, const Object& obj, std::string_view name, std::uint64_t limit);

}  // namespace tavo::winfs::internal
