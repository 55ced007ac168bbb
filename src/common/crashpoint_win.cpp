// Windows: the process ends at once, as TerminateProcess ends it from outside.
#include <windows.h>

#include "common/crashpoint.h"

namespace tavo::crashpoint::platform {

[[noreturn]] void die() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  for (;;) ::Sleep(INFINITE);
}

}  // namespace tavo::crashpoint::platform
