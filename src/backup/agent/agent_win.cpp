// Windows: the drives A: to Z: as the roots of a listing, a private staging
// folder in the system's temporary folder, and the move of a restored tree
// onto the original paths by handle, never through a link or junction.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "common/crashpoint.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/utf16.h"
#include "platform/winfs/win.h"
#include "platform/winfs/winfs.h"

namespace tavo::agent {

using namespace internal;

namespace {

using winfs::Handle;
using winfs::Object;

// What the staging folder allows: the system and the administrators, nothing
// inherited from the temporary folder, where every user may create entries.
constexpr std::string_view kPrivateFolder = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr ULONG kFileCreate = 2;
// FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
// FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT.
constexpr ULONG kNewFileOptions = 0x40 | 0x20 | 0x4000 | 0x200000;

std::error_code winCode(DWORD e) { return {static_cast<int>(e), std::system_category()}; }

std::string joined(const std::string& folder, const std::string& name) {
  return HasSuffix(folder, "\\") ? folder + name : folder + "\\" + name;
}

DWORD codeOf(const Error& err) {
  const std::error_code c = CodeOf(err);
  return c && c.category() == std::system_category() ? static_cast<DWORD>(c.value()) : 0;
}

Error pathErr(std::string_view op, const std::string& path, const Error& err) {
  const std::error_code c = CodeOf(err);
  if (c) return Error::Path(std::string(op), path, c);
  return Errorf("{} {}: {}", op, path, err.Text());
}

// A folder by its path, opened for listing and for opens below it. The path
// itself is the system's to resolve (a drive root, or a folder this process
// made); what it designates must be a folder and no link.
Result<Handle> openFolder(const std::string& path) {
  auto w = win::Widen(path);
  if (!w) return Error::Path("open", path, std::make_error_code(std::errc::invalid_argument));
  HANDLE h = ::CreateFileW(
      w->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::Path("open", path, win::LastError());
  Handle folder(h);
  auto info = winfs::Inspect(folder);
  if (!info) return pathErr("open", path, info.error());
  if ((info->Attrs & winfs::kAttrReparsePoint) && (info->Tag & winfs::kTagNameSurrogate)) {
    return Errorf("not restoring into {}: it is a link", path);
  }
  if (!(info->Attrs & winfs::kAttrDirectory)) {
    return Error::Path("open", path, winCode(ERROR_DIRECTORY));
  }
  return folder;
}

// A new file `name` in the folder `dir`, made relative to its handle (so no
// link swapped in for the folder's path is followed), open for writing and
// shared with no one. Its access list is what the folder passes on.
Result<Handle> createFileIn(const Handle& dir, const std::string& name, const std::string& path) {
  auto w = win::Widen(name);
  if (!w) return Error::Path("create", path, std::make_error_code(std::errc::invalid_argument));
  UNICODE_STRING us;
  us.Buffer = w->data();
  us.Length = static_cast<USHORT>(w->size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir.Get(), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st =
      ::NtCreateFile(&h, GENERIC_WRITE | DELETE | SYNCHRONIZE, &oa, &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, 0, kFileCreate, kNewFileOptions, nullptr, 0);
  if (!NT_SUCCESS(st)) {
    return Error::Path("create", path, winCode(::RtlNtStatusToDosError(st)));
  }
  return Handle(h);
}

// Re-creates the file `src` (not a folder, not a link) as `dstName` in
// `dstDir`: its bytes, attributes and times go into a new file under a
// unique name, which then replaces what stands at the name.
Error copyEntry(const Object& src, const Handle& dstDir, const std::string& dstName,
                const std::string& source, const std::string& path) {
  if (src.IsDir() || src.IsLink() || (src.Attrs & winfs::kAttrReparsePoint)) {
    return Errorf("cannot copy {}: it is not a plain file", source);
  }
  HANDLE r = ::ReOpenFile(src.H.Get(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_OPEN_REPARSE_POINT);
  if (r == INVALID_HANDLE_VALUE) return Error::Path("open", source, win::LastError());
  Handle in(r);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(in.Get(), FileBasicInfo, &basic, sizeof basic)) {
    return Error::Path("stat", source, win::LastError());
  }
  const std::string tmp = winfs::Unique(dstName);
  auto made = createFileIn(dstDir, tmp, path);
  if (!made) return made.error();
  Handle out = std::move(*made);
  Error err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      err = Error::Path("read", source, win::LastError());
      break;
    }
    if (n == 0) break;
    if (Error w = winfs::Write(out, std::string_view(buf.data(), n))) {
      err = pathErr("write", path, w);
      break;
    }
  }
  if (!err) {
    // The restored file's times and attributes; the change time is the system's.
    basic.ChangeTime.QuadPart = 0;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(out.Get(), FileBasicInfo, &basic, sizeof basic)) {
      err = Error::Path("utimes", path, win::LastError());
    }
  }
  if (!err) {
    if (Error e = winfs::Replace(out, dstDir, dstName)) err = pathErr("rename", path, e);
  }
  if (err) (void)winfs::Remove(out);
  return err;
}

Error moveChildren(const Handle& srcDir, const std::string& source, const Handle& dstDir,
                   const std::string& destination);

// A restored folder onto `name` of `dstDir`: moved whole when nothing stands
// there (made and filled on another volume), merged into an existing
// folder, refused when a link or a file stands there.
Error moveFolder(Object& src, const std::string& name, const Handle& dstDir,
                 const std::string& source, const std::string& path) {
  auto there = winfs::Open(dstDir, name);
  if (!there) {
    if (!Is(there.error(), winfs::ErrNotFound)) return pathErr("open", path, there.error());
    Error err = winfs::Move(src.H, dstDir, name);
    if (!err) return {};
    if (codeOf(err) != ERROR_NOT_SAME_DEVICE) return pathErr("rename", path, err);
    auto made = winfs::CreateDir(dstDir, name, "");
    if (!made) return pathErr("mkdir", path, made.error());
    return moveChildren(src.H, source, *made, path);
  }
  if (there->IsLink()) return Errorf("not restoring into {}: it is a link", path);
  if (!there->IsDir()) return Error::Path("mkdir", path, winCode(ERROR_DIRECTORY));
  if (!there->Listable) return Error::Path("open", path, winCode(ERROR_SHARING_VIOLATION));
  return moveChildren(src.H, source, there->H, path);
}

// Anything but a folder onto `name` of `dstDir`, replacing what is there: a
// file or a link is replaced by the rename itself, an empty folder or a
// link to a folder is removed first. Where the rename cannot be made (another volume, a file
// held open) the entry is copied.
Error moveEntry(Object& src, const std::string& name, const Handle& dstDir,
                const std::string& source, const std::string& path) {
  Error err = winfs::Replace(src.H, dstDir, name);
  if (!err) return {};
  auto there = winfs::Open(dstDir, name);
  if (there && there->IsDir()) {
    // A junction goes itself (never what it leads to); a full folder stays,
    // and the rename's error is the answer.
    if (winfs::Remove(there->H)) return pathErr("rename", path, err);
    there->Close();
    err = winfs::Replace(src.H, dstDir, name);
    if (!err) return {};
  }
  if (there) there->Close();
  return copyEntry(src, dstDir, name, source, path);
}

Error moveChildren(const Handle& srcDir, const std::string& source, const Handle& dstDir,
                   const std::string& destination) {
  auto names = winfs::Names(srcDir);
  if (!names) return pathErr("readdirent", source, names.error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string from = joined(source, name);
    const std::string to = joined(destination, name);
    auto src = winfs::Open(srcDir, name);
    if (!src) return pathErr("open", from, src.error());
    const Error err = src->IsDir() && !src->IsLink() ? moveFolder(*src, name, dstDir, from, to)
                                                     : moveEntry(*src, name, dstDir, from, to);
    if (err) return err;
    crashpoint::Reach("restore.moved", name);
  }
  return {};
}

std::string randomSuffix() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back("0123456789abcdef"[nibble(rd)]);
  return s;
}

}  // namespace

