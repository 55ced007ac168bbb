// A volume held in memory behind the object layer, with the Windows rules
// that Linux never shows: handles with share modes, reparse points with
// tags, names that compare without regard to case while keeping it, owners
// and access lists as SDDL (a null access list and none at all included),
// and privileges that cannot be enabled. Tests link it instead of a
// platform's files, so that the portable decisions built on the layer are
// checked for those cases on every build.
//
// Paths are absolute and separated by "/", from the volume's root "/". The
// layer acts as LocalSystem: it owns what it creates, and its access is not
// checked against access lists (a pass runs with the backup and restore
// rights); share modes, the access a handle was opened with, collisions and
// non-empty folders are enforced as Windows enforces them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/winfs/winfs.h"

namespace tavo::winfs::mem {

// Access bits that take part in sharing, and the share bits.
inline constexpr std::uint32_t kReadData = 0x1;  // FILE_READ_DATA / FILE_LIST_DIRECTORY
inline constexpr std::uint32_t kWriteData = 0x2;
inline constexpr std::uint32_t kDeleteAccess = 0x10000;
inline constexpr std::uint32_t kShareRead = 1;
inline constexpr std::uint32_t kShareWrite = 2;
inline constexpr std::uint32_t kShareDelete = 4;
inline constexpr std::uint32_t kShareAll = 7;

// The reparse tag of a deduplicated file: a reparse point that is no link.
inline constexpr std::uint32_t kTagDedup = 0x80000013;

// Empties the volume: only the root folder is left, owned by LocalSystem,
// changeable by the system and the administrators, readable by Users. Every
// privilege can be enabled again. Handles still open are closed.
void Reset();

// Makes a folder or a file (with `content`) at `path`, whose folder must
// exist; `dacl` is SDDL from "D:" on ("D:NO_ACCESS_CONTROL" is a null
// access list), empty for a descriptor without any; `owner` a SID string,
// empty for none.
Error MakeDir(std::string_view path, std::string_view owner, std::string_view dacl);
Error MakeFile(std::string_view path, std::string_view owner, std::string_view dacl,
               std::string_view content = "");
// A reparse point with `tag`. A symbolic link or a mount point (junction)
// leads to `target`, an absolute path, when a path through it is followed;
// it is a folder when `dir`. Other tags make a plain file or folder that
// carries the tag.
Error MakeReparse(std::string_view path, std::uint32_t tag, std::string_view target, bool dir,
                  std::string_view owner = "S-1-5-18");
// A second name of the file at `existing`.
Error HardLink(std::string_view existing, std::string_view path);

// Another process opens `path` (links along it and at its end followed
// unless `asLink`) with `access` and `share`, as the system would let it;
// the number identifies what it holds until Release.
Result<int> Hold(std::string_view path, std::uint32_t access, std::uint32_t share,
                 bool asLink = false);
void Release(int held);

// Privileges that the next privileged runs cannot enable.
void Refuse(std::vector<std::string> privileges);

// What stands at `path` (its last element not followed).
struct Entry {
  std::string name;  // as it is spelled in its folder
  bool dir = false;
  std::uint32_t attrs = 0;
  std::uint32_t tag = 0;
  std::uint32_t links = 0;
  std::string owner;
  std::string dacl;
  std::string content;
  std::uint64_t id = 0;  // the object's number: the same object, the same number
};
Result<Entry> Stat(std::string_view path);
// The names in the folder at `path`, as they are spelled, in their order.
Result<std::vector<std::string>> List(std::string_view path);
// Handles open now, ours and other processes'.
std::size_t OpenHandles();

// For the memory form of the secure file replacement: removes the name at
// `path` (a link itself, a file or an empty folder), and creates the new
// file `path` for writing with `sa`, shared with no one.
Error RemovePath(std::string_view path);
Result<Handle> CreateNew(std::string_view path, const SecurityAttrs& sa);

}  // namespace tavo::winfs::mem
