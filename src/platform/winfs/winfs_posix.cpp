// Linux: objects by descriptor (openat2 without links or mount crossings,
// renameat2, unlinkat), security as owners, permission bits, POSIX ACLs and
// a root-only attribute.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>

#include "common/strings.h"
#include "platform/winfs/platform.h"
#include "platform/winfs/posix.h"
#include "platform/winfs/security_posix.h"

namespace tavo::winfs {

// Linux renames and removes by folder and name, not by handle.
struct Handle::Place {
  Handle dir;
  std::string name;
};

struct SecurityAttrs::Impl {
  std::string sddl;
  unsigned fileMode = 0;
  unsigned dirMode = 0;
};

SecurityAttrs::SecurityAttrs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecurityAttrs::SecurityAttrs(SecurityAttrs&&) noexcept = default;
SecurityAttrs& SecurityAttrs::operator=(SecurityAttrs&&) noexcept = default;
SecurityAttrs::~SecurityAttrs() = default;

namespace {

constexpr const char* kAccessACL = "system.posix_acl_access";
constexpr const char* kDefaultACL = "system.posix_acl_default";

Error lastErr() { return Error::FromErrno(errno); }

Error openErr(int e) { return e == ENOENT ? platform::notFound(Error::FromErrno(e)) : Error::FromErrno(e); }

// The object of a descriptor by path, for the calls that have no
// descriptor form for O_PATH descriptors (chmod, the xattr calls, reopening).
std::string procPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

long openat2(int dir, const std::string& name, open_how& how) {
  for (int tries = 0; tries < 100; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return fd;
    // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
    if (errno != EINTR && errno != EAGAIN) break;
  }
  return -1;
}

// How an open below a folder treats a mount point on its way.
enum class Mounts {
  // Passes through it, as the system does: folders of any file system.
  cross,
  // Fails there: in the agent's own folder a mount point counts as a link.
  stop,
  // The same, except that an inspection open (O_PATH) of a single name
  // lands on the root of what is mounted there, so that it can be judged
  // (Inspect reports it as a link).
  judge,
};

// Opens `name` below `dir` without following a link.
int openBeneath(int dir, const std::string& name, int flags, unsigned mode,
                Mounts mounts = Mounts::stop) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  if (flags & O_CREAT) how.mode = mode;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  if (mounts != Mounts::cross) how.resolve |= RESOLVE_NO_XDEV;
  long fd = openat2(dir, name, how);
  if (fd < 0 && errno == EXDEV && mounts == Mounts::judge && (flags & O_PATH) &&
      name.find('/') == std::string::npos) {
    how.resolve &= ~static_cast<std::uint64_t>(RESOLVE_NO_XDEV);
    fd = openat2(dir, name, how);
  }
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return -1;
  // Kernels before 5.6: one element at a time, which O_NOFOLLOW covers.
  if (name.find('/') != std::string::npos || name == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The folder that holds the last element of `name` below `root`, and that
// element.
struct Location {
  Handle dir;
  std::string base;
};

Result<Location> locate(const Handle& root, std::string_view name, Mounts mounts = Mounts::stop) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    const int d = ::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0);
    if (d < 0) return lastErr();
    return Location{Handle(d), std::string(name)};
  }
  const int d = openBeneath(root.Get(), std::string(name.substr(0, slash)), O_PATH | O_DIRECTORY, 0,
                            mounts == Mounts::cross ? Mounts::cross : Mounts::stop);
  if (d < 0) return openErr(errno);
  return Location{Handle(d), std::string(name.substr(slash + 1))};
}

void setPlace(Handle& h, Location loc) {
  h.place = std::make_shared<Handle::Place>(Handle::Place{std::move(loc.dir), std::move(loc.base)});
}

