// Windows: drives from GetLogicalDrives, GetDriveTypeW and
// GetDiskFreeSpaceExW; folders listed with FindFirstFileExW; removals
// through the object layer's handle-relative opens, so that a link is
// removed as itself and never followed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "common/utf16.h"
#include "devices/files/files_internal.h"
#include "platform/winfs/winfs.h"

namespace tavo::devices::files::internal {

namespace {

// A handle of CreateFileW or FindFirstFileExW, closed when it goes.
class Win32Handle {
 public:
  Win32Handle() = default;
  explicit Win32Handle(HANDLE h) : h_(h) {}
  Win32Handle(Win32Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Win32Handle& operator=(Win32Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Win32Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() {
    if (*this) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

struct FindCloser {
  void operator()(HANDLE h) const noexcept { ::FindClose(h); }
};

Error lastError(std::string_view op, std::string_view path) {
  return Error::Path(op, path, tavo::win::LastError());
}

Result<std::wstring> wide(std::string_view op, const std::string& path) {
  auto w = tavo::win::Widen(path);
  if (!w) return Errorf("{} {}: {}", op, path, w.error());
  return std::move(*w);
}

std::chrono::system_clock::time_point timeOf(const FILETIME& ft) {
  // 100-nanosecond steps since 1601-01-01.
  const std::uint64_t t = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  const std::int64_t sinceUnix = static_cast<std::int64_t>(t) - 116444736000000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(sinceUnix) * 100));
}

std::int64_t clampBytes(ULONGLONG n) {
  return n > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

// Opens a regular file for reading. A folder, a device ("C:\x\CON" names
// the console) or a pipe is refused after the open and before any read.
Result<Win32Handle> openRegular(const std::string& path) {
  auto w = wide("open", path);
  if (!w) return w.error();
  Win32Handle h(::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError("open", path);
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Errorf("open {}: {}", path, ErrNotRegular);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return lastError("stat", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Errorf("open {}: {}", path, ErrNotRegular);
  return h;
}

Error writeAll(HANDLE h, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return lastError("write", shown);
    data.remove_prefix(n);
  }
  return {};
}

class WinDownload final : public Download {
 public:
  WinDownload(Win32Handle h, std::int64_t size, std::string path)
      : h_(std::move(h)), size_(size), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 30));
    if (!::ReadFile(h_.get(), buf.data(), want, &n, nullptr)) return lastError("read", path_);
    return static_cast<std::size_t>(n);
  }
  std::int64_t Size() const override { return size_; }

 private:
  Win32Handle h_;
  std::int64_t size_;
  std::string path_;
};

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// An upload goes to ".<name>.tavo-upload-<random>" beside its target and
// takes the target's place once complete: over an existing target with
// ReplaceFileW, which keeps the target's access list and attributes. The
// folder is held open without delete sharing, so it cannot be renamed or
// removed under the upload.
class WinUpload final : public Upload {
 public:
  WinUpload(Win32Handle dir, Win32Handle file, std::wstring tmp, std::wstring target, std::string path,
            bool existed)
      : dir_(std::move(dir)),
        file_(std::move(file)),
        tmp_(std::move(tmp)),
        target_(std::move(target)),
        path_(std::move(path)),
        existed_(existed) {}
  ~WinUpload() override { (void)Abandon(); }

  Error Write(std::string_view data) override {
    if (!file_) return Errorf("write {}: upload chiuso", path_);
    return writeAll(file_.get(), data, path_);
  }

