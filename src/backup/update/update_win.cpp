// Windows: the release is an installer program, started with "/S" (silent)
// and left to run on its own: it replaces the service's program and restarts
// the service, so it must not belong to the service's job, whose end would
// take it along.
#include <windows.h>

#include <sddl.h>

#include "backup/update/update_internal.h"
#include "common/os.h"
#include "common/process.h"
#include "common/utf16.h"

namespace tavo::update {

using namespace internal;

namespace {

// "KEY=value\0...\0\0" in UTF-16: this process's environment with `extra` set.
Result<std::wstring> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = Environ();
  for (const std::string& e : extra) {
    const auto eq = e.find('=');
    SetEnvEntry(env, e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  std::wstring block;
  for (const std::string& e : env) {
    auto w = win::Widen(e);
    if (!w) return w.error();
    block += *w;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Starts the program of `l` and lets go of it: no handle is inherited, none
// is kept, and nobody waits for it.
Error startAndLeave(const Launch& l) {
  const std::string& program = l.argv.front();
  auto app = win::Widen(program);
  auto cmd = win::Widen(
      detail::WindowsCommandLine(program, std::vector<std::string>(l.argv.begin() + 1, l.argv.end())));
  if (!app || !cmd) {
    return Error::Path("start", program, std::make_error_code(std::errc::invalid_argument));
  }
  std::wstring envBlock;
  if (!l.env.empty()) {
    auto block = environmentWith(l.env);
    if (!block) return block.error();
    envBlock = std::move(*block);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  // No console of ours and no Ctrl+C of ours: a process group of its own.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (l.newSession) flags |= CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, FALSE, flags,
                        envBlock.empty() ? nullptr : envBlock.data(), nullptr, &si, &pi)) {
    return Error::Path("start", program, win::LastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

// The update folder's descriptor: the system and the administrators alone,
// nothing inherited from above (what 0700 is for root on Linux).
constexpr wchar_t kDirSDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

Target PlatformTarget() { return {"tavo-agent-windows", ".exe"}; }

Error PlatformInstall(const std::string& installerPath, const Entry&) {
  auto [first, second] = installerLaunches(installerPath);
  return startEither(first, second);
}

namespace internal {

std::pair<Launch, Launch> installerLaunches(const std::string& path) {
  Launch plain{{path, "/S"}, {}, false, false};
  Launch away = plain;
  away.newSession = true;
  return {away, plain};
}

Error start(const Launch& l) {
  if (l.argv.empty()) return Error::New("start: no program");
  // Only systemd has launchers; here every start is the program itself.
  if (l.launcher) return Errorf("start {}: no launcher is used on this system", l.argv.front());
  return startAndLeave(l);
}

// There is no systemd on Windows.
bool underSystemd() { return false; }

Error makeDir(const std::string& dir) {
  auto w = win::Widen(dir);
  if (!w) return Error::Path("mkdir", dir, std::make_error_code(std::errc::invalid_argument));
  const DWORD attrs = ::GetFileAttributesW(w->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::Path("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
  }
  const std::string parent = os::DirName(dir);
  if (!parent.empty() && parent != dir) {
    if (Error err = makeDir(parent)) return err;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDirSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return Error::Path("mkdir", dir, win::LastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = ::CreateDirectoryW(w->c_str(), &sa) != 0;
  const std::error_code why = made ? std::error_code{} : win::LastError();
  ::LocalFree(sd);
  if (!made && why != std::error_code(ERROR_ALREADY_EXISTS, std::system_category())) {
    return Error::Path("mkdir", dir, why);
  }
  return {};
}

}  // namespace internal

}  // namespace tavo::update
