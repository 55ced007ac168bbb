// Windows: objects by handle (NtCreateFile relative to an open folder, never
// through a reparse point; rename and delete by handle), security
// descriptors through SDDL, and privileges on an impersonating thread.
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/strings.h"
#include "common/utf16.h"
#include "platform/winfs/platform.h"
#include "platform/winfs/win.h"
#include "platform/winfs/winfs_internal.h"

namespace tavo::winfs {

// Windows renames and removes through the handle itself: nothing to keep.
struct Handle::Place {};

struct SecurityAttrs::Impl {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
  ~Impl() {
    if (sd) ::LocalFree(sd);
  }
};

SecurityAttrs::SecurityAttrs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecurityAttrs::SecurityAttrs(SecurityAttrs&&) noexcept = default;
SecurityAttrs& SecurityAttrs::operator=(SecurityAttrs&&) noexcept = default;
SecurityAttrs::~SecurityAttrs() = default;

namespace {

constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT.
constexpr ULONG kOpenOptions = 0x204020;
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kSynchronousIO = 0x20;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
// What a look or a step through a folder needs: no data, so no other
// process's sharing can refuse it.
constexpr ACCESS_MASK kLookAccess = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES;

constexpr int kFileRenameInformation = 10;
constexpr int kFileRenameInformationEx = 65;
// FILE_RENAME_REPLACE_IF_EXISTS | FILE_RENAME_POSIX_SEMANTICS.
constexpr ULONG kRenameReplace = 0x3;
// FILE_DISPOSITION_FLAG_DELETE | _POSIX_SEMANTICS | _IGNORE_READONLY_ATTRIBUTE.
constexpr DWORD kDispositionFlags = 0x13;
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// A Windows error code as an error: the system's text, lower case first,
// without the line end and full stop the system puts after it.
Error sysErr(std::error_code ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::FromCode(std::move(text), ec);
}

Error codeErr(DWORD code) {
  return sysErr(std::error_code(static_cast<int>(code), std::system_category()));
}

Error lastErr() { return sysErr(tavo::win::LastError()); }

Error statusErr(NTSTATUS st) {
  Error err = codeErr(::RtlNtStatusToDosError(st));
  if (st == kNameNotFound || st == kPathNotFound) return platform::notFound(std::move(err));
  if (st == kSharingViolation) {
    return Error::Wrap(platform::ErrSharingViolation.Text(), {platform::ErrSharingViolation, std::move(err)});
  }
  return err;
}

Error invalidName() {
  return Error::FromCode("invalid name", std::make_error_code(std::errc::invalid_argument));
}

// The elements of a name below a folder; "/" and "\" both separate them.
// "." and ".." never lead elsewhere, and nothing is absolute.
Result<std::vector<std::wstring>> elements(std::string_view name) {
  std::vector<std::wstring> out;
  for (std::string_view rest = name;;) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view e = rest.substr(0, cut);
    if (e.empty() || e == "." || e == ".." || e.find('\0') != std::string_view::npos) {
      return invalidName();
    }
    auto w = win::Widen(e);
    if (!w) return invalidName();
    // A UNICODE_STRING counts bytes in 16 bits.
    if (w->size() > 32767) return Error::FromCode("name too long", std::make_error_code(std::errc::filename_too_long));
    out.push_back(std::move(*w));
    if (cut == std::string_view::npos) return out;
    rest.remove_prefix(cut + 1);
  }
}

// One NtCreateFile of the single element `name` relative to `root`.
Result<Handle> ntOpen(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, ULONG attrs, ULONG share, PSECURITY_DESCRIPTOR sd) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st =
      ::NtCreateFile(&h, access, &oa, &io, nullptr, attrs, share, disposition, options, nullptr, 0);
  if (!NT_SUCCESS(st)) return statusErr(st);
  return Handle(h);
}

Result<std::uint32_t> reparseTag(HANDLE h, std::uint32_t attrs) {
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return 0u;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return lastErr();
  return static_cast<std::uint32_t>(tag.ReparseTag);
}

