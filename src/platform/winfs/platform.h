// What each platform file of winfs provides to the portable logic of
// winfs.cpp. Not for use outside winfs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/winfs/winfs.h"
#include "common/error.h"

namespace tavo::winfs::platform {

// Access bits of an open that the portable code chooses between.
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kListDirectory = 0x1;
// DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE |
// FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY.
inline constexpr std::uint32_t kOpenAccess = 0x1F0081;
// The same without DELETE and FILE_LIST_DIRECTORY.
inline constexpr std::uint32_t kContainerAccess = 0x1E0080;

// Another process holds the object open in a way that forbids this access.
inline const Error ErrSharingViolation = Error::New("the object is in use by another process");

Error closeHandle(NativeHandle h);

// Opens `name` in `root` without following a link, with `access`; as a
// folder only when `directory`. A missing name or folder is reported with
// notFound().
Result<Handle> openEntry(const Handle& root, std::string_view name, std::uint32_t access,
                         bool directory);
// Creates the folder `name` in `root`; `sa` may be null.
Result<Handle> createDir(const Handle& root, std::string_view name, const SecurityAttrs* sa);
// Creates the new file `name` in `root` for writing, with `sa`, for a copy of
// `like`, held (no other process may take it) while it is open.
Result<Handle> createCopy(const Handle& root, std::string_view name, const SecurityAttrs& sa,
                          const Handle& like);

// A new handle that reads the data of the object of `h`, and one read
// through it into `buf`: 0 at the end.
Result<Handle> reader(const Handle& h);
Result<std::size_t> read(const Handle& r, std::span<char> buf);
// The size of the file of `h` now.
Result<std::uint64_t> fileSize(const Handle& h);

Error rename(Handle& h, const Handle& root, std::string_view name, bool replace);
// Applies a descriptor given as SDDL, with an "O:" owner part or without.
Error applySecurity(const Handle& h, std::string_view sddl);

void randomBytes(std::span<unsigned char> out);

// The longest name one folder entry may have, in bytes of its encoding.
extern const std::size_t maxNameBytes;

// Privileged runs: set up the calling thread, find and enable one right,
// tear down.
Error beginPrivileged();
Error lookupPrivilege(std::string_view name);
Error enablePrivilege(std::string_view name);
Error endPrivileged();

// The distinct not-found result, wrapping the system's error.
Error notFound(Error sysErr);

}  // namespace tavo::winfs::platform
