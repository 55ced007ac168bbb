// POSIX: echo is really switched off on a terminal and restored afterwards.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "backup/cli/cli.h"
#include "backup/cli/cli_internal.h"

namespace tavo::cli {
namespace {

using namespace internal;

TEST(EchoOff, OnATerminalStdin) {
  int master = -1, slave = -1;
  // The slave end of a pseudo-terminal becomes standard input, so isatty holds and EchoOff really
  // changes its settings.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_GE(::dup2(slave, STDIN_FILENO), 0);

  termios t{};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
  // A fresh pty echoes, so finding ECHO off below shows that EchoOff turned it off.
  ASSERT_TRUE(t.c_lflag & ECHO);
  {
    EchoOff quiet;
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
    // Canonical mode stays on, so the secret is still read a line at a time.
    EXPECT_TRUE(t.c_lflag & ICANON);
  }
  // Leaving the scope ran the destructor, which restored the saved settings.
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);

  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ::close(slave);
  ::close(master);
}

// A real read failure of standard input is reported as what it is.
TEST(StdinReader, ReadFailureIsReported) {
  // A directory opens for reading but read() on it fails, giving StdinReader a real error rather
  // than the end of input.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_GE(::dup2(dir, STDIN_FILENO), 0);
  LineReader in = StdinReader();
  std::ostringstream out, err;
  IO io{in, out, err};
  auto secret = readSecret(io, "Admin password: ");
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ::close(dir);
  // Standard input was put back before any assertion, so a failure cannot leave it pointing at the
  // directory.
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text(), "read /dev/stdin: is a directory");
}

// Without systemd the service verbs say so and register nothing.
TEST(ServiceVerbs, WithoutSystemd) {
  if (::access("/run/systemd/system", F_OK) == 0) {
    GTEST_SKIP() << "systemd runs here: the verbs would really change its services";
  }
  for (const std::string verb : {"svc-install", "devices-forget"}) {
    SCOPED_TRACE(verb);
    // A source that returns 0 at once: a verb that reads meets the end of input.
    LineReader in([](char*, std::size_t) -> Result<std::size_t> { return 0; });
    std::ostringstream out, err;
    IO io{in, out, err};
    EXPECT_EQ(Main({"tavo-agent", verb}, io), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with(
        "error: systemd is not running on this machine (/run/systemd/system does not exist)"))
        << err.str();
  }
}

}  // namespace
}  // namespace tavo::cli