// The folder that holds the last element of `name` below `root`, and that
// element. Each folder on the way is opened by itself and must be no link:
// the system would follow a link anywhere but in the last element.
struct Location {
  Handle owned;  // the folder when it is not `root`
  HANDLE dir = nullptr;
  std::wstring base;
};

Result<Location> locate(const Handle& root, std::string_view name) {
  auto parts = elements(name);
  if (!parts) return parts.error();
  Location loc;
  loc.dir = root.Get();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto h = ntOpen(loc.dir, (*parts)[i], kLookAccess, kFileOpen, kOpenOptions | kDirectoryFile, 0,
                    kShareAll, nullptr);
    if (!h) return h.error();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h->Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return lastErr();
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag.ReparseTag & kTagNameSurrogate)) {
      return Error::FromCode(fmt::format("{} is a link", Quote(win::Narrow((*parts)[i]))),
                             std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    loc.owned = std::move(*h);
    loc.dir = loc.owned.Get();
  }
  loc.base = std::move(parts->back());
  return loc;
}

Result<Handle> openBelow(const Handle& root, std::string_view name, ACCESS_MASK access,
                         ULONG disposition, ULONG options, ULONG attrs, ULONG share,
                         PSECURITY_DESCRIPTOR sd) {
  auto loc = locate(root, name);
  if (!loc) return loc.error();
  return ntOpen(loc->dir, loc->base, access, disposition, options, attrs, share, sd);
}

// A descriptor read from a handle, freed when it goes.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd) ::LocalFree(sd);
  }
};

Error readDescriptor(HANDLE h, SECURITY_INFORMATION what, Descriptor& d) {
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, what, &d.owner, nullptr, &d.dacl, nullptr, &d.sd);
  if (rc != ERROR_SUCCESS) return codeErr(rc);
  return {};
}

Result<std::string> sddlOf(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION what) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr)) {
    return lastErr();
  }
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  return out;
}

Result<std::string> sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return lastErr();
  std::string out = win::Narrow(text);
  ::LocalFree(text);
  return out;
}

// A descriptor made from SDDL text, freed when it goes.
struct Made {
  PSECURITY_DESCRIPTOR sd = nullptr;
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (sd) ::LocalFree(sd);
  }
};

Error fromSDDL(std::string_view sddl, Made& m) {
  auto w = win::Widen(sddl);
  if (!w) return Error::FromCode("invalid SDDL", std::make_error_code(std::errc::invalid_argument));
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(w->c_str(), SDDL_REVISION_1, &m.sd, nullptr)) {
    return Errorf("SDDL {}: {}", Quote(sddl), lastErr());
  }
  return {};
}

// The access list of `sddl` as the system writes it back: what DACL reads
// from an object that has it.
Result<std::string> canonicalDACL(std::string_view sddl) {
  Made m;
  if (Error err = fromSDDL(sddl, m)) return err;
  return sddlOf(m.sd, DACL_SECURITY_INFORMATION);
}

struct Identity {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
};

Error identify(HANDLE h, Identity& id) {
  if (!::GetFileInformationByHandle(h, &id.info)) return lastErr();
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &id.basic, sizeof id.basic)) return lastErr();
  return {};
}

Stamp stampOf(const Identity& id) {
  Stamp s;
  s.Dev = id.info.dwVolumeSerialNumber;
  s.Ino = (std::uint64_t{id.info.nFileIndexHigh} << 32) | id.info.nFileIndexLow;
  // The change time moves with the attributes, the names and the
  // descriptor.
  const std::int64_t t = id.basic.ChangeTime.QuadPart;
  s.ChangeSec = t / 10'000'000;
  s.ChangeNsec = static_cast<std::uint32_t>(t % 10'000'000) * 100;
  s.Mode = id.info.dwFileAttributes;
  s.Links = id.info.nNumberOfLinks;
  return s;
}

