// POSIX: the file-system root as the only "drive", file copies and private
// temporary folders for in-place restores.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "backup/agent/agent.h"
#include "common/os.h"

namespace tavo::agent {

std::vector<std::string> listRoots() { return {"/"}; }

Error copyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Errno("open", source);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    Error err = Error::Errno("stat", source);
    ::close(in);
    return err;
  }
  // The copy keeps the original's permission bits, so that a private file
  // does not become readable by others on its way back.
  const mode_t mode = st.st_mode & 07777;
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error err = Error::Errno("open", destination);
    ::close(in);
    return err;
  }
  Error err;
  if (::fchmod(out, mode) != 0) err = Error::Errno("chmod", destination);
  std::vector<char> buf(1 << 16);
  while (!err) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Errno("read", source);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Error::Errno("write", destination);
        break;
      }
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = Error::Errno("close", destination);
  return err;
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string pattern = os::JoinPath(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Error::Errno("mkdtemp", pattern);
  return pattern;
}

}  // namespace tavo::agent
