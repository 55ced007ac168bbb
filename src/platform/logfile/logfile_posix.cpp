// Linux: the log opened for appending through its folder without following
// a link; set aside and removed through its own handle.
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
  // Non-blocking only while opening: a named pipe must not hold the agent.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | (exclusive ? O_EXCL : 0);
  auto h = winfs::posix::OpenAt(*folder, base, flags, winfs::posix::CreateMode(sa, false));
  if (!h) {
    const int code = CodeOf(h.error()).value();
    // Links and folders cannot be opened for writing; open them as
    // themselves so that they are judged and removed.
    if (!exclusive && (code == ELOOP || code == EISDIR)) {
      return winfs::posix::OpenAt(*folder, base, O_PATH, 0);
    }
    return h.error();
  }
  const int fl = ::fcntl(h->Get(), F_GETFL);
  if (fl < 0 || ::fcntl(h->Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Error::FromErrno(errno);
  return h;
}

Error platform::setAside(winfs::Handle& h, const std::string& path, const std::string& aside) {
  (void)path;
  const auto [dir, base] = winfs::SplitPath(aside);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  return winfs::Replace(h, *folder, base);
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
