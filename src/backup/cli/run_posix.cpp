// POSIX: SIGINT and SIGTERM cancel the foreground run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "backup/cli/cli_internal.h"

namespace tavo::cli::internal {

namespace {

// One pipe for the life of the process: the handler writes a byte per
// signal, and a listener's thread reads them. It is never closed, so a
// handler that runs while a listener stops never writes into a closed or
// reused descriptor.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

Error openPipe() {
  static std::once_flag once;
  static Error err;
  std::call_once(once, [] {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) err = Error::Errno("pipe", "");
  });
  return err;
}

void drain() {
  char buf[64];
  while (::read(signalPipe[0], buf, sizeof buf) > 0) {
  }
}

struct Listener {
  struct sigaction oldInt {
  }, oldTerm{};
  std::thread watcher;
  std::once_flag stopped;
};

}  // namespace

std::pair<Context, CancelFunc> notifyInterrupt(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  // Without a pipe nothing listens; the run still ends with its context.
  if (openPipe()) return {ctx, cancel};
  drain();

  auto l = std::make_shared<Listener>();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &l->oldInt);
  ::sigaction(SIGTERM, &sa, &l->oldTerm);

  l->watcher = std::thread([cancel = cancel] {
    for (;;) {
      pollfd p{signalPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char byte = 0;
      while (::read(signalPipe[0], &byte, 1) == 1) {
        if (byte == 'q') return;
        cancel();
      }
    }
  });

  CancelFunc stop = [l, cancel = cancel] {
    std::call_once(l->stopped, [&] {
      ::sigaction(SIGINT, &l->oldInt, nullptr);
      ::sigaction(SIGTERM, &l->oldTerm, nullptr);
      const char quit = 'q';
      [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &quit, 1);
      l->watcher.join();
      cancel();
    });
  };
  return {ctx, stop};
}

}  // namespace tavo::cli::internal