namespace internal {

std::vector<std::string> listRoots() {
  std::vector<std::string> roots;
  // An empty removable drive answers with an error, not a dialog.
  DWORD previous = 0;
  const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
    if (::GetFileAttributesW(root) != INVALID_FILE_ATTRIBUTES) {
      roots.push_back(std::string{letter, ':', '\\'});
    }
  }
  if (quiet) ::SetThreadErrorMode(previous, nullptr);
  return roots;
}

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
  auto from = openFolder(srcFolder);
  if (!from) return from.error();
  auto src = winfs::Open(*from, srcName);
  if (!src) return pathErr("open", source, src.error());
  if (src->IsDir() && !src->IsLink())
    return Error::Path("open", source, std::make_error_code(std::errc::is_a_directory));
  auto into = openFolder(dstFolder);
  if (!into) return into.error();
  return copyEntry(*src, *into, dstName, source, destination);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  auto sa = winfs::SecurityAttributes(kPrivateFolder);
  if (!sa) return sa.error();
  for (int tries = 0;; ++tries) {
    const std::string path = joined(parent, std::string(prefix) + randomSuffix());
    auto w = win::Widen(path);
    if (!w) return Error::Path("mkdir", path, std::make_error_code(std::errc::invalid_argument));
    if (::CreateDirectoryW(w->c_str(),
                           static_cast<SECURITY_ATTRIBUTES*>(winfs::windows::Attributes(*sa)))) {
      return path;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS || tries >= 100) {
      return Error::Path("mkdir", path, win::LastError());
    }
  }
}

Result<std::string> makeStagingDir(const std::vector<std::string>&) {
  // The system's temporary folder; the staging folder's own access list
  // keeps every other account out of it, and entries restored onto another
  // volume are copied there.
  std::wstring buf(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) return Error::Path("mkdir", "%TEMP%", win::LastError());
  buf.resize(n);
  std::string temp = win::Narrow(buf);
  if (temp.size() > 3 && HasSuffix(temp, "\\")) temp.pop_back();
  return makeTempDir(temp, "tavo-restore-");
}

}  // namespace internal

}  // namespace tavo::agent
