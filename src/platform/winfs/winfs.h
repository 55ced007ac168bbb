// The object layer under the agent's base folder: files and folders opened
// by handle relative to an open folder without following links, their
// owners and access lists (as SDDL text), renames and removals through the
// handle, re-created copies, collision-free names, and privileged runs.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/winfs/sddl.h"
#include "common/error.h"

namespace tavo::winfs {

// The operating system's handle: a HANDLE on Windows, a descriptor elsewhere.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// An owned handle, closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle h) : h_(h) {}
  Handle(Handle&& o) noexcept;
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  NativeHandle Get() const { return h_; }
  bool Valid() const { return h_ != kNoHandle; }
  void Close();
  // Closes and reports what the system said (a failed close can mean data
  // that never reached the disk).
  Error CloseWithError();

  // Where the object was opened. Systems that rename and remove by name
  // (rather than by handle) keep the folder and the name here, so that the
  // object can be moved or removed after checking that the name still
  // designates it. Empty for handles that may not be renamed or removed.
  struct Place;
  std::shared_ptr<Place> place;

 private:
  NativeHandle h_ = kNoHandle;
};

inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrDevice = 0x40;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kTagNameSurrogate = 0x20000000;
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;

// One opened file or folder.
struct Object {
  Handle H;
  bool Deletable = true;  // the handle may rename and remove the object
  bool Listable = true;   // the handle may list the folder or read the file
  std::uint32_t Attrs = 0;
  std::uint32_t Tag = 0;  // reparse tag; 0 when the object is no reparse point
  std::uint32_t Links = 0;

  void Close() { H.Close(); }
  bool IsDir() const { return (Attrs & kAttrDirectory) != 0; }
  // Symbolic links, junctions and mount points; not other reparse points.
  bool IsLink() const { return (Attrs & kAttrReparsePoint) && (Tag & kTagNameSurrogate); }
};

// Opening a name that does not exist (or whose folder does not exist) fails
// with an error that wraps this one and the system's not-found error, so
// both Is(err, ErrNotFound) and IsNotExist(err) hold.
inline const Error ErrNotFound = Error::New("the object does not exist");

// ---- Opening and inspecting --------------------------------------------

// Opens a path for inspection only; links along the path are followed.
Result<Handle> OpenPath(const std::string& path);
// No error when only trusted accounts can change what the folder `path`
// designates: the folder and every folder on the way to it belong to them
// and no one else may write to them. The error says which folder fails.
Error SafePath(const std::string& path);
// Opens the entry `name` of the folder `root`; a link opens as itself.
Result<Object> Open(const Handle& root, std::string_view name);
// Creates the folder `name` in `root` (an existing name is an error), with
// the descriptor of `sddl` when it is not empty.
Result<Handle> CreateDir(const Handle& root, std::string_view name, std::string_view sddl);
// Trades the handle of the folder `name` of `root` for one that may not
// rename or remove it, after checking that the name still designates the
// same object. An object that is not Deletable is left as it is.
Error AsContainer(const Handle& root, std::string_view name, Object& obj);

struct Info {
  std::uint32_t Attrs = 0;
  std::uint32_t Tag = 0;
  std::uint32_t Links = 0;
};
Result<Info> Inspect(const Handle& h);
// The names in a folder, without "." and "..".
Result<std::vector<std::string>> Names(const Handle& folder);
// True when both handles designate the same object.
Result<bool> sameObject(const Handle& a, const Handle& b);

// ---- Looking without opening -------------------------------------------

// One state of one object: the same object (device and number) with the
// same owner, bits, names and change time. A change of its owner, access
// list or names, or another object at its name, gives another stamp.
struct Stamp {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::int64_t ChangeSec = 0;
  std::uint32_t ChangeNsec = 0;
  std::uint32_t Mode = 0;
  std::uint32_t Uid = 0;
  std::uint32_t Links = 0;
  auto operator<=>(const Stamp&) const = default;
};

// The entry `name` of `folder` as its metadata shows it, without opening it:
// for passes that mostly find everything in order and open only what they
// act on. Nothing is held, so what a look shows may change at once: changes
// are made only through Open.
struct Look {
  Info info;
  // Owner and access list (as Owner and DACL give them); empty for a link.
  std::string Owner;
  std::string DACL;
  // SetSecurity(h, "", sddl) would change nothing on the object.
  bool Settled = false;
  Stamp stamp;
};
Result<Look> Peek(const Handle& folder, std::string_view name, std::string_view sddl);
// The stamp of the entry `name` of `folder` now.
Result<Stamp> StampOf(const Handle& folder, std::string_view name);

// ---- Changing ----------------------------------------------------------

Error Remove(Handle& h);
// Renames the object to `name` in `root`; fails when that name exists.
Error Move(Handle& h, const Handle& root, std::string_view name);
// Renames the object to `name` in `root`, replacing an existing object.
Error Replace(Handle& h, const Handle& root, std::string_view name);
// Applies the access list of `sddl` and, when `owner` (a SID) is not empty,
// the owner. An object that has them already is not written to.
Error SetSecurity(const Handle& h, std::string_view owner, std::string_view sddl);
// Replaces the file `name` in `root` by a new file with the same content
// and the agent's file access list.
Error Recreate(const Handle& root, const Object& obj, std::string_view name);
inline constexpr std::uint64_t kRecreateLimit = 268'435'456;
// Copies the content of the file `from` into a new file with the agent's
// file access list and puts it onto `name` in `root`, replacing what is
// there; the copy is streamed, never held in memory whole. Past `limit`
// bytes it stops with "too large to copy". `from` itself is left as it is.
Error CopyOnto(const Handle& root, const Handle& from, std::string_view name,
               std::uint64_t limit = kRecreateLimit);

// Writes all of `data` through a handle opened for writing.
Error Write(const Handle& h, std::string_view data);
// Flushes what was written through the handle to the disk.
Error Flush(const Handle& h);

// ---- Reading security --------------------------------------------------

Result<std::string> Owner(const Handle& h);
Result<std::string> DACL(const Handle& h);
// (readable by other accounts, changeable by other accounts).
Result<std::pair<bool, bool>> Exposure(const Handle& h);
Error Sealed(const Handle& h, bool container);
Result<bool> Pending(const Handle& h);

// ---- Helpers -----------------------------------------------------------

// A security descriptor made from SDDL, for a call that creates an object.
// Its form is the platform's own.
class SecurityAttrs {
 public:
  struct Impl;
  explicit SecurityAttrs(std::unique_ptr<Impl> impl);
  SecurityAttrs(SecurityAttrs&&) noexcept;
  SecurityAttrs& operator=(SecurityAttrs&&) noexcept;
  ~SecurityAttrs();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
Result<SecurityAttrs> SecurityAttributes(std::string_view sddl);

// "<UTC time>-<12 random hex digits>-<name cut to 120 characters>".
std::string Unique(std::string_view name);
// True when `candidate` has the form Unique(name) gives.
bool IsUniqueOf(std::string_view candidate, std::string_view name);
// What of `name` a unique name made of it keeps after its first part.
std::string_view UniqueTail(std::string_view name);

using LogFunc = std::function<void(std::string_view line)>;
// Runs `work` with the backup, restore and take-ownership rights on a
// thread of its own, one run at a time, and returns its error. An exception
// escaping `work` becomes "panic: <what>".
Error WithPrivileges(const LogFunc& log, const std::function<Error()>& work);

// The folder and the last element of a path ("." for a bare name).
std::pair<std::string, std::string> SplitPath(std::string_view path);

}  // namespace tavo::winfs
