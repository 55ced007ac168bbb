// Linux: standard output and error, the host name, and the log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/sync.h"
#include "devices/cli/cli_internal.h"

namespace tavo::devices::cli::internal {

namespace {

class StdioWriter final : public Writer {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  Error Write(std::string_view text) override {
    MutexLock lock(mu_);
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() || std::fflush(f_) != 0) {
      return Error::Errno("write", f_ == stdout ? "standard output" : "standard error");
    }
    return {};
  }

 private:
  Mutex mu_;
  std::FILE* f_;
};

class FileWriter final : public Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override { ::close(fd_); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // One write per entry: the file is opened for appending, so each entry
  // lands whole at the end.
  Error Write(std::string_view text) override {
    MutexLock lock(mu_);
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Errno("write", path_);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  Mutex mu_;
  int fd_;
  std::string path_;
};

}  // namespace

std::shared_ptr<Writer> stdoutWriter() {
  static const auto w = std::make_shared<StdioWriter>(stdout);
  return w;
}

std::shared_ptr<Writer> stderrWriter() {
  static const auto w = std::make_shared<StdioWriter>(stderr);
  return w;
}

Result<std::string> machineHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::FromErrno(errno);
  return std::string(buf);
}

Result<std::shared_ptr<Writer>> openAppend(const std::string& path) {
  // The program runs as root: a link planted where the log goes must not
  // make it append to another file, and a pipe must not hold it up.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Error::Errno("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error err = Error::Errno("fstat", path);
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + path + ": non è un file regolare");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::shared_ptr<Writer>(std::make_shared<FileWriter>(fd, path));
}

}  // namespace tavo::devices::cli::internal
