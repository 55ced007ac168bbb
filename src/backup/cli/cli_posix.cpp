// POSIX terminal and standard-input access for the command line.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "backup/cli/cli.h"

namespace tavo::cli {

LineReader StdinReader() {
  return LineReader([](char* buf, std::size_t n) -> long {
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  });
}

struct EchoOff::Saved {
  termios state;
};

EchoOff::EchoOff() {
  termios t;
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  saved_ = std::make_unique<Saved>(Saved{t});
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ICANON | ISIG;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

EchoOff::~EchoOff() {
  if (!saved_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->state);
}

}  // namespace tavo::cli
