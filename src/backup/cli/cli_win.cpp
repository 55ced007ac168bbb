// Windows console and standard-input access for the command line.
#include <windows.h>
// After windows.h, which they build on.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backup/cli/cli.h"
#include "backup/cli/cli_internal.h"
#include "common/utf16.h"

namespace tavo::cli {

void RawStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargs = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargs == nullptr) {
    if (argc <= 0 || argv == nullptr) return {};
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wargs[i]));
  ::LocalFree(wargs);
  return args;
}

LineReader StdinReader() {
  // A console gives UTF-16 text, made UTF-8 here; a pipe or a file gives
  // its bytes as they are. A high surrogate at the end of one read waits
  // for its partner in the next.
  auto pendingHigh = std::make_shared<wchar_t>(0);
  return LineReader([pendingHigh](char* buf, std::size_t n) -> Result<std::size_t> {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::size_t{0};
    DWORD mode = 0;
    while (::GetConsoleMode(in, &mode)) {
      // Each UTF-16 unit makes at most three bytes of UTF-8.
      const std::size_t units = std::max<std::size_t>(n / 3, 2);
      std::wstring w(units, L'\0');
      std::size_t have = 0;
      if (*pendingHigh) {
        w[0] = *pendingHigh;
        *pendingHigh = 0;
        have = 1;
      }
      DWORD got = 0;
      if (!::ReadConsoleW(in, w.data() + have, static_cast<DWORD>(units - have), &got, nullptr)) {
        return Error::FromCode("read CONIN$", win::LastError());
      }
      w.resize(have + got);
      if (got > 0 && w.back() >= 0xD800 && w.back() <= 0xDBFF) {
        *pendingHigh = w.back();
        w.pop_back();
      }
      const std::string text = win::Narrow(w);
      if (text.size() > n) return Error::New("read CONIN$: the buffer is too small");
      std::copy(text.begin(), text.end(), buf);
      // Only a waiting surrogate: no end of input yet.
      if (text.empty() && got > 0) continue;
      return text.size();
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::ReadFile(in, buf, want, &got, nullptr)) {
      const DWORD e = ::GetLastError();
      // The writer of a pipe went away: the end of the input.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
      return Error::FromCode("read stdin", win::LastError());
    }
    return static_cast<std::size_t>(got);
  });
}

namespace {

// What the console handler needs to give the echo back. Only one EchoOff is
// ever alive: secrets are asked for one at a time.
std::atomic<HANDLE> gInput{nullptr};
std::atomic<DWORD> gSavedMode{0};

// Ctrl+C, Ctrl+Break or a closing console while echo is off: the echo comes
// back and the half-typed line ends; then the next handler (by default the
// one that ends the process) does what it did before.
BOOL WINAPI onConsoleEvent(DWORD) {
  const HANDLE in = gInput.load();
  if (in != nullptr) {
    ::SetConsoleMode(in, gSavedMode.load());
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "\r\n", 2, &n, nullptr);
  }
  return FALSE;
}

}  // namespace

struct internal::EchoOff::Saved {
  HANDLE input;
  DWORD mode;
};

internal::EchoOff::EchoOff() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  saved_ = std::make_unique<Saved>(Saved{in, mode});
  gSavedMode = mode;
  gInput = in;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Whole lines, Ctrl+C as a signal, and nothing typed shown.
  ::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                           ENABLE_PROCESSED_INPUT);
}

internal::EchoOff::~EchoOff() {
  if (!saved_) return;
  ::SetConsoleMode(saved_->input, saved_->mode);
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  gInput = nullptr;
}

}  // namespace tavo::cli
