// POSIX: the file-system root as the only "drive", private folders for
// in-place restores, and the move of a restored tree onto the original paths
// without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "platform/winfs/posix.h"
#include "platform/winfs/winfs.h"
#include "common/crashpoint.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::agent {

using namespace internal;

namespace {

using winfs::Handle;

constexpr const char* kAccessACL = "system.posix_acl_access";
constexpr const char* kDefaultACL = "system.posix_acl_default";

std::error_code code(int e) { return {e, std::generic_category()}; }

// "<folder>/<name>", for messages.
std::string joined(const std::string& folder, const std::string& name) {
  return HasSuffix(folder, "/") ? folder + name : folder + "/" + name;
}

// The object of a descriptor by path, for the calls that take no O_PATH
// descriptor (chmod, times, extended attributes).
std::string procPath(const Handle& h) { return fmt::format("/proc/self/fd/{}", h.Get()); }

Error statAt(const Handle& dir, const std::string& name, const std::string& path, struct stat& st) {
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::Path("lstat", path, code(errno));
  }
  return {};
}

Result<Handle> openAt(const Handle& dir, const std::string& name, const std::string& path,
                      int flags, unsigned mode = 0) {
  auto h = winfs::posix::OpenAt(dir, name, flags, mode);
  if (!h) {
    const std::error_code c = CodeOf(h.error());
    return Error::Path("open", path, c ? c : code(EIO));
  }
  return h;
}

// What a new object must look like before it is given away: made by this
// process just now, of the expected type.
Error freshlyMade(const Handle& h, mode_t type, const std::string& path) {
  struct stat st {};
  if (::fstat(h.Get(), &st) != 0) return Error::Path("stat", path, code(errno));
  // A link has no mode of its own to look at.
  const bool openToOthers = type != S_IFLNK && (st.st_mode & 077) != 0;
  if ((st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid() || openToOthers) {
    return Errorf("{} was replaced while it was being restored", path);
  }
  return {};
}

// The extended attributes of `from` (POSIX ACLs among them) set on `to`. An
// access list that cannot be set fails the copy, since the mode's group bits
// alone could then grant more than the restored list did; other attributes
// are kept where the file system takes them.
Error copyAttributes(const std::string& from, const std::string& to, const std::string& path) {
  std::string names;
  for (;;) {
    const ssize_t n = ::listxattr(from.c_str(), nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? Error() : Error::Path("listxattr", path, code(errno));
    names.assign(static_cast<std::size_t>(n), '\0');
    const ssize_t m = ::listxattr(from.c_str(), names.data(), names.size());
    if (m >= 0) {
      names.resize(static_cast<std::size_t>(m));
      break;
    }
    if (errno != ERANGE) return Error::Path("listxattr", path, code(errno));
  }
  for (const std::string& name : Split(names, std::string_view("\0", 1))) {
    if (name.empty()) continue;
    const ssize_t n = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) continue;
    std::string value(static_cast<std::size_t>(n), '\0');
    const ssize_t m = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (m < 0) continue;
    value.resize(static_cast<std::size_t>(m));
    if (::setxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0 &&
        (name == kAccessACL || name == kDefaultACL)) {
      return Error::Path("setxattr " + name, path, code(errno));
    }
  }
  return {};
}

// Gives a re-created object the owner, group, mode, attributes and times of
// the restored one. The owner comes first: a change of owner clears set-id
// bits, and they stay off when the owner could not be given.
Error applyRestored(const Handle& h, const struct stat& like, const std::string& source,
                    const std::string& path) {
  const bool link = S_ISLNK(like.st_mode);
  mode_t mode = like.st_mode & 07777;
  if (::fchownat(h.Get(), "", like.st_uid, like.st_gid, AT_EMPTY_PATH) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  if (link) return {};  // a link has no mode of its own
  const std::string proc = procPath(h);
  if (::chmod(proc.c_str(), mode) != 0) return Error::Path("chmod", path, code(errno));
  if (S_ISREG(like.st_mode) || S_ISDIR(like.st_mode)) {
    if (Error err = copyAttributes(source, proc, path)) return err;
  }
  const std::array<timespec, 2> times = {like.st_atim, like.st_mtim};
  if (::utimensat(AT_FDCWD, proc.c_str(), times.data(), 0) != 0) {
    return Error::Path("utimes", path, code(errno));
  }
  return {};
}

Error copyBytes(const Handle& in, const Handle& out, const std::string& source,
                const std::string& path) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("read", source, code(errno));
    }
    if (n == 0) return {};
    if (Error err = winfs::Write(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      return Error::Path("write", path, CodeOf(err) ? CodeOf(err) : code(EIO));
    }
  }
}