// The privileged run of this thread: its token and the right looked up last.
thread_local HANDLE runToken = nullptr;
thread_local LUID runPrivilege{};

using AdjustFn = BOOL(WINAPI*)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD);

// AdjustTokenPrivileges, bound by name from the system's own advapi32.
AdjustFn adjustTokenPrivileges() {
  static const AdjustFn fn = [] {
    HMODULE m = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<AdjustFn>(reinterpret_cast<void*>(::GetProcAddress(m, "AdjustTokenPrivileges")))
             : nullptr;
  }();
  return fn;
}

}  // namespace

void* windows::Attributes(const SecurityAttrs& sa) {
  return const_cast<SECURITY_ATTRIBUTES*>(&sa.impl().sa);
}

// ---- platform hooks ---------------------------------------------------

Error platform::closeHandle(NativeHandle h) {
  if (!::CloseHandle(h)) return lastErr();
  return {};
}

Result<Handle> platform::openEntry(const Handle& root, std::string_view name, std::uint32_t access,
                                   bool directory) {
  return openBelow(root, name, access, kFileOpen, kOpenOptions | (directory ? kDirectoryFile : 0), 0,
                   kShareAll, nullptr);
}

Result<Handle> platform::createDir(const Handle& root, std::string_view name,
                                   const SecurityAttrs* sa) {
  return openBelow(root, name, 0x1E0081, kFileCreate, kOpenOptions | kDirectoryFile, 0, kShareAll,
                   sa ? sa->impl().sd : nullptr);
}

Result<Handle> platform::createCopy(const Handle& root, std::string_view name,
                                    const SecurityAttrs& sa, const Handle&) {
  // GENERIC_WRITE | SYNCHRONIZE | DELETE, shared with no one.
  return openBelow(root, name, 0x40110000, kFileCreate, kNonDirectoryFile | kSynchronousIO,
                   FILE_ATTRIBUTE_NORMAL, 0, sa.impl().sd);
}

Result<Handle> platform::reader(const Handle& h) {
  auto info = Inspect(h);
  if (!info) return info.error();
  if ((info->Attrs & kAttrReparsePoint) && (info->Tag & kTagNameSurrogate)) {
    return Error::FromCode("it is a link", std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  // A handle of its own, so that the object's handle keeps its position.
  HANDLE r = ::ReOpenFile(h.Get(), GENERIC_READ, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT);
  if (r == INVALID_HANDLE_VALUE) return lastErr();
  return Handle(r);
}

Result<std::size_t> platform::read(const Handle& r, std::span<char> buf) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(r.Get(), buf.data(), want, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return lastErr();
  }
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> platform::fileSize(const Handle& h) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.Get(), &size)) return lastErr();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Error platform::rename(Handle& h, const Handle& root, std::string_view name, bool replace) {
  auto loc = locate(root, name);
  if (!loc) return loc.error();
  const std::size_t nameBytes = loc->base.size() * sizeof(wchar_t);
  // Flags (32 bits), the folder's handle at 8, the name's length at 16, the
  // name at 20; at least 32 bytes, in whole multiples of 8.
  std::size_t size = 20 + nameBytes + sizeof(wchar_t);
  size = (std::max<std::size_t>(size, 32) + 7) / 8 * 8;
  std::vector<unsigned char> rec(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(rec.data() + at, &v, sizeof v); };
  put32(0, replace ? kRenameReplace : 0);
  HANDLE dir = loc->dir;
  std::memcpy(rec.data() + 8, &dir, sizeof dir);
  put32(16, static_cast<std::uint32_t>(nameBytes));
  std::memcpy(rec.data() + 20, loc->base.data(), nameBytes);

  IO_STATUS_BLOCK io{};
  NTSTATUS st = ::NtSetInformationFile(
      h.Get(), &io, rec.data(), static_cast<ULONG>(rec.size()),
      static_cast<FILE_INFORMATION_CLASS>(replace ? kFileRenameInformationEx : kFileRenameInformation));
  if (replace && (st == kInvalidInfoClass || st == kNotImplemented || st == kNotSupported)) {
    // Systems without the extended class: the first byte of the flags is
    // the plain class's ReplaceIfExists.
    put32(0, 1);
    st = ::NtSetInformationFile(h.Get(), &io, rec.data(), static_cast<ULONG>(rec.size()),
                                static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
  }
  if (!NT_SUCCESS(st)) return statusErr(st);
  return {};
}

Error platform::applySecurity(const Handle& h, std::string_view sddl) {
  Made want;
  if (Error err = fromSDDL(sddl, want)) return err;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(want.sd, &owner, &defaulted)) return lastErr();
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | (owner ? OWNER_SECURITY_INFORMATION : 0);
  // What is right already is left alone: a pass over a sealed folder only
  // reads.
  Descriptor now;
  if (Error err = readDescriptor(h.Get(), what, now)) return err;
  auto a = sddlOf(now.sd, what);
  if (!a) return a.error();
  auto b = sddlOf(want.sd, what);
  if (!b) return b.error();
  if (*a == *b) return {};
  if (!::SetKernelObjectSecurity(h.Get(), what, want.sd)) return lastErr();
  return {};
}