// The name the handle was opened under must still designate its object:
// renaming or removing by name must never hit a stand-in.
Error checkPlace(const Handle& h, struct stat& st) {
  // Like a handle opened without delete access.
  if (!h.place) return Error::FromErrno(EACCES);
  if (::fstat(h.Get(), &st) != 0) return lastErr();
  struct stat named {};
  if (::fstatat(h.place->dir.Get(), h.place->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error::FromErrno(ESTALE) : lastErr();
  }
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return Error::FromErrno(ESTALE);
  return {};
}

// An extended attribute, read by `get` (a getxattr call given the buffer);
// nothing when the object has none or the file system keeps none.
template <typename Get>
Result<std::optional<std::string>> readAttrWith(const Get& get) {
  // Most values are short: one call reads them.
  char small[256];
  ssize_t n = get(small, sizeof small);
  if (n >= 0) return std::optional<std::string>(std::string(small, static_cast<std::size_t>(n)));
  for (;;) {
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::string>();
    if (errno != ERANGE) return lastErr();
    n = get(nullptr, 0);
    if (n < 0) continue;  // errno says why
    std::string value(static_cast<std::size_t>(n), '\0');
    const ssize_t m = get(value.data(), value.size());
    if (m < 0) continue;  // ERANGE: it grew meanwhile
    value.resize(static_cast<std::size_t>(m));
    return std::optional<std::string>(std::move(value));
  }
}

// The attribute of the object at `path` (the /proc link of a descriptor).
Result<std::optional<std::string>> readAttr(const std::string& path, const char* name) {
  return readAttrWith(
      [&](void* buf, std::size_t size) { return ::getxattr(path.c_str(), name, buf, size); });
}

// getxattrat(2), Linux 6.13 and later; its number is the same on every
// architecture.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
std::atomic<bool> noGetxattrat{false};

// The attribute of the entry `entry` of the folder `dir`, the entry never
// followed: by the folder's descriptor where the system can, else through
// its /proc link.
Result<std::optional<std::string>> readEntryAttr(const Handle& dir, const std::string& entry,
                                                 const char* name) {
  if (!noGetxattrat.load(std::memory_order_relaxed)) {
    auto r = readAttrWith([&](void* buf, std::size_t size) -> ssize_t {
      XattrArgs args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size), 0};
      return ::syscall(SYS_getxattrat, dir.Get(), entry.c_str(), AT_SYMLINK_NOFOLLOW, name, &args,
                       sizeof args);
    });
    // Older kernels lack it; some sandboxes refuse calls they do not know.
    if (r || (r.error().OwnCode() != std::errc::function_not_supported &&
              r.error().OwnCode() != std::errc::operation_not_permitted)) {
      return r;
    }
    noGetxattrat.store(true, std::memory_order_relaxed);
  }
  const std::string path = procPath(dir.Get()) + "/" + entry;
  return readAttrWith(
      [&](void* buf, std::size_t size) { return ::lgetxattr(path.c_str(), name, buf, size); });
}

Error removeAttr(const std::string& path, const char* name) {
  if (::removexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return lastErr();
  }
  return {};
}

// The access lists of an object into `p`, read by `read(attribute)`.
template <typename Read>
Error readACLs(const Read& read, posix::Perms& p) {
  for (const char* name : {kAccessACL, kDefaultACL}) {
    if (name == kDefaultACL && !p.dir) break;
    auto v = read(name);
    if (!v) return v.error();
    if (!*v) continue;
    auto acl = posix::parseACL(**v);
    if (!acl) return acl.error();
    (name == kAccessACL ? p.access : p.inheritable) = std::move(*acl);
  }
  return {};
}

Result<posix::Perms> perms(const Handle& h, struct stat& st) {
  if (::fstat(h.Get(), &st) != 0) return lastErr();
  posix::Perms p;
  p.dir = S_ISDIR(st.st_mode);
  p.uid = st.st_uid;
  p.gid = st.st_gid;
  p.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) return p;  // links carry no ACLs
  const std::string proc = procPath(h.Get());
  if (Error err = readACLs([&](const char* name) { return readAttr(proc, name); }, p)) return err;
  return p;
}

Error chmodHandle(const Handle& h, unsigned mode) {
  // Most handles here are O_PATH descriptors, which have no fchmod: their
  // /proc link is the object itself. Without /proc the descriptor is tried.
  if (::chmod(procPath(h.Get()).c_str(), mode) == 0) return {};
  if (errno != ENOENT) return lastErr();
  if (::fchmod(h.Get(), mode) != 0) return lastErr();
  return {};
}

// An immutable or append-only object refuses every change: it is never
// taken for one that needs none, so that the write says why.
constexpr std::uint64_t kFrozen = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