// Renames `h` onto `name` in `dir`; an empty folder standing there goes first.
Error replaceWith(Handle& h, const Handle& dir, const std::string& name, const std::string& path) {
  Error err = winfs::Replace(h, dir, name);
  const int e = CodeOf(err).value();
  if (err && (e == EISDIR || e == ENOTEMPTY || e == EEXIST)) {
    if (::unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR) == 0) err = winfs::Replace(h, dir, name);
  }
  if (err) return Error::Path("rename", path, CodeOf(err) ? CodeOf(err) : code(EIO));
  return {};
}

// Re-creates the entry `name` of `srcDir` (not a folder) as `name` in
// `dstDir`: a file by its bytes, a link by its target, a special file as a
// new node of its kind. Nothing is opened through a link, and nothing blocks
// on a pipe or reads a device. The new object is made under a unique name,
// given what the restored one has, and then renamed onto the name.
Error copyEntry(const Handle& srcDir, const std::string& name, const struct stat& st,
                const Handle& dstDir, const std::string& dstName, const std::string& source,
                const std::string& path) {
  const std::string tmp = winfs::Unique(dstName);
  const mode_t type = st.st_mode & S_IFMT;
  Result<Handle> made = Error();
  std::optional<Handle> in;
  if (type == S_IFREG) {
    auto r = openAt(srcDir, name, source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!r) return r.error();
    struct stat now {};
    if (::fstat(r->Get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino) {
      return Errorf("{} changed while it was being restored", source);
    }
    in = std::move(*r);
    made = openAt(dstDir, tmp, path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  } else if (type == S_IFLNK) {
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlinkat(srcDir.Get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Error::Path("readlink", source, code(errno));
    if (static_cast<std::size_t>(n) >= target.size()) {
      return Error::Path("readlink", source, code(ENAMETOOLONG));
    }
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), dstDir.Get(), tmp.c_str()) != 0) {
      return Error::Path("symlink", path, code(errno));
    }
    made = openAt(dstDir, tmp, path, O_PATH);
  } else {
    if (::mknodat(dstDir.Get(), tmp.c_str(), type | 0600, st.st_rdev) != 0) {
      return Error::Path("mknod", path, code(errno));
    }
    made = openAt(dstDir, tmp, path, O_PATH);
  }
  if (!made) {
    (void)winfs::posix::RemoveName(dstDir, tmp);
    return made.error();
  }
  Handle& out = *made;
  Error err = freshlyMade(out, type, path);
  if (!err && in) err = copyBytes(*in, out, source, path);
  if (!err) err = applyRestored(out, st, in ? procPath(*in) : std::string(), path);
  if (!err) err = replaceWith(out, dstDir, dstName, path);
  if (err) (void)winfs::Remove(out);
  return err;
}

Error moveChildren(const Handle& srcDir, const std::string& source, const Handle& dstDir,
                   const std::string& destination);

// A restored folder onto `name` of `dstDir`: moved whole when nothing stands
// there, merged into an existing folder, refused when a link or a file
// stands there.
Error moveFolder(const Handle& srcDir, const std::string& name, const struct stat& st,
                 const Handle& dstDir, const std::string& source, const std::string& path) {
  struct stat there {};
  if (::fstatat(dstDir.Get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Error::Path("lstat", path, code(errno));
    if (::renameat2(srcDir.Get(), name.c_str(), dstDir.Get(), name.c_str(), RENAME_NOREPLACE) ==
        0) {
      return {};
    }
    if (errno != EXDEV) return Error::Path("rename", path, code(errno));
    // Another file system: a new private folder, filled, then given what
    // the restored one has.
    if (::mkdirat(dstDir.Get(), name.c_str(), 0700) != 0) {
      return Error::Path("mkdir", path, code(errno));
    }
    auto made = openAt(dstDir, name, path, O_PATH | O_DIRECTORY);
    if (!made) return made.error();
    if (Error err = freshlyMade(*made, S_IFDIR, path)) return err;
    auto from = openAt(srcDir, name, source, O_PATH | O_DIRECTORY);
    if (!from) return from.error();
    if (Error err = moveChildren(*from, source, *made, path)) return err;
    return applyRestored(*made, st, procPath(*from), path);
  }
  if (S_ISLNK(there.st_mode)) {
    return Errorf("not restoring into {}: it is a symbolic link", path);
  }
  if (!S_ISDIR(there.st_mode)) return Error::Path("mkdir", path, code(ENOTDIR));
  auto from = openAt(srcDir, name, source, O_PATH | O_DIRECTORY);
  if (!from) return from.error();
  // A link swapped in since the look above fails this open.
  auto into = openAt(dstDir, name, path, O_PATH | O_DIRECTORY);
  if (!into) return into.error();
  return moveChildren(*from, source, *into, path);
}

// Anything but a folder onto `name` of `dstDir`, replacing what is there.
Error moveEntry(const Handle& srcDir, const std::string& name, const struct stat& st,
                const Handle& dstDir, const std::string& source, const std::string& path) {
  for (int tries = 0; tries < 2; ++tries) {
    if (::renameat2(srcDir.Get(), name.c_str(), dstDir.Get(), name.c_str(), 0) == 0) return {};
    const int e = errno;
    if (e == EXDEV) return copyEntry(srcDir, name, st, dstDir, name, source, path);
    // An empty folder standing there goes; a full one stays and fails.
    if ((e == EISDIR || e == ENOTEMPTY || e == EEXIST) && tries == 0 &&
        ::unlinkat(dstDir.Get(), name.c_str(), AT_REMOVEDIR) == 0) {
      continue;
    }
    return Error::Path("rename", path, code(e));
  }
  return Error::Path("rename", path, code(EISDIR));
}

Error moveChildren(const Handle& srcDir, const std::string& source, const Handle& dstDir,
                   const std::string& destination) {
  auto names = winfs::Names(srcDir);
  if (!names) return Error::Path("readdirent", source, CodeOf(names.error()));
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string from = joined(source, name);
    const std::string to = joined(destination, name);
    struct stat st {};
    if (Error err = statAt(srcDir, name, from, st)) return err;
    const Error err = S_ISDIR(st.st_mode) ? moveFolder(srcDir, name, st, dstDir, from, to)
                                          : moveEntry(srcDir, name, st, dstDir, from, to);
    if (err) return err;
    crashpoint::Reach("restore.moved", name);
  }
  return {};
}

