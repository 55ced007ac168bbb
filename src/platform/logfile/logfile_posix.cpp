// Linux: the log opened for appending through its folder without following
// a link, once it is known to be a plain file; set aside (renamed or copied)
// and removed through its own handle.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/logfile/platform.h"
#include "platform/winfs/posix.h"

namespace tavo::logfile {


Result<winfs::Handle> platform::create(const std::string& path, const winfs::SecurityAttrs& sa,
                                       bool exclusive) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  const unsigned mode = winfs::posix::CreateMode(sa, false);
  for (int tries = 0;; ++tries) {
    auto made = winfs::posix::OpenInside(*folder, base,
                                         O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY, mode);
    if (made || exclusive) return made;
    const int code = CodeOf(made.error()).value();
    if (code != EEXIST && code != EXDEV) return made.error();
    // Something is there: it is looked at before it is opened for writing,
    // so that a named pipe, a socket or a device is judged, never written
    // to, and never holds the agent.
    auto found = winfs::posix::OpenInside(*folder, base, O_PATH, 0);
    if (!found) {
      // Gone meanwhile: make it.
      if (IsNotExist(found.error()) && tries < 3) continue;
      return found.error();
    }
    auto info = winfs::Inspect(*found);
    if (!info) return info.error();
    if (info->Attrs != winfs::kAttrNormal) return found;
    // The very file looked at, now for appending. Non-blocking only while
    // opening: a lease must not hold the agent.
    const int fd = ::open(fmt::format("/proc/self/fd/{}", found->Get()).c_str(),
                          O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno);
    winfs::Handle h(fd);
    h.place = found->place;
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Error::FromErrno(errno);
    return h;
  }
}

Error platform::setAside(winfs::Handle& h, const std::string& path, const std::string& aside) {
  (void)path;
  const auto [dir, base] = winfs::SplitPath(aside);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  return winfs::Replace(h, *folder, base);
}

Error platform::copyAside(const winfs::Handle& h, const std::string& aside) {
  const auto [dir, base] = winfs::SplitPath(aside);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  return winfs::CopyOnto(*folder, h, base);
}

Error platform::remove(winfs::Handle& h, const std::string& path) {
  (void)path;
  return winfs::Remove(h);
}

Result<winfs::Object> platform::openExisting(const std::string& path) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  return winfs::Open(*folder, base);
}

Result<std::int64_t> platform::fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno);
  return static_cast<std::int64_t>(st.st_size);
}

Error platform::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const Error err = Error::FromErrno(errno);
    return Error::FromCode(fmt::format("rename {} {}: {}", from, to, err.Text()), CodeOf(err));
  }
  return {};
}

}  // namespace tavo::logfile