  Error Finish() override {
    if (!file_) return Errorf("write {}: upload chiuso", path_);
    Error err;
    if (!::FlushFileBuffers(file_.get())) err = lastError("sync", path_);
    file_.reset();
    if (!err) {
      const bool ok = existed_ ? ::ReplaceFileW(target_.c_str(), tmp_.c_str(), nullptr,
                                                REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                               : ::MoveFileExW(tmp_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
      if (!ok) err = lastError("rename", path_);
    }
    if (err) (void)::DeleteFileW(tmp_.c_str());
    tmp_.clear();
    return err;
  }

  HANDLE file() const { return file_.get(); }

  Error Abandon() override {
    file_.reset();
    if (tmp_.empty()) return {};
    Error err;
    if (!::DeleteFileW(tmp_.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      err = lastError("remove", path_);
    }
    tmp_.clear();
    return err;
  }

 private:
  Win32Handle dir_;
  Win32Handle file_;
  std::wstring tmp_;
  std::wstring target_;
  std::string path_;
  bool existed_;
};

// The folder and the last element of a cleaned absolute path.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::string clean = cleanWindows(path);
  const std::size_t sep = clean.rfind('\\');
  if (sep == std::string::npos) return {clean, ""};
  std::string dir = clean.substr(0, sep);
  // "C:\x" lies in "C:\", a share's top in the share's root.
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';
  return {dir, clean.substr(sep + 1)};
}

bool badName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// Removes the object behind its own handle. A read-only file loses that
// mark first where the system does not ignore it on removal (Wine): through
// a second handle on the same object, never by its name again.
Error removeObject(winfs::Object& obj) {
  Error err = winfs::Remove(obj.H);
  if (!err || !(obj.Attrs & FILE_ATTRIBUTE_READONLY) || obj.IsLink()) return err;
  Win32Handle attrs(::ReOpenFile(obj.H.Get(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!attrs) return err;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(attrs.get(), FileBasicInfo, &basic, sizeof basic)) return err;
  basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(attrs.get(), FileBasicInfo, &basic, sizeof basic)) return err;
  return winfs::Remove(obj.H);
}

// Removes `name` inside `folder` and, for a folder that is no link,
// everything in it. Each level is opened relative to the one above and a
// link opens as itself, so a folder swapped for a junction is not entered.
Error removeAt(const winfs::Handle& folder, const std::string& name, const std::string& shown) {
  auto obj = winfs::Open(folder, name);
  if (!obj) {
    if (IsNotExist(obj.error())) return {};
    return Errorf("remove {}: {}", shown, obj.error());
  }
  Error first;
  if (obj->IsDir() && !obj->IsLink()) {
    auto names = winfs::Names(obj->H);
    if (!names) return Errorf("remove {}: {}", shown, names.error());
    for (const std::string& n : *names) {
      Error err = removeAt(obj->H, n, shown + "\\" + n);
      if (err && !first) first = std::move(err);
    }
  }
  if (Error err = removeObject(*obj)) {
    if (first) return first;
    return Errorf("remove {}: {}", shown, err);
  }
  return {};
}

class WinFileSystem final : public FileSystem {
 public:
  bool IsAbs(std::string_view path) const override { return isAbsWindows(path); }

  std::string Join(std::string_view a, std::string_view b) const override { return joinWindows(a, b); }

  std::vector<Entry> Drives() override {
    std::vector<Entry> out;
    const DWORD mask = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if (!(mask & (DWORD{1} << i))) continue;
      const wchar_t letter = static_cast<wchar_t>(L'A' + i);
      const std::wstring root = {letter, L':', L'\\'};
      Entry e;
      e.Name = {static_cast<char>('A' + i), ':'};
      e.Type = kTypeDrive;
      e.DriveType = driveTypeName(::GetDriveTypeW(root.c_str()));
      ULARGE_INTEGER freeToCaller{}, total{};
      // An empty card reader or a lost share has no sizes: they are left out.
      const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS);
      if (::GetDiskFreeSpaceExW(root.c_str(), &freeToCaller, &total, nullptr)) {
        e.Size = clampBytes(total.QuadPart);
        e.Free = clampBytes(freeToCaller.QuadPart);
      }
      ::SetErrorMode(oldMode);
      out.push_back(std::move(e));
    }
    return out;
  }

