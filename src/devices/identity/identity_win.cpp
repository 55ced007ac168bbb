// Windows: the agent's account from its process token, absolute paths for
// the identity folder, and the files' own access list.
#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "common/utf16.h"
#include "devices/identity/identity_internal.h"
#include "platform/winfs/sddl.h"
#include "platform/winfs/winfs.h"

namespace tavo::devices::identity {

namespace {

Error lastError(std::string_view op) {
  const std::error_code ec = tavo::win::LastError();
  return Error::FromCode(fmt::format("{}: {}", op, ec.message()), ec);
}

struct TokenCloser {
  void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};

}  // namespace

// The user SID of the process token: "S-1-5-18" for LocalSystem.
Result<std::string> internal::me() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return lastError("OpenProcessToken");
  std::unique_ptr<void, TokenCloser> token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return lastError("GetTokenInformation");
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) {
    return lastError("GetTokenInformation");
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return lastError("ConvertSidToStringSid");
  std::string out = tavo::win::Narrow(text);
  ::LocalFree(text);
  return out;
}

// GetFullPathNameW resolves a relative path against the current folder and
// folds "." and ".." lexically; doubled and trailing separators go here.
// Device paths ("\\?\", "\\.\") are refused: they skip the system's own
// normalisation, so the same folder could be named two ways.
Result<std::string> internal::absolute(const std::string& path) {
  auto invalid = [&path] {
    return Error::FromCode(fmt::format("identity: {} non è un percorso valido", path),
                           std::make_error_code(std::errc::invalid_argument));
  };
  if (path.empty() || path.find('\0') != std::string::npos) return invalid();
  auto w = tavo::win::Widen(path);
  if (!w) return w.error();
  if (w->rfind(L"\\\\?\\", 0) == 0 || w->rfind(L"\\\\.\\", 0) == 0 || w->rfind(L"//?/", 0) == 0 ||
      w->rfind(L"//./", 0) == 0) {
    return invalid();
  }
  DWORD n = ::GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  if (n == 0) return lastError("GetFullPathName");
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return lastError("GetFullPathName");
  full.resize(n);
  // Separators: one at a time, except the two that open a UNC path.
  std::wstring out;
  for (std::size_t i = 0; i < full.size(); ++i) {
    const wchar_t c = full[i] == L'/' ? L'\\' : full[i];
    if (c == L'\\' && !out.empty() && out.back() == L'\\' && i > 1) continue;
    out += c;
  }
  // "C:\" stays a root; "C:\x\" loses its last separator.
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  return tavo::win::Narrow(out);
}

// The secure replacement gives every new file the descriptor of LocalSystem
// and the Administrators; an agent running as another account adds itself,
// or it could not read its own key back.
Error internal::sealFile(const std::string& path, std::string_view me) {
  if (me == winfs::kLocalSystem) return {};
  const auto [dir, name] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  auto obj = winfs::Open(*folder, name);
  if (!obj) return obj.error();
  if (obj->IsLink() || obj->IsDir()) {
    return Errorf("identity: {} non è più il file appena scritto", path);
  }
  return winfs::SetSecurity(obj->H, "", privateSDDL(false, me));
}

}  // namespace tavo::devices::identity
