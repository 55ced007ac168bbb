// Linux: the process ends by its own SIGKILL.
#include <signal.h>
#include <unistd.h>

#include "common/crashpoint.h"

namespace tavo::crashpoint::platform {

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught; should it be late, nothing else runs meanwhile.
  for (;;) ::pause();
}

}  // namespace tavo::crashpoint::platform
