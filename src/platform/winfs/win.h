// Windows pieces of the object layer that the Windows files of secfile and
// logfile build on. No OS header is needed here: descriptors pass as void*.
#pragma once

#include "common/error.h"
#include "platform/winfs/winfs.h"

namespace tavo::winfs::windows {

// The SECURITY_ATTRIBUTES (not inheritable) that carry the descriptor of `sa`.
void* Attributes(const SecurityAttrs& sa);

}  // namespace tavo::winfs::windows
