// What each platform file of logfile provides to logfile.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winfs/winfs.h"
#include "common/error.h"

namespace tavo::logfile::platform {

// Opens `path` for appending, creating it with `sa` when it is missing
// (only a new file with `exclusive`). Anything but a plain file at `path`
// (a link, a folder, a named pipe, a socket, a device, a mount point) is
// opened as itself, to be judged, never for writing.
Result<winfs::Handle> create(const std::string& path, const winfs::SecurityAttrs& sa,
                             bool exclusive);
// Renames the open log `h` at `path` to `aside`, replacing it.
Error setAside(winfs::Handle& h, const std::string& path, const std::string& aside);
// Puts a copy of the content of the open log `h` onto `aside`, replacing it.
Error copyAside(const winfs::Handle& h, const std::string& aside);
// Deletes the open log `h` at `path`.
Error remove(winfs::Handle& h, const std::string& path);
// Opens an existing `path` without following a last link; a missing one
// gives a not-exist error.
Result<winfs::Object> openExisting(const std::string& path);
// The size of `path`, links followed.
Result<std::int64_t> fileSize(const std::string& path);
// Renames `from` to `to`, replacing it.
Error rename(const std::string& from, const std::string& to);

}  // namespace tavo::logfile::platform
