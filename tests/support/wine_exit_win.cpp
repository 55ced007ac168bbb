// Windows: runs a command line and ends with its exit status in a form Wine
// cannot lose. A Linux exit status has 8 bits, so Wine cannot pass on a
// Windows program's 32-bit status whole (0xC0000005 arrives as 5, 256 as 1);
// scripts/wine-run starts every test program through this.
//   tavo_wine_exit.exe program [args...]
// The status comes back as it is when it fits in 8 bits; a larger one is
// printed to standard error in full and becomes 255.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <initializer_list>

namespace {

// The command line after our own program name, as the system passed it.
const wchar_t* rest(const wchar_t* cmd) {
  bool quoted = false;
  for (; *cmd; ++cmd) {
    if (*cmd == L'"') quoted = !quoted;
    if (!quoted && (*cmd == L' ' || *cmd == L'\t')) break;
  }
  while (*cmd == L' ' || *cmd == L'\t') ++cmd;
  return cmd;
}

}  // namespace

int wmain() {
  wchar_t* cmd = _wcsdup(rest(::GetCommandLineW()));
  if (!cmd || !*cmd) {
    std::fprintf(stderr, "usage: tavo_wine_exit program [args...]\n");
    return 2;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "tavo_wine_exit: cannot start %ls: error %lu\n", cmd, ::GetLastError());
    return 127;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  if (code <= 255) return static_cast<int>(code);
  std::fprintf(stderr, "tavo_wine_exit: %ls ended with status 0x%08lX\n", cmd, code);
  return 255;
}