Result<Handle> openFolder(const std::string& path) {
  auto h = winfs::OpenPath(path);
  if (!h) return Error::Path("open", path, CodeOf(h.error()));
  struct stat st {};
  if (::fstat(h->Get(), &st) != 0) return Error::Path("stat", path, code(errno));
  if (!S_ISDIR(st.st_mode)) return Error::Path("open", path, code(ENOTDIR));
  return h;
}

// A folder whose entries no other account can rename or remove: this
// process's account owns it, and only it may write there (or the sticky bit
// keeps others to their own entries). Any access list counts as a way in.
bool keptFromOthers(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  return ::lgetxattr(path.c_str(), kAccessACL, nullptr, 0) < 0;
}

}  // namespace

namespace internal {

std::vector<std::string> listRoots() { return {"/"}; }

Error relocateTree(const std::string& folder, const std::string& destination) {
  auto from = openFolder(folder);
  if (!from) return from.error();
  auto into = openFolder(destination);
  if (!into) return into.error();
  return moveChildren(*from, folder, *into, destination);
}

Error copyFile(const std::string& source, const std::string& destination) {
  const auto [srcFolder, srcName] = winfs::SplitPath(source);
  const auto [dstFolder, dstName] = winfs::SplitPath(destination);
  auto from = winfs::OpenPath(srcFolder);
  if (!from) return Error::Path("open", source, CodeOf(from.error()));
  struct stat st {};
  if (::fstatat(from->Get(), srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::Path("open", source, code(errno));
  }
  if (S_ISDIR(st.st_mode)) return Error::Path("open", source, code(EISDIR));
  auto into = winfs::OpenPath(dstFolder);
  if (!into) return Error::Path("open", destination, CodeOf(into.error()));
  return copyEntry(*from, srcName, st, *into, dstName, source, destination);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string pattern = os::JoinPath(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Error::Errno("mkdtemp", pattern);
  return pattern;
}

Result<std::string> makeStagingDir(const std::vector<std::string>& includes) {
  // The folders from the root down to the top destination's parent, as far
  // as no other account can change them: restic writes below the staging
  // folder by its path, so no link may ever be swapped into it.
  const std::string top = topDestination(includes);
  std::vector<std::string> chain;
  std::optional<dev_t> topDevice;
  std::string path;
  bool kept = true;
  std::vector<std::string> parts = Split(top, "/");
  std::erase(parts, "");
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) path += "/" + parts[i - 1];
    const std::string folder = path.empty() ? "/" : path;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    // The file system that the restored entries go to.
    topDevice = st.st_dev;
    if (kept && i < std::max<std::size_t>(parts.size(), 1) && keptFromOthers(folder, st)) {
      chain.push_back(folder);
    } else {
      kept = false;
    }
  }
  if (chain.empty()) return Errorf("no private place to stage a restore into {}", top);
  // The deepest such folder on the destination's own file system, so that
  // the entries move by a rename; else the deepest one at all.
  std::string parent = chain.back();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) == 0 && topDevice && st.st_dev == *topDevice) {
      parent = *it;
      break;
    }
  }
  return makeTempDir(parent, "tavo-restore-");
}

}  // namespace internal

}  // namespace tavo::agent