// NTFS names hold 255 UTF-16 units; a UTF-8 text never has fewer bytes than
// its UTF-16 form has units, so 255 bytes of UTF-8 always fit.
const std::size_t platform::maxNameBytes = 255;

void platform::randomBytes(std::span<unsigned char> out) {
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // Without the system's random source no name is safe to hand out.
    std::abort();
  }
}

Error platform::beginPrivileged() {
  if (!::ImpersonateSelf(SecurityImpersonation)) return lastErr();
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) {
    Error err = lastErr();
    ::RevertToSelf();
    return err;
  }
  runToken = token;
  return {};
}

Error platform::lookupPrivilege(std::string_view name) {
  auto w = win::Widen(name);
  if (!w) return Error::New("invalid privilege name");
  if (!::LookupPrivilegeValueW(nullptr, w->c_str(), &runPrivilege)) return lastErr();
  return {};
}

Error platform::enablePrivilege(std::string_view) {
  const AdjustFn adjust = adjustTokenPrivileges();
  if (!adjust) return Error::New("AdjustTokenPrivileges is not available");
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid = runPrivilege;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!adjust(runToken, FALSE, &tp, 0, nullptr, nullptr)) return lastErr();
  // Success that assigned nothing: the account does not hold the right.
  if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) return lastErr();
  return {};
}

Error platform::endPrivileged() {
  if (runToken) {
    ::CloseHandle(runToken);
    runToken = nullptr;
  }
  // A thread that cannot revert ends with its run: no other work ever
  // runs on it.
  if (!::RevertToSelf()) return lastErr();
  return {};
}

// ---- the interface ----------------------------------------------------

Result<Handle> OpenPath(const std::string& path) {
  auto w = win::Widen(path);
  if (!w) return invalidName();
  HANDLE h = ::CreateFileW(w->c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    Error err = codeErr(e);
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return platform::notFound(err);
    return err;
  }
  return Handle(h);
}

