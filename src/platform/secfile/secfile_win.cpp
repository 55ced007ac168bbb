// Windows: new files made with the agent's descriptor and shared with no
// one while they are written; an old name removed through its own handle.
#include <windows.h>

#include "common/utf16.h"
#include "platform/secfile/platform.h"
#include "platform/winfs/win.h"

namespace tavo::secfile {

Error platform::removePath(const std::string& path) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return Errorf("remove {}: {}", path, folder.error());
  // Opened as itself: a link goes, never what it leads to.
  auto obj = winfs::Open(*folder, base);
  if (!obj) return Errorf("remove {}: {}", path, obj.error());
  if (!obj->Deletable) return Errorf("remove {}: it is held open by another process", path);
  if (Error err = winfs::Remove(obj->H)) return Errorf("remove {}: {}", path, err);
  return {};
}

Result<winfs::Handle> platform::createNew(const std::string& path, const winfs::SecurityAttrs& sa,
                                          unsigned) {
  auto w = tavo::win::Widen(path);
  if (!w) return Error::FromCode("invalid UTF-8", std::make_error_code(std::errc::invalid_argument));
  // GENERIC_WRITE | DELETE, no sharing, FILE_FLAG_OPEN_REPARSE_POINT |
  // FILE_ATTRIBUTE_NORMAL: a new file only, held while it is written.
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_WRITE | DELETE, 0,
                           static_cast<SECURITY_ATTRIBUTES*>(winfs::windows::Attributes(sa)), CREATE_NEW,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const std::error_code ec = tavo::win::LastError();
    std::string text = ec.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return Error::FromCode(std::move(text), ec);
  }
  return winfs::Handle(h);
}

// NTFS logs the rename itself; a folder handle opened for inspection could
// not be flushed anyway.
Error platform::flushFolder(const winfs::Handle&) { return {}; }

}  // namespace tavo::secfile
