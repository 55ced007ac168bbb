// POSIX implementation of the process and machine facts.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/os.h"

namespace tavo::os {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void Setenv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

std::int64_t ProcessID() { return ::getpid(); }

Result<std::string> Executable() {
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut short; the buffer doubles (256, 512, ...) until the answer is strictly shorter than it.
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return Error::Errno("readlink", "/proc/self/exe");
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // A program replaced while it runs (an update) still lives in its folder.
  constexpr std::string_view deleted = " (deleted)";
  // Linux appends " (deleted)" to this link's target once the file is unlinked; trimming it gives
  // the path the program had.
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // The error is built before close so that close cannot change the errno it reports.
      Error err = Error::Errno("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error MkdirAll(const std::string& path) {
  struct stat st {};
  // An existing folder is success; anything else in the way fails with ENOTDIR naming this path,
  // which is how a file inside "file/sub" is reported.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", path, std::error_code(ENOTDIR, std::generic_category()));
  }
  const std::string parent = DirName(path);
  // DirName of "/" is "/", so the check against path ends the recursion at the root; a bare
  // relative name has an empty parent.
  if (!parent.empty() && parent != path) {
    if (Error err = MkdirAll(parent)) return err;
  }
  // EEXIST is accepted because the folder may appear between the stat above and this call.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return Error::Errno("mkdir", path);
  return {};
}

bool Lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Error::Errno("realpath", path);
  return std::string(buf);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open", path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error err = Error::Errno("open", path);
    ::close(fd);
    return err;
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first lets the check
    // after the loop tell them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{.Name = std::string(name)};
    unsigned char type = e->d_type;
    // Some file systems do not report the type; fstatat without following links classifies the
    // entry itself, and if it fails the entry counts as neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.Folder = type == DT_DIR;
    entry.Link = type == DT_LNK;
    entries.push_back(std::move(entry));
  }
  Error err = errno != 0 ? Error::Errno("readdirent", path) : Error();
  ::closedir(dir);
  if (err) return err;
  return entries;
}

namespace {

// Empties the folder open as `fd` and closes it; the first errno that
// stopped a removal, 0 when all went.
int removeBelow(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int first = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0 && first == 0) first = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // unlinkat without AT_REMOVEDIR removes files and links in one call, and ENOENT means the
    // entry is already gone; only EISDIR, a folder, goes on to be emptied.
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      if (first == 0) first = errno;
      continue;
    }
    // O_NOFOLLOW refuses a link put in the folder's place; the descriptor passes to removeBelow,
    // which closes it.
    const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = sub < 0 ? errno : removeBelow(sub);
    // The subfolder is removed only once emptying it fully succeeded.
    if (err == 0 && ::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) err = errno;
    if (err != 0 && first == 0) first = err;
  }
  ::closedir(dir);
  return first;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  const auto failed = [&](int e) {
    return Error::Path("remove", path, std::error_code(e, std::generic_category()));
  };
  // Unlinking first removes a file or link without opening it, and a missing path counts as done.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return failed(errno);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  if (const int e = removeBelow(fd)) return failed(e);
  // ENOENT is accepted because the folder may already have been removed by someone else.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return failed(errno);
  return {};
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

void GiveBackLargeBlocks() {
#ifdef __GLIBC__
  // A threshold that is set stays where it is: blocks from it up are mapped
  // on their own and unmapped when freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
}

}  // namespace tavo::os
