// Windows: standard input from a pipe, the console's echo while a secret is
// asked for, Ctrl+C as the stop of the foreground run, and the route and
// host name lookups of the install verb through Winsock.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "backup/cli/cli.h"
#include "backup/cli/cli_internal.h"
#include "common/os.h"
#include "support/wine.h"

namespace tavo::cli {
namespace {

using namespace internal;

// Standard input replaced for the life of the object.
class StdinAs {
 public:
  explicit StdinAs(HANDLE h) : old_(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::SetStdHandle(STD_INPUT_HANDLE, h);
  }
  ~StdinAs() { ::SetStdHandle(STD_INPUT_HANDLE, old_); }

 private:
  HANDLE old_;
};

// A console for this process, made when it has none (under ctest it may not).
bool haveConsole() {
  if (::GetConsoleWindow() != nullptr) return true;
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in != INVALID_HANDLE_VALUE) {
    ::CloseHandle(in);
    return true;
  }
  if (::AllocConsole()) return true;
  // Attached to something that is no usable console: a fresh one instead.
  ::FreeConsole();
  return ::AllocConsole() != 0;
}

TEST(CliWin, StdinFromAPipeReadsLinesToItsEnd) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  const std::string data = "first line\r\nsecond";
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(w, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  ::CloseHandle(w);  // the writer goes: the end of the input
  {
    StdinAs in(r);
    LineReader reader = StdinReader();
    auto first = reader.ReadLine();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.line, "first line\r\n");
    auto second = reader.ReadLine();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.line, "second");
    EXPECT_TRUE(second.err.Text().empty())
        << "a closed pipe is the end, not an error: " << second.err.Text();
  }
  ::CloseHandle(r);
}

TEST(CliWin, EchoIsOffWhileASecretIsAskedFor) {
  if (!haveConsole()) GTEST_SKIP() << "no console could be had (error " << ::GetLastError() << ")";
  HANDLE con =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(con, INVALID_HANDLE_VALUE);
  DWORD before = 0;
  if (!::GetConsoleMode(con, &before) && testsupport::UnderWine()) {
    ::CloseHandle(con);
    GTEST_SKIP() << "Wine's console made for a program without a terminal has no input mode "
                    "(error "
                 << ::GetLastError() << "): run it on Windows or at a terminal";
  }
  ASSERT_TRUE(::GetConsoleMode(con, &before));
  ASSERT_TRUE(::SetConsoleMode(con, before | ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
  ASSERT_TRUE(::GetConsoleMode(con, &before));
  {
    StdinAs in(con);
    {
      EchoOff quiet;
      DWORD during = 0;
      ASSERT_TRUE(::GetConsoleMode(con, &during));
      EXPECT_EQ(during & ENABLE_ECHO_INPUT, 0u);
      EXPECT_NE(during & ENABLE_LINE_INPUT, 0u);
    }
    DWORD after = 0;
    ASSERT_TRUE(::GetConsoleMode(con, &after));
    EXPECT_EQ(after, before) << "the console's mode comes back whole";
  }
  // Standard input that is no console is left alone.
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  {
    StdinAs in(r);
    EchoOff quiet;
  }
  ::CloseHandle(r);
  ::CloseHandle(w);
  ::CloseHandle(con);
}

TEST(CliWin, CtrlCStopsTheForegroundRunAndItsResultIsReturned) {
  if (!haveConsole()) GTEST_SKIP() << "no console could be had (error " << ::GetLastError() << ")";
  const Error result = Error::New("the run's own result");
  bool stopped = false;
  Error err = runForeground(
      [] {
        config::Config c;
        c.ClientID = "client-7";
        return Result<config::Config>(c);
      },
      [&](const Context& ctx, const config::Config& cfg) {
        EXPECT_EQ(cfg.ClientID, "client-7");
        EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
        stopped = !Sleep(ctx, std::chrono::seconds(20));
        return result;
      });
  EXPECT_TRUE(stopped) << "Ctrl+C ends the run's context";
  EXPECT_EQ(err, result);
}

TEST(CliWin, StopEndsTheContextWithoutAnInterrupt) {
  auto [ctx, stop] = notifyInterrupt(Context::Background());
  EXPECT_FALSE(ctx.Done());
  stop();
  EXPECT_TRUE(ctx.Done());
  stop();  // a second call does nothing
}

TEST(CliWin, SourceAddressTowardsAHost) {
  EXPECT_EQ(udpLocalAddress("127.0.0.1", "443"), "127.0.0.1");
  EXPECT_EQ(sourceIP("https://127.0.0.1:8443"), "127.0.0.1");
  EXPECT_EQ(udpLocalAddress("host.invalid", "443"), "") << "a name that does not resolve";
}

TEST(CliWin, HostNameIsTheMachines) {
  const std::string name = machineHostname();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find_first_of(" .\r\n"), std::string::npos) << name;
  // The NetBIOS name is the host name's first 15 characters, in capitals.
  std::string netbios = os::Getenv("COMPUTERNAME");
  if (netbios.empty()) GTEST_SKIP() << "COMPUTERNAME is not set";
  std::string upper = name.substr(0, 15);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(upper, netbios);
}

}  // namespace
}  // namespace tavo::cli
