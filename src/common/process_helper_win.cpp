// Windows: the child program of the process tests, started by
// process_win_test.cpp (Windows has no /bin/sh to script children with).
//   args           prints each argument on a line of its own, in brackets
//   env            prints its environment, one entry a line
//   exit N         ends with exit code N (any 32-bit value)
//   stderr TEXT    writes TEXT to standard error and "out" to standard output
//   sleep          sleeps for a minute
//   spawn-sleeper  starts "sleep" as its own child, prints that child's id, sleeps
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", narrow(argv[i]).c_str());
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) std::printf("%s\n", narrow(e).c_str());
    ::FreeEnvironmentStringsW(block);
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    std::fflush(stdout);
    ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  }
  if (mode == L"stderr" && argc == 3) {
    std::fprintf(stderr, "%s", narrow(argv[2]).c_str());
    std::fflush(stderr);  // the C runtime buffers it too when it is a pipe
    std::printf("out");
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"spawn-sleeper") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 101;
    std::printf("%lu\n", pi.dwProcessId);
    std::fflush(stdout);
    ::Sleep(60000);
    return 0;
  }
  return 100;
}
