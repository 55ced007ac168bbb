// POSIX terminal and standard-input access for the command line.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "backup/cli/cli.h"
#include "backup/cli/cli_internal.h"

namespace tavo::cli {

void RawStandardStreams() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return {};
  return std::vector<std::string>(argv, argv + argc);
}

LineReader StdinReader() {
  return LineReader([](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Error::Errno("read", "/dev/stdin");
    }
  });
}

namespace {

// The signals that end the process by default and can reach it while it
// waits for a secret: Ctrl-C, Ctrl-\, a closed terminal, a stop request.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// What the signal handler needs, set before it is installed. Only one
// EchoOff is ever alive: secrets are asked for one at a time.
termios gSavedTerminal;
struct sigaction gPrevious[std::size(kEndingSignals)];

std::size_t signalIndex(int sig) {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) return i;
  }
  return 0;
}

void restoreHandlers() {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &gPrevious[i], nullptr);
  }
}

// Gives the terminal its echo back, ends the half-typed line, and lets the
// signal do what it did before (by default: end the process).
void onEndingSignal(int sig) {
  const int savedErrno = errno;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  (void)!::write(STDOUT_FILENO, "\n", 1);
  restoreHandlers();
  // Blocked while this handler runs, delivered as soon as it returns.
  ::raise(sig);
  errno = savedErrno;
}

}  // namespace

struct internal::EchoOff::Saved {
  termios state;
};

internal::EchoOff::EchoOff() {
  termios t;
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  saved_ = std::make_unique<Saved>(Saved{t});
  gSavedTerminal = t;
  struct sigaction sa {};
  sa.sa_handler = onEndingSignal;
  ::sigemptyset(&sa.sa_mask);
  // All of them held off while one is handled, so the terminal is restored once.
  for (int sig : kEndingSignals) ::sigaddset(&sa.sa_mask, sig);
  for (int sig : kEndingSignals) {
    struct sigaction& prev = gPrevious[signalIndex(sig)];
    ::sigaction(sig, nullptr, &prev);
    // An ignored signal cannot end the process, and must stay ignored.
    if (prev.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ICANON | ISIG;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

internal::EchoOff::~EchoOff() {
  if (!saved_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->state);
  restoreHandlers();
}

}  // namespace tavo::cli
