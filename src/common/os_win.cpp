// Windows implementation of the process and machine facts.
#include <windows.h>

#include <utility>

#include "common/os.h"
#include "common/utf16.h"

namespace tavo::os {

namespace {

// A handle closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Error pathError(std::string_view op, std::string_view path) {
  return Error::Path(op, path, win::LastError());
}

// The wide form of a path; bytes that are not UTF-8 fail as the operation.
Result<std::wstring> widePath(std::string_view op, std::string_view path) {
  auto w = win::Widen(path);
  if (!w) return Error::Path(op, path, std::make_error_code(std::errc::invalid_argument));
  return w;
}

// Opens what `path` names without asking for any access: enough to learn
// where it is, for folders too.
Handle openForQuery(const std::wstring& path, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return Handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
}

bool isLink(const WIN32_FIND_DATAW& d) {
  return (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace

std::string Getenv(const std::string& name) {
  auto wname = win::Widen(name);
  if (!wname) return "";
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);
  }
}

void Setenv(const std::string& name, const std::string& value) {
  auto wname = win::Widen(name);
  auto wvalue = win::Widen(value);
  if (wname && wvalue) ::SetEnvironmentVariableW(wname->c_str(), wvalue->c_str());
}

void Unsetenv(const std::string& name) {
  if (auto wname = win::Widen(name)) ::SetEnvironmentVariableW(wname->c_str(), nullptr);
}

std::int64_t ProcessID() { return ::GetCurrentProcessId(); }

Result<std::string> Executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error::Path("GetModuleFileName", "", win::LastError());
    if (n < path.size()) {
      path.resize(n);
      return win::Narrow(path);
    }
    path.resize(path.size() * 2);  // cut short: ask again with more room
  }
}

Result<std::string> ReadFile(const std::string& path) {
  auto wpath = widePath("open", path);
  if (!wpath) return wpath.error();
  Handle h(::CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return pathError("open", path);
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return pathError("read", path);
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

bool Exists(const std::string& path) {
  auto wpath = win::Widen(path);
  return wpath && openForQuery(*wpath, true).ok();
}

bool Lexists(const std::string& path) {
  auto wpath = win::Widen(path);
  return wpath && ::GetFileAttributesW(wpath->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error MkdirAll(const std::string& path) {
  auto wpath = widePath("mkdir", path);
  if (!wpath) return wpath.error();
  const DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::Path("mkdir", path, std::make_error_code(std::errc::not_a_directory));
  }
  const std::string parent = DirName(path);
  // "C:" and "\\server\share" are there or not; they are never made.
  const bool root = parent.empty() || parent == path || (parent.size() == 2 && parent[1] == ':');
  if (!root) {
    if (Error err = MkdirAll(parent)) return err;
  }
  if (!::CreateDirectoryW(wpath->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return pathError("mkdir", path);
  }
  return {};
}

Result<std::string> RealPath(const std::string& path) {
  auto wpath = widePath("realpath", path);
  if (!wpath) return wpath.error();
  Handle h = openForQuery(*wpath, true);
  if (!h.ok()) return pathError("realpath", path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return pathError("realpath", path);
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  // The system answers in its long-path form: \\?\C:\... or \\?\UNC\server\share\...
  std::wstring_view v = out;
  if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + win::Narrow(v.substr(8));
  if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
  return win::Narrow(v);
}

namespace {

// Calls `each` for every entry of the folder but "." and ".."; false stops.
template <typename F>
Error forEachEntry(const std::string& path, F&& each) {
  auto wpattern = widePath("open", JoinPath(path, "*"));
  if (!wpattern) return Error::Path("open", path, std::make_error_code(std::errc::invalid_argument));
  WIN32_FIND_DATAW d;
  HANDLE find = ::FindFirstFileExW(wpattern->c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return pathError("open", path);
  Error err;
  for (;;) {
    const std::wstring_view name = d.cFileName;
    if (name != L"." && name != L"..") each(d);
    if (!::FindNextFileW(find, &d)) {
      if (::GetLastError() != ERROR_NO_MORE_FILES) err = pathError("readdirent", path);
      break;
    }
  }
  ::FindClose(find);
  return err;
}

// Removes what `path` names, a folder with everything below it, never
// following a link; the first error, after removing what can be removed.
std::error_code removeTree(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return {static_cast<int>(e), std::system_category()};
  }
  // A read-only file cannot be deleted as it is.
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!folder) {
    if (::DeleteFileW(path.c_str())) return {};
    return win::LastError();
  }
  std::error_code first;
  if (!link) {
    const std::string narrow = win::Narrow(path);
    const Error err = forEachEntry(narrow, [&](const WIN32_FIND_DATAW& d) {
      const std::error_code e = removeTree(path + L"\\" + d.cFileName);
      if (e && !first) first = e;
    });
    if (err && !first) first = err.OwnCode();
  }
  // A link to a folder goes as a folder, without its target's content.
  if (!::RemoveDirectoryW(path.c_str()) && !first) first = win::LastError();
  return first;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::vector<DirEntry> entries;
  const Error err = forEachEntry(path, [&](const WIN32_FIND_DATAW& d) {
    const bool link = isLink(d);
    entries.push_back(DirEntry{.Name = win::Narrow(d.cFileName),
                               .Folder = !link && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                               .Link = link});
  });
  if (err) return err;
  return entries;
}

Error RemoveAll(const std::string& path) {
  auto wpath = widePath("remove", path);
  if (!wpath) return wpath.error();
  if (const std::error_code e = removeTree(*wpath)) return Error::Path("remove", path, e);
  return {};
}

bool StdinIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// The Windows heap already hands blocks of this size to the system on their
// own and gives them back when freed.
void GiveBackLargeBlocks() {}

}  // namespace tavo::os
