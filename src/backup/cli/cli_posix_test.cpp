// POSIX: echo is really switched off on a terminal and restored afterwards.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/cli/cli.h"

namespace tavo::cli {
namespace {

TEST(EchoOff, OnATerminalStdin) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_GE(::dup2(slave, STDIN_FILENO), 0);

  termios t{};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
  ASSERT_TRUE(t.c_lflag & ECHO);
  {
    EchoOff quiet;
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
  }
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);

  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace tavo::cli
