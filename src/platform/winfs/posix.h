// Linux pieces of the object layer that the Linux files of secfile and
// logfile build on. Descriptors and open(2) flags are plain ints here, so
// this header needs no OS header.
#pragma once

#include <string_view>

#include "platform/winfs/winfs.h"
#include "common/error.h"

namespace tavo::winfs::posix {

// Opens `name` in `dir` with the open(2) `flags` plus O_NOFOLLOW and
// O_CLOEXEC; no link below `dir` is followed (mount points are passed
// through, as for any folder the agent is given). `mode` is used when the
// flags create. The handle knows its folder and name, so it can be renamed
// and removed. A missing name gives the not-found result.
Result<Handle> OpenAt(const Handle& dir, std::string_view name, int flags, unsigned mode);

// The same inside the agent's own folder, where a mount point counts as a
// link: no mount point is crossed, and only an inspection open (O_PATH
// without O_DIRECTORY) of one gives the root of what is mounted there, which
// Inspect reports as a link.
Result<Handle> OpenInside(const Handle& dir, std::string_view name, int flags, unsigned mode);

// The mode a new object gets before `sa` is applied to it: the owner's bits
// only, so it is never wider than what is asked for.
unsigned CreateMode(const SecurityAttrs& sa, bool dir);

// Applies `sa` to an object just created with CreateMode(sa, ...).
Error Apply(const Handle& h, const SecurityAttrs& sa);

// Creates the new file `name` in `dir` for writing, with `sa` applied (and
// the owner's execute bit when `exec`), and holds it while the handle is
// open: an open-file-description lock that other processes' passes read as
// "held open", the Linux form of a file opened without sharing. Where the
// file system allows, the name appears only once the file is held and
// protected. An existing name is an error.
Result<Handle> CreateHeld(const Handle& dir, std::string_view name, const SecurityAttrs& sa,
                          bool exec);

// Removes `name` from `dir` without following a link: a file or an empty
// folder.
Error RemoveName(const Handle& dir, std::string_view name);

}  // namespace tavo::winfs::posix