namespace {

// A folder on the way to a protected path: owned by a trusted account, and
// no one else may change it. Others may be allowed to add entries (the
// root of a drive lets users make folders): adding cannot rename or remove
// what is there, and every element after it is judged in its turn. Entries
// that only pass on to what is made inside do not count for the folder.
Error judgeFolder(HANDLE h, const std::string& path) {
  Descriptor d;
  if (Error err = readDescriptor(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, d)) {
    return Errorf("{}: {}", Quote(path), err);
  }
  if (!d.owner) return Errorf("{} has no owner", Quote(path));
  auto owner = sidText(d.owner);
  if (!owner) return Errorf("{}: {}", Quote(path), owner.error());
  if (!Trusted(*owner)) return Errorf("{} belongs to {}", Quote(path), Quote(*owner));
  auto sddl = sddlOf(d.sd, DACL_SECURITY_INFORMATION);
  if (!sddl) return Errorf("{}: {}", Quote(path), sddl.error());
  if (entries(*sddl).flags.find("NO_ACCESS_CONTROL") != std::string::npos) {
    return Errorf("{} can be changed by other accounts", Quote(path));
  }
  for (const std::string& e : entries(*sddl).entries) {
    auto ace = parseACE(e);
    if (!ace) return Errorf("access list of {}: {}", Quote(path), ace.error());
    if (ace->type != "A" || trustedEntry(ace->sid) || ace->flags.find("IO") != std::string::npos) {
      continue;
    }
    // FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY only add.
    if (ace->mask & kWriteRights & ~std::uint32_t{0x6}) {
      return Errorf("{} can be changed by other accounts", Quote(path));
    }
  }
  return {};
}

// Judges every folder from the drive's root down to `path`, each opened as
// itself: a link on the way is judged as the folder it stands in for.
Error judgeAlong(const std::wstring& path) {
  std::wstring p = path;
  std::wstring prefix;
  // "\\?\C:\..." as the system gives final paths, or "C:\...".
  if (p.rfind(L"\\\\?\\", 0) == 0) {
    prefix = L"\\\\?\\";
    p = p.substr(4);
  }
  if (p.size() < 3 || p[1] != L':' || (p[2] != L'\\' && p[2] != L'/')) {
    return Errorf("{} is not an absolute path", Quote(win::Narrow(path)));
  }
  std::wstring at = prefix + p.substr(0, 3);
  std::size_t i = 3;
  for (;;) {
    HANDLE h = ::CreateFileW(at.c_str(), kLookAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Errorf("{}: {}", Quote(win::Narrow(at)), lastErr());
    Handle held(h);
    if (Error err = judgeFolder(h, win::Narrow(at))) return err;
    while (i < p.size() && (p[i] == L'\\' || p[i] == L'/')) ++i;
    if (i >= p.size()) return {};
    const std::size_t end = p.find_first_of(L"\\/", i);
    const std::wstring e = p.substr(i, end == std::wstring::npos ? std::wstring::npos : end - i);
    if (e == L"." || e == L"..") return Errorf("{} is not a plain path", Quote(win::Narrow(path)));
    if (at.back() != L'\\') at += L'\\';
    at += e;
    i = end == std::wstring::npos ? p.size() : end;
  }
}

}  // namespace

Error SafePath(const std::string& path) {
  auto w = win::Widen(path);
  if (!w) return Errorf("{} is not an absolute path", Quote(path));
  // The folders as written (links judged where they stand) and the folders
  // the system reaches through them.
  if (Error err = judgeAlong(*w)) return err;
  HANDLE h = ::CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("{}: {}", Quote(path), lastErr());
  Handle held(h);
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Errorf("{}: {}", Quote(path), lastErr());
    if (n < real.size()) {
      real.resize(n);
      break;
    }
    real.resize(n);
  }
  return judgeAlong(real);
}

Result<Info> Inspect(const Handle& h) {
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!::GetFileInformationByHandle(h.Get(), &bhi)) return lastErr();
  Info info;
  info.Attrs = bhi.dwFileAttributes;
  info.Links = bhi.nNumberOfLinks;
  auto tag = reparseTag(h.Get(), info.Attrs);
  if (!tag) return tag.error();
  info.Tag = *tag;
  return info;
}

Result<std::vector<std::string>> Names(const Handle& folder) {
  std::vector<unsigned char> buf(64 * 1024);
  std::vector<std::string> names;
  auto cls = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder.Get(), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return names;
      return lastErr();
    }
    if (Error err = internal::folderRecords(buf, names)) return err;
    cls = FileFullDirectoryInfo;
  }
}

