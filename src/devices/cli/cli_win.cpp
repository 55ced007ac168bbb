// Windows: standard output and error, the host name, and the log file.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/sync.h"
#include "common/utf16.h"
#include "devices/cli/cli_internal.h"

namespace tavo::devices::cli::internal {

namespace {

// Bytes go out as they are: no "\r" before each "\n", as a program whose
// output other programs read must.
class StdioWriter final : public Writer {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) { (void)::_setmode(::_fileno(f), _O_BINARY); }
  Error Write(std::string_view text) override {
    MutexLock lock(mu_);
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() || std::fflush(f_) != 0) {
      return Error::FromCode(std::string("write ") + (f_ == stdout ? "standard output" : "standard error"),
                             std::make_error_code(std::errc::io_error));
    }
    return {};
  }

 private:
  Mutex mu_;
  std::FILE* f_;
};

class FileWriter final : public Writer {
 public:
  FileWriter(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~FileWriter() override { ::CloseHandle(h_); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // One write per entry: the handle only appends, so each entry lands
  // whole at the end.
  Error Write(std::string_view text) override {
    MutexLock lock(mu_);
    while (!text.empty()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
      if (!::WriteFile(h_, text.data(), want, &n, nullptr)) {
        return Error::Path("write", path_, tavo::win::LastError());
      }
      text.remove_prefix(n);
    }
    return {};
  }

 private:
  Mutex mu_;
  HANDLE h_;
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
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    const std::error_code ec = tavo::win::LastError();
    return Error::FromCode(ec.message(), ec);
  }
  return tavo::win::Narrow(std::wstring_view(buf, n));
}

Result<std::shared_ptr<Writer>> openAppend(const std::string& path) {
  auto w = tavo::win::Widen(path);
  if (!w) return Errorf("open {}: {}", path, w.error());
  // The program runs as LocalSystem: a link planted where the log goes must
  // not make it append to another file, and a device or a pipe is no log.
  HANDLE h = ::CreateFileW(w->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::Path("open", path, tavo::win::LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
                       !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  if (!regular) {
    ::CloseHandle(h);
    return Error::New("open " + path + ": non è un file regolare");
  }
  return std::shared_ptr<Writer>(std::make_shared<FileWriter>(h, path));
}

}  // namespace tavo::devices::cli::internal
