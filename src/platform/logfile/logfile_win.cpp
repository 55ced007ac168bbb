// Windows: the log opened for appending only, never through a link; set
// aside and removed through its own handle.
#include <windows.h>

#include "common/utf16.h"
#include "platform/logfile/platform.h"
#include "platform/winfs/win.h"

namespace tavo::logfile {

namespace {

// The system's text of a Windows error, without its line end and full stop.
Error sysErr(std::error_code ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return Error::FromCode(std::move(text), ec);
}

Result<std::wstring> widePath(const std::string& path) {
  auto w = tavo::win::Widen(path);
  if (!w) return Error::FromCode("invalid UTF-8", std::make_error_code(std::errc::invalid_argument));
  return w;
}

// SYNCHRONIZE | WRITE_DAC | READ_CONTROL | FILE_WRITE_ATTRIBUTES |
// FILE_READ_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA: appending only,
// never FILE_WRITE_DATA. DELETE as well, so that an unfit log is renamed or
// removed through this very handle rather than by a name that may since
// designate something else.
constexpr DWORD kLogAccess = 0x160194 | DELETE;

}  // namespace

Result<winfs::Handle> platform::create(const std::string& path, const winfs::SecurityAttrs& sa,
                                       bool exclusive) {
  auto w = widePath(path);
  if (!w) return w.error();
  // Shared for reading and writing, not for deleting: no one else renames
  // or removes the log while it is open.
  HANDLE h = ::CreateFileW(w->c_str(), kLogAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           static_cast<SECURITY_ATTRIBUTES*>(winfs::windows::Attributes(sa)),
                           exclusive ? CREATE_NEW : OPEN_ALWAYS,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return winfs::Handle(h);
  Error err = sysErr(tavo::win::LastError());
  if (exclusive || ::GetLastError() != ERROR_ACCESS_DENIED) return err;
  // A folder (or a link to one) opens only as itself: it is judged and goes.
  auto found = openExisting(path);
  if (!found || !(found->IsDir() || found->IsLink())) return err;
  return std::move(found->H);
}

Error platform::setAside(winfs::Handle& h, const std::string&, const std::string& aside) {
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

Error platform::remove(winfs::Handle& h, const std::string&) { return winfs::Remove(h); }

Result<winfs::Object> platform::openExisting(const std::string& path) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  return winfs::Open(*folder, base);
}

Result<std::int64_t> platform::fileSize(const std::string& path) {
  auto w = widePath(path);
  if (!w) return w.error();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) {
    return sysErr(tavo::win::LastError());
  }
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Error platform::rename(const std::string& from, const std::string& to) {
  auto wf = widePath(from);
  if (!wf) return wf.error();
  auto wt = widePath(to);
  if (!wt) return wt.error();
  if (!::MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const Error err = sysErr(tavo::win::LastError());
    return Error::FromCode(fmt::format("rename {} {}: {}", from, to, err.Text()), CodeOf(err));
  }
  return {};
}

}  // namespace tavo::logfile