Result<bool> sameObject(const Handle& a, const Handle& b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  if (!::GetFileInformationByHandle(a.Get(), &x) || !::GetFileInformationByHandle(b.Get(), &y)) {
    return lastErr();
  }
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

Error Remove(Handle& h) {
  DWORD flags = kDispositionFlags;  // FILE_DISPOSITION_INFO_EX
  if (::SetFileInformationByHandle(h.Get(), kFileDispositionInfoEx, &flags, sizeof flags)) return {};
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h.Get(), FileDispositionInfo, &plain, sizeof plain)) return lastErr();
  return {};
}

Error Write(const Handle& h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h.Get(), data.data(), want, &n, nullptr)) return lastErr();
    if (n == 0) return Error::FromCode("nothing written", std::make_error_code(std::errc::io_error));
    data.remove_prefix(n);
  }
  return {};
}

Error Flush(const Handle& h) {
  if (!::FlushFileBuffers(h.Get())) return lastErr();
  return {};
}

Result<std::string> Owner(const Handle& h) {
  Descriptor d;
  if (Error err = readDescriptor(h.Get(), OWNER_SECURITY_INFORMATION, d)) return err;
  if (!d.owner) return Error::New("no owner");
  return sidText(d.owner);
}

Result<std::string> DACL(const Handle& h) {
  Descriptor d;
  if (Error err = readDescriptor(h.Get(), DACL_SECURITY_INFORMATION, d)) return err;
  return sddlOf(d.sd, DACL_SECURITY_INFORMATION);
}

namespace {

// The entry `name` of `folder`, opened to be looked at only: no data access,
// so it never meets another process's sharing, and never followed.
Result<Handle> lookAt(const Handle& folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return invalidName();
  }
  return openBelow(folder, name, kLookAccess, kFileOpen, kOpenOptions, 0, kShareAll, nullptr);
}

}  // namespace

Result<Stamp> StampOf(const Handle& folder, std::string_view name) {
  auto h = lookAt(folder, name);
  if (!h) return h.error();
  Identity id;
  if (Error err = identify(h->Get(), id)) return err;
  return stampOf(id);
}

Result<Look> Peek(const Handle& folder, std::string_view name, std::string_view sddl) {
  auto h = lookAt(folder, name);
  if (!h) return h.error();
  Identity id;
  if (Error err = identify(h->Get(), id)) return err;
  Look look;
  look.stamp = stampOf(id);
  look.info.Attrs = id.info.dwFileAttributes;
  look.info.Links = id.info.nNumberOfLinks;
  auto tag = reparseTag(h->Get(), look.info.Attrs);
  if (!tag) return tag.error();
  look.info.Tag = *tag;
  if ((look.info.Attrs & kAttrReparsePoint) && (look.info.Tag & kTagNameSurrogate)) return look;
  auto owner = Owner(*h);
  if (!owner) return owner.error();
  auto dacl = DACL(*h);
  if (!dacl) return dacl.error();
  look.Owner = std::move(*owner);
  look.DACL = std::move(*dacl);
  // The wanted list is converted as often as it is asked for; most passes
  // ask for one list again and again.
  thread_local std::optional<std::pair<std::string, std::string>> last;
  if (!last || last->first != sddl) {
    auto want = canonicalDACL(sddl);
    if (!want) return want.error();
    last = std::pair{std::string(sddl), std::move(*want)};
  }
  look.Settled = look.DACL == last->second;
  return look;
}

Result<SecurityAttrs> SecurityAttributes(std::string_view sddl) {
  auto impl = std::make_unique<SecurityAttrs::Impl>();
  Made m;
  if (Error err = fromSDDL(sddl, m)) return err;
  impl->sd = std::exchange(m.sd, nullptr);
  impl->sa.nLength = sizeof impl->sa;
  impl->sa.lpSecurityDescriptor = impl->sd;
  impl->sa.bInheritHandle = FALSE;
  return SecurityAttrs(std::move(impl));
}

}  // namespace tavo::winfs