bool frozen(const Handle& h) {
  struct statx sx {};
  if (::statx(h.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) {
    return true;
  }
  return (sx.stx_attributes & kFrozen) != 0;
}

// Whether the object is the root of a mount: another file system (or a bind
// mount) stands where the folder's entry was.
bool mountRoot(const Handle& h, const struct statx& sx) {
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Kernels before 5.8 do not say: another device than its folder's.
  if (!h.place) return false;
  struct stat folder {};
  if (::fstat(h.place->dir.Get(), &folder) != 0) return false;
  return makedev(sx.stx_dev_major, sx.stx_dev_minor) != folder.st_dev;
}

bool mountRoot(const Handle& h) {
  struct statx sx {};
  if (::statx(h.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) {
    return false;
  }
  return mountRoot(h, sx);
}

// The error of a rename or removal that failed with errno.
Error changeErr(const Handle& h) {
  const int e = errno;
  if (e == EBUSY && mountRoot(h)) {
    return Error::FromCode("a file system is mounted on it",
                           std::error_code(e, std::generic_category()));
  }
  return Error::FromErrno(e);
}

// A regular file another open file description holds a lock on is being
// written (CreateHeld): the Linux form of a file opened without sharing.
bool heldByAnother(const Handle& h) {
  struct stat st {};
  if (::fstat(h.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string proc = procPath(h.Get());
  int fd = ::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME | O_CLOEXEC);
  if (fd < 0 && errno == EPERM)
    fd = ::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

// ---- platform hooks ---------------------------------------------------

Error platform::closeHandle(NativeHandle h) {
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(h) != 0 && errno != EINTR) return lastErr();
  return {};
}

Result<Handle> platform::openEntry(const Handle& root, std::string_view name, std::uint32_t access,
                                   bool directory) {
  auto h = posix::OpenInside(root, name, O_PATH | (directory ? O_DIRECTORY : 0), 0);
  if (!h) return h.error();
  // Listing (reading) or removing a file that is being written is refused,
  // as sharing refuses it elsewhere.
  if ((access & (kListDirectory | kDelete)) && !directory && heldByAnother(*h)) {
    return ErrSharingViolation;
  }
  if (!(access & kDelete)) h->place.reset();
  return h;
}

Result<Handle> platform::createDir(const Handle& root, std::string_view name,
                                   const SecurityAttrs* sa) {
  auto loc = locate(root, name);
  if (!loc) return loc.error();
  const unsigned mode = sa ? posix::CreateMode(*sa, true) : 0777;
  if (::mkdirat(loc->dir.Get(), loc->base.c_str(), mode) != 0) return openErr(errno);
  const int fd = openBeneath(loc->dir.Get(), loc->base, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) {
    const int e = errno;
    // The folder just made, still empty, does not stay without its caller
    // knowing of it.
    ::unlinkat(loc->dir.Get(), loc->base.c_str(), AT_REMOVEDIR);
    return openErr(e);
  }
  Handle h(fd);
  if (sa) {
    if (Error err = applySecurity(h, sa->impl().sddl)) {
      setPlace(h, std::move(*loc));
      (void)Remove(h);
      return err;
    }
  }
  return h;
}

Result<Handle> platform::createCopy(const Handle& root, std::string_view name,
                                    const SecurityAttrs& sa, const Handle& like) {
  struct stat st {};
  if (::fstat(like.Get(), &st) != 0) return lastErr();
  // The owner's execute bit goes along: a program stays one.
  return posix::CreateHeld(root, name, sa, (st.st_mode & S_IXUSR) != 0);
}

Result<Handle> platform::reader(const Handle& h) {
  struct stat st {};
  if (::fstat(h.Get(), &st) != 0) return lastErr();
  if (S_ISLNK(st.st_mode)) return Error::FromErrno(ELOOP);
  // Non-blocking, so that a named pipe cannot hold the reader.
  const int fd = ::open(procPath(h.Get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return lastErr();
  return Handle(fd);
}

Result<std::size_t> platform::read(const Handle& r, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(r.Get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return lastErr();
  }
}

Result<std::uint64_t> platform::fileSize(const Handle& h) {
  struct stat st {};
  if (::fstat(h.Get(), &st) != 0) return lastErr();
  return static_cast<std::uint64_t>(st.st_size);
}

Error platform::rename(Handle& h, const Handle& root, std::string_view name, bool replace) {
  struct stat st {};
  if (Error err = checkPlace(h, st)) return err;
  auto loc = locate(root, name);
  if (!loc) return loc.error();
  if (::renameat2(h.place->dir.Get(), h.place->name.c_str(), loc->dir.Get(), loc->base.c_str(),
                  replace ? 0 : RENAME_NOREPLACE) != 0) {
    return changeErr(h);
  }
  setPlace(h, std::move(*loc));
  return {};
}

Error platform::applySecurity(const Handle& h, std::string_view sddl) {
  struct stat st {};
  auto now = perms(h, st);
  if (!now) return now.error();
  if (S_ISLNK(st.st_mode)) return Error::FromErrno(ENOTSUP);
  auto pl = posix::plan(sddl, *now);
  if (!pl) return pl.error();
  const std::string proc = procPath(h.Get());
  // What is right already is left alone: a pass over a sealed folder only
  // reads.
  auto stored = readAttr(proc, posix::kMarksAttr.data());
  if (!stored) return stored.error();
  if (posix::settled(*pl, *now, *stored) && !frozen(h)) return {};
  // The owner first: from then on no one else can change the bits back.
  const bool chowned = pl->uid && *pl->uid != now->uid;
  if (chowned) {
    if (::fchownat(h.Get(), "", *pl->uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
      return lastErr();
    }
  }
  // With an ACL, chmod sets its mask, so what named entries grant shrinks
  // before the entries go.
  if (Error err = chmodHandle(h, pl->mode)) return err;
  // Only an object's owner and root can give it an ACL: one that was root's
  // all along and had none when it was read has none now. Any other is
  // cleared after the new owner took it over.
  const bool rootsAlong = !chowned && now->uid == 0;
  if (!rootsAlong || !now->access.empty()) {
    if (Error err = removeAttr(proc, kAccessACL)) return err;
  }
  if (now->dir && (!rootsAlong || !now->inheritable.empty())) {
    if (Error err = removeAttr(proc, kDefaultACL)) return err;
  }
  // The marks are a trusted.* attribute, which only root writes: what was
  // read is what is there.
  if (pl->marks.flags.empty() && pl->marks.extra.empty()) {
    return *stored ? removeAttr(proc, posix::kMarksAttr.data()) : Error{};
  }
  // What was applied: the marks record owner, group and bits, not ACLs.
  // Of an object root's all along and without ACLs, no one else changed
  // the group meanwhile and chmod set the bits as they are.
  posix::Perms after{now->dir, now->uid, now->gid, pl->mode, {}, {}};
  if (!rootsAlong || !now->access.empty() || !now->inheritable.empty()) {
    if (::fstat(h.Get(), &st) != 0) return lastErr();
    after = posix::Perms{now->dir, st.st_uid, st.st_gid, st.st_mode & 07777u, {}, {}};
  }
  const std::string value = posix::encodeMarks(pl->marks, after);
  if (*stored && **stored == value) return {};
  if (::setxattr(proc.c_str(), posix::kMarksAttr.data(), value.data(), value.size(), 0) != 0) {
    return lastErr();
  }
  return {};
}

const std::size_t platform::maxNameBytes = NAME_MAX;

void platform::randomBytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source no name is safe to hand out.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// Root passes every check without enabling anything; another account cannot
// get the rights at all.
Error platform::beginPrivileged() { return {}; }
Error platform::lookupPrivilege(std::string_view) { return {}; }
Error platform::enablePrivilege(std::string_view) {
  if (::geteuid() == 0) return {};
  return Error::FromErrno(EPERM);
}
Error platform::endPrivileged() { return {}; }

// ---- posix.h ----------------------------------------------------------

namespace {
Result<Handle> openAt(const Handle& dir, std::string_view name, int flags, unsigned mode,
                      Mounts mounts) {
  auto loc = locate(dir, name, mounts);
  if (!loc) return loc.error();
  const int fd = openBeneath(loc->dir.Get(), loc->base, flags, mode, mounts);
  if (fd < 0) return openErr(errno);
  Handle h(fd);
  setPlace(h, std::move(*loc));
  return h;
}
}  // namespace

Result<Handle> posix::OpenAt(const Handle& dir, std::string_view name, int flags, unsigned mode) {
  return openAt(dir, name, flags, mode, Mounts::cross);
}

Result<Handle> posix::OpenInside(const Handle& dir, std::string_view name, int flags,
                                 unsigned mode) {
  const bool judge = (flags & O_PATH) && !(flags & O_DIRECTORY);
  return openAt(dir, name, flags, mode, judge ? Mounts::judge : Mounts::stop);
}

Result<Handle> posix::CreateHeld(const Handle& dir, std::string_view name, const SecurityAttrs& sa,
                                 bool exec) {
  auto loc = locate(dir, name);
  if (!loc) return loc.error();
  const unsigned mode = CreateMode(sa, false) | (exec ? S_IXUSR : 0);
  // A file without a name first, so that no pass of another process ever
  // finds it unprotected or not yet held.
  int fd = ::openat(loc->dir.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  const bool named = fd < 0;
  if (named) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return openErr(errno);
    // A file system without unnamed files: the name comes first, the lock
    // right after it.
    fd = openBeneath(loc->dir.Get(), loc->base, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return openErr(errno);
  }
  Handle h(fd);
  // Held as long as the handle is open. A file system without such locks
  // still gets its file: being held only keeps other passes away.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
  Error err = Apply(h, sa);
  if (!err && !named &&
      ::linkat(AT_FDCWD, procPath(fd).c_str(), loc->dir.Get(), loc->base.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    err = openErr(errno);
  }
  if (err) {
    if (named) {
      setPlace(h, std::move(*loc));
      (void)Remove(h);
    }
    return err;
  }
  setPlace(h, std::move(*loc));
  return h;
}

unsigned posix::CreateMode(const SecurityAttrs& sa, bool dir) {
  return (dir ? sa.impl().dirMode : sa.impl().fileMode) & 0700;
}

Error posix::Apply(const Handle& h, const SecurityAttrs& sa) {
  return platform::applySecurity(h, sa.impl().sddl);
}

Error posix::RemoveName(const Handle& dir, std::string_view name) {
  auto loc = locate(dir, name);
  if (!loc) return loc.error();
  if (::unlinkat(loc->dir.Get(), loc->base.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return openErr(errno);
  if (::unlinkat(loc->dir.Get(), loc->base.c_str(), AT_REMOVEDIR) != 0) return openErr(errno);
  return {};
}

// ---- the interface ----------------------------------------------------

Result<Handle> OpenPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return openErr(errno);
  return Handle(fd);
}

namespace {

// A folder on the way to a protected path: root's, and writable by no one
// else, unless it is a shared sticky folder (such as /tmp) in which others
// cannot rename or remove what is root's: then what it holds on the way must
// be root's. `shared` says which.
Error judgeFolder(const Handle& h, const std::string& path, bool& shared) {
  struct stat st {};
  if (::fstat(h.Get(), &st) != 0) return Errorf("{}: {}", Quote(path), lastErr());
  if (st.st_uid != 0) {
    return Errorf("{} belongs to {}", Quote(path), Quote(posix::userSID(st.st_uid)));
  }
  auto exposure = Exposure(h);
  if (!exposure) return Errorf("access list of {}: {}", Quote(path), exposure.error());
  shared = exposure->second;
  if (shared && !(st.st_mode & S_ISVTX)) {
    return Errorf("{} can be changed by other accounts", Quote(path));
  }
  return {};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

Error SafePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return Errorf("{} is not an absolute path", Quote(path));
  std::deque<std::string> todo;
  for (std::string_view c : Split(path, "/")) todo.emplace_back(c);

  // Resolved by hand, one element at a time, so that every folder the
  // system would pass through, also through links, is judged.
  Handle cur;
  std::string at;
  bool shared = false;
  auto fromRoot = [&]() -> Error {
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errorf("\"/\": {}", lastErr());
    cur = Handle(fd);
    at = "/";
    return judgeFolder(cur, at, shared);
  };
  if (Error err = fromRoot()) return err;
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      const int fd = ::openat(cur.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Errorf("{}: {}", Quote(joinPath(at, c)), lastErr());
      cur = Handle(fd);
      at = SplitPath(at).first;
      if (Error err = judgeFolder(cur, at, shared)) return err;
      continue;
    }
    const std::string next = joinPath(at, c);
    struct stat st {};
    if (::fstatat(cur.Get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Errorf("{}: {}", Quote(next), lastErr());
    }
    if (shared && st.st_uid != 0) {
      return Errorf("{} belongs to {} in a folder that others can write to", Quote(next),
                    Quote(posix::userSID(st.st_uid)));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return Errorf("{}: {}", Quote(path), Error::FromErrno(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(cur.Get(), c.c_str(), target.data(), target.size());
      if (n < 0) return Errorf("{}: {}", Quote(next), lastErr());
      target.resize(static_cast<std::size_t>(n));
      const std::vector<std::string> parts = Split(target, "/");
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (!target.empty() && target[0] == '/') {
        if (Error err = fromRoot()) return err;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("{}: {}", Quote(next), Error::FromErrno(ENOTDIR));
    const int fd = ::openat(cur.Get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errorf("{}: {}", Quote(next), lastErr());
    cur = Handle(fd);
    at = next;
    if (Error err = judgeFolder(cur, at, shared)) return err;
  }
  return {};
}

Result<Info> Inspect(const Handle& h) {
  // One statx gives the kind, the names and whether a mount stands there.
  struct statx sx {};
  if (::statx(h.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) {
    return lastErr();
  }
  Info info;
  info.Links = sx.stx_nlink;
  if (S_ISDIR(sx.stx_mode)) {
    info.Attrs = kAttrDirectory;
    // A folder's link count counts its subfolders, not its names.
    info.Links = 1;
  } else if (S_ISLNK(sx.stx_mode)) {
    info.Attrs = kAttrReparsePoint;
    info.Tag = kTagSymlink;
    return info;
  } else if (S_ISREG(sx.stx_mode)) {
    info.Attrs = kAttrNormal;
  } else {
    info.Attrs = kAttrDevice;
  }
  // What is mounted somewhere is another file system's, reached through
  // the mount point as through a link.
  if (mountRoot(h, sx)) {
    info.Attrs |= kAttrReparsePoint;
    info.Tag = kTagMountPoint;
  }
  return info;
}

namespace {

Stamp stampOf(const struct statx& sx) {
  Stamp s;
  s.Dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.Ino = sx.stx_ino;
  s.ChangeSec = sx.stx_ctime.tv_sec;
  s.ChangeNsec = sx.stx_ctime.tv_nsec;
  s.Mode = sx.stx_mode;
  s.Uid = sx.stx_uid;
  s.Links = sx.stx_nlink;
  return s;
}

// One element, looked at where it stands: never followed, never mounted.
Error statEntry(const Handle& folder, std::string_view name, struct statx& sx) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Error::FromErrno(EINVAL);
  }
  const std::string n(name);
  if (::statx(folder.Get(), n.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS, &sx) != 0) {
    return openErr(errno);
  }
  return {};
}

}  // namespace

Result<Stamp> StampOf(const Handle& folder, std::string_view name) {
  struct statx sx {};
  if (Error err = statEntry(folder, name, sx)) return err;
  return stampOf(sx);
}

Result<Look> Peek(const Handle& folder, std::string_view name, std::string_view sddl) {
  struct statx sx {};
  if (Error err = statEntry(folder, name, sx)) return err;
  Look look;
  look.stamp = stampOf(sx);
  // The same kinds as Inspect gives an opened object.
  Info& info = look.info;
  info.Links = sx.stx_nlink;
  if (S_ISDIR(sx.stx_mode)) {
    info.Attrs = kAttrDirectory;
    info.Links = 1;
  } else if (S_ISLNK(sx.stx_mode)) {
    info.Attrs = kAttrReparsePoint;
    info.Tag = kTagSymlink;
    return look;
  } else if (S_ISREG(sx.stx_mode)) {
    info.Attrs = kAttrNormal;
  } else {
    info.Attrs = kAttrDevice;
  }
  bool mounted = false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    mounted = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    struct stat f {};
    if (::fstat(folder.Get(), &f) != 0) return lastErr();
    mounted = look.stamp.Dev != f.st_dev;
  }
  if (mounted) {
    info.Attrs |= kAttrReparsePoint;
    info.Tag = kTagMountPoint;
    return look;
  }

  posix::Perms p;
  p.dir = S_ISDIR(sx.stx_mode);
  p.uid = sx.stx_uid;
  p.gid = sx.stx_gid;
  p.mode = sx.stx_mode & 07777;
  const std::string entry(name);
  auto read = [&](const char* attr) { return readEntryAttr(folder, entry, attr); };
  if (Error err = readACLs(read, p)) return err;
  auto stored = read(posix::kMarksAttr.data());
  if (!stored) return stored.error();
  // The objects of one folder mostly share owner, bits and marks: the
  // judgement of the last one is taken again when all of them match.
  struct Judged {
    std::string sddl;
    posix::Perms perms;
    std::optional<std::string> stored;
    std::string owner, dacl;
    bool settled = false;
  };
  thread_local std::optional<Judged> last;
  const auto same = [](const posix::Perms& a, const posix::Perms& b) {
    return a.dir == b.dir && a.uid == b.uid && a.gid == b.gid && a.mode == b.mode &&
           a.access.empty() && a.inheritable.empty() && b.access.empty() && b.inheritable.empty();
  };
  if (!last || last->sddl != sddl || !same(last->perms, p) || last->stored != *stored) {
    std::optional<posix::Marks> marks;
    if (*stored) marks = posix::decodeMarks(**stored, p);
    auto pl = posix::plan(sddl, p);
    last = Judged{std::string(sddl), p, *stored, posix::userSID(p.uid), posix::toSDDL(p, marks),
                  pl && posix::settled(*pl, p, *stored)};
  }
  look.Owner = last->owner;
  look.DACL = last->dacl;
  look.Settled = last->settled && (sx.stx_attributes & kFrozen) == 0;
  return look;
}

Result<std::vector<std::string>> Names(const Handle& folder) {
  const int fd = ::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastErr();
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // Closed on every way out, also when a name cannot be stored.
  const std::unique_ptr<DIR, Closer> d(::fdopendir(fd));
  if (!d) {
    const int e = errno;
    ::close(fd);
    return Error::FromErrno(e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Error::FromErrno(errno);
      return names;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

Result<bool> sameObject(const Handle& a, const Handle& b) {
  struct stat sa {
  }, sb{};
  if (::fstat(a.Get(), &sa) != 0 || ::fstat(b.Get(), &sb) != 0) return lastErr();
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error Remove(Handle& h) {
  struct stat st {};
  if (Error err = checkPlace(h, st)) return err;
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(h.place->dir.Get(), h.place->name.c_str(), flags) != 0) return changeErr(h);
  h.place.reset();
  return {};
}

Error Write(const Handle& h, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(h.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastErr();
    }
    if (n == 0) return Error::FromErrno(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error Flush(const Handle& h) {
  if (::fsync(h.Get()) == 0) return {};
  if (errno != EBADF) return lastErr();
  // An O_PATH descriptor cannot be synced; a reopened one can.
  const int fd = ::open(procPath(h.Get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lastErr();
  Handle r(fd);
  if (::fsync(fd) != 0) return lastErr();
  return r.CloseWithError();
}

Result<std::string> Owner(const Handle& h) {
  struct stat st {};
  if (::fstat(h.Get(), &st) != 0) return lastErr();
  return posix::userSID(st.st_uid);
}

Result<std::string> DACL(const Handle& h) {
  struct stat st {};
  auto p = perms(h, st);
  if (!p) return p.error();
  std::optional<posix::Marks> marks;
  if (!S_ISLNK(st.st_mode)) {
    auto stored = readAttr(procPath(h.Get()), posix::kMarksAttr.data());
    if (!stored) return stored.error();
    if (*stored) marks = posix::decodeMarks(**stored, *p);
  }
  return posix::toSDDL(*p, marks);
}

Result<SecurityAttrs> SecurityAttributes(std::string_view sddl) {
  // A new object is owned by this process's account until the descriptor
  // says otherwise.
  posix::Perms file;
  file.uid = ::geteuid();
  file.gid = ::getegid();
  posix::Perms dir = file;
  dir.dir = true;
  auto pf = posix::plan(sddl, file);
  if (!pf) return pf.error();
  auto pd = posix::plan(sddl, dir);
  if (!pd) return pd.error();
  return SecurityAttrs(std::make_unique<SecurityAttrs::Impl>(
      SecurityAttrs::Impl{std::string(sddl), pf->mode, pd->mode}));
}

}  // namespace tavo::winfs
