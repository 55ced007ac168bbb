// Windows: Ctrl+C and Ctrl+Break at the console cancel the foreground run.
#include <windows.h>

#include <memory>
#include <mutex>

#include "backup/cli/cli_internal.h"

namespace tavo::cli::internal {

namespace {

// The listener's cancel function; the console calls the handler on a
// thread of its own.
std::mutex gMu;
CancelFunc gCancel;

BOOL WINAPI onInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(gMu);
    cancel = gCancel;
  }
  if (!cancel) return FALSE;
  cancel();
  return TRUE;
}

}  // namespace

std::pair<Context, CancelFunc> notifyInterrupt(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard<std::mutex> lock(gMu);
    gCancel = cancel;
  }
  // A process started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP) gets
  // it back: the run at a console must be stoppable.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  const bool listening = ::SetConsoleCtrlHandler(onInterrupt, TRUE) != 0;
  auto once = std::make_shared<std::once_flag>();
  CancelFunc stop = [once, listening, cancel = cancel] {
    std::call_once(*once, [&] {
      if (listening) ::SetConsoleCtrlHandler(onInterrupt, FALSE);
      {
        std::lock_guard<std::mutex> lock(gMu);
        gCancel = nullptr;
      }
      cancel();
    });
  };
  return {ctx, stop};
}

}  // namespace tavo::cli::internal
