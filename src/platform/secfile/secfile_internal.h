// The steps of a secure write, reached by the tests: temporary names and
// the swap onto the target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/secfile/secfile.h"
#include "platform/winfs/winfs.h"

namespace tavo::secfile::internal {

// "<path>.tmp-<pid>-<seq>".
std::string tempName(std::string_view path, std::int64_t pid, std::uint64_t seq);
// The temporary name of the next write of this process (counting from 1).
std::string nextTempName(std::string_view path);
// Puts `f` onto `path` in one step, through its own handle, then flushes
// the folder. Once the swap is done the new content is in place: a failed
// flush of the folder is logged, not returned.
Error swapIn(File& f, const std::string& path);
// The same with the folder's flush given (tests make it fail).
using FolderFlush = std::function<Error(const winfs::Handle& folder)>;
Error swapIn(File& f, const std::string& path, const FolderFlush& flushFolder);

}  // namespace tavo::secfile::internal