  Result<std::vector<Entry>> ReadDir(const std::string& path) override {
    auto w = wide("open", path);
    if (!w) return w.error();
    const DWORD attrs = ::GetFileAttributesW(w->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("open", path);
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error::Path("open", path, std::error_code(ERROR_DIRECTORY, std::system_category()));
    }
    std::wstring pattern = *w;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd{};
    HANDLE raw = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
    std::vector<Entry> out;
    if (raw == INVALID_HANDLE_VALUE) {
      // A drive's empty root has not even "." and "..".
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
      return lastError("open", path);
    }
    std::unique_ptr<void, FindCloser> find(raw);
    do {
      const std::wstring_view wname = fd.cFileName;
      if (wname == L"." || wname == L"..") continue;
      Entry e;
      e.Name = tavo::win::Narrow(wname);
      e.Type = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kTypeFolder : kTypeFile;
      e.Modified = FormatModified(timeOf(fd.ftLastWriteTime));
      if (e.Type == kTypeFile) {
        e.Size = clampBytes((ULONGLONG{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow);
      }
      out.push_back(std::move(e));
    } while (::FindNextFileW(raw, &fd));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return lastError("readdirent", path);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    return out;
  }

  Error MkdirAll(const std::string& path) override {
    auto w = wide("mkdir", path);
    if (!w) return w.error();
    const DWORD attrs = ::GetFileAttributesW(w->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return Error::Path("mkdir", path, std::error_code(ERROR_DIRECTORY, std::system_category()));
    }
    const auto [parent, name] = splitPath(path);
    if (parent != path && !badName(name)) {
      if (Error err = MkdirAll(parent)) return err;
    }
    if (!::CreateDirectoryW(w->c_str(), nullptr)) {
      const Error err = lastError("mkdir", path);
      const DWORD now = ::GetFileAttributesW(w->c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
      return err;
    }
    return {};
  }

  Error MakeFile(const std::string& path) override {
    auto w = wide("open", path);
    if (!w) return w.error();
    // CREATE_NEW makes a file only where nothing is, not even a link.
    Win32Handle h(::CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (h) return {};
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return lastError("open", path);
    }
    // Something is there: a regular file stays as it is; anything else is
    // refused.
    auto existing = openRegular(path);
    return existing ? Error() : existing.error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    auto wf = wide("rename", from);
    if (!wf) return wf.error();
    auto wt = wide("rename", to);
    if (!wt) return wt.error();
    // A link is renamed as itself.
    if (!::MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return lastError("rename", from + " " + to);
    }
    return {};
  }

  Error Remove(const std::string& path) override {
    const auto [parent, name] = splitPath(path);
    if (badName(name)) return Errorf("remove {}: {}", path, ErrNotRegular);
    auto folder = winfs::OpenPath(parent);
    if (!folder) return Errorf("remove {}: {}", path, folder.error());
    auto obj = winfs::Open(*folder, name);
    if (!obj) return Errorf("remove {}: {}", path, obj.error());
    // A folder goes only when empty: the system refuses the others.
    if (Error err = removeObject(*obj)) return Errorf("remove {}: {}", path, err);
    return {};
  }

  Error RemoveAll(const std::string& path) override {
    const auto [parent, name] = splitPath(path);
    if (badName(name)) return Errorf("remove {}: {}", path, ErrNotRegular);
    auto folder = winfs::OpenPath(parent);
    if (!folder) {
      if (IsNotExist(folder.error())) return {};
      return Errorf("remove {}: {}", path, folder.error());
    }
    return removeAt(*folder, name, cleanWindows(path));
  }

  Result<std::unique_ptr<Upload>> OpenUpload(const std::string& path, bool append) override {
    const auto [parent, name] = splitPath(path);
    if (badName(name)) return Errorf("open {}: {}", path, ErrNotRegular);
    auto wdir = wide("open", parent);
    if (!wdir) return wdir.error();
    auto wtarget = wide("open", cleanWindows(path));
    if (!wtarget) return wtarget.error();
    Win32Handle dir(::CreateFileW(wdir->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) return lastError("open", parent);
    bool existed = false;
    const DWORD attrs = ::GetFileAttributesW(wtarget->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      // A link in the target's place could send the data anywhere; a folder
      // is not a file to write.
      if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Errorf("open {}: {}", path, ErrSymlink);
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Errorf("open {}: {}", path, ErrNotRegular);
      existed = true;
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return lastError("stat", path);
    }

    std::wstring base = *wdir;
    if (base.back() != L'\\') base += L'\\';
    auto wname = tavo::win::Widen(name.substr(0, 200));
    if (!wname) return Errorf("open {}: {}", path, wname.error());
    Win32Handle file;
    std::wstring tmp;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
      tmp = base + L"." + *wname + L".tavo-upload-" + *tavo::win::Widen(randomSuffix());
      file = Win32Handle(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return lastError("open", tavo::win::Narrow(tmp));
    }
    if (!file) return lastError("open", tavo::win::Narrow(tmp));
    auto up = std::make_unique<WinUpload>(std::move(dir), std::move(file), tmp, *wtarget, path, existed);
    if (append && existed) {
      // Appending goes on from what the target holds: the temporary file
      // starts as its copy.
      auto src = openRegular(cleanWindows(path));
      if (!src) return src.error();
      std::string buf(1 << 16, '\0');
      for (;;) {
        DWORD n = 0;
        if (!::ReadFile(src->get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
          return lastError("read", path);
        }
        if (n == 0) break;
        if (Error err = writeAll(up->file(), std::string_view(buf.data(), n), path)) return err;
      }
    }
    return std::unique_ptr<Upload>(std::move(up));
  }

  Result<std::unique_ptr<Download>> OpenDownload(const std::string& path) override {
    auto h = openRegular(path);
    if (!h) return h.error();
    LARGE_INTEGER size{};
    const std::int64_t n = ::GetFileSizeEx(h->get(), &size) ? size.QuadPart : 0;
    return std::unique_ptr<Download>(std::make_unique<WinDownload>(std::move(*h), n, path));
  }
};

}  // namespace

std::shared_ptr<FileSystem> osFileSystem() {
  static const auto fs = std::make_shared<WinFileSystem>();
  return fs;
}

}  // namespace tavo::devices::files::internal
