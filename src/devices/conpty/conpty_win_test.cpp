// Windows: the console's size, the choice of session, and real consoles
// where the system has pseudo-consoles (Wine 8 has a partial one: what it
// lacks skips with the reason).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/stream.h"
#include "devices/conpty/conpty.h"
#include "devices/conpty/conpty_internal.h"
#include "support/matchers.h"
#include "support/wine.h"

namespace tavo::devices::conpty {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::IsOk;

TEST(ConptyWin, PackedSize) {
  struct Case {
    int cols, rows;
    std::uint32_t want;
  } cases[] = {
      {80, 25, 0x00190050u},
      {120, 25, 0x00190078u},
      {1, 1, 0x00010001u},
      {32767, 32767, 0x7FFF7FFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    EXPECT_EQ(internal::packCoord(c.cols, c.rows), c.want);
  }
}

TEST(ConptyWin, FirstInteractiveSession) {
  using internal::SessionState;
  void* const tokenOf3 = reinterpret_cast<void*>(0x33);
  void* const tokenOf4 = reinterpret_cast<void*>(0x44);
  std::vector<std::uint32_t> asked;
  auto token = [&](std::uint32_t id) -> Result<void*> {
    asked.push_back(id);
    if (id == 3) return tokenOf3;
    if (id == 4) return tokenOf4;
    return Error::New("no user");
  };
  struct Case {
    std::string name;
    std::vector<SessionState> sessions;
    std::uint32_t wantID;  // 0: none qualifies
    std::vector<std::uint32_t> wantAsked;
  } cases[] = {
      {"first active with a user", {{0, false}, {2, true}, {3, true}, {4, true}}, 3, {2, 3}},
      {"a disconnected session with a user is never chosen", {{3, false}, {4, true}}, 4, {4}},
      {"no active session", {{3, false}, {4, false}}, 0, {}},
      {"active sessions without users", {{1, true}, {2, true}}, 0, {1, 2}},
      {"no sessions", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    auto got = internal::firstInteractiveSession(c.sessions, token);
    EXPECT_EQ(asked, c.wantAsked);
    if (c.wantID == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrNoSession);
      EXPECT_EQ(got.error().Text(), "conpty: nessuna sessione interattiva con un utente collegato");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first, c.wantID);
    EXPECT_EQ(got->second, c.wantID == 3 ? tokenOf3 : tokenOf4);
  }
}

bool noPseudoConsole(const Error& err) { return err.Text().find("CreatePseudoConsole") != std::string::npos; }

// Starts a console or skips the test where the system has none to give.
std::shared_ptr<tunnel::Shell> startOrSkip(int cols, int rows, const std::string& commandLine) {
  auto shell = Start(cols, rows, false, std::nullopt, commandLine, nullptr);
  if (!shell && testsupport::UnderWine() && noPseudoConsole(shell.error())) {
    return nullptr;
  }
  EXPECT_TRUE(shell) << shell.error().Text();
  return shell ? *shell : nullptr;
}

// Everything the console renders until it ends (or 20 s pass).
std::string readAll(tunnel::Shell& shell) {
  std::string out;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = shell.Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ConptyWin, ACommandLineRunsWholeAndItsOutputArrives) {
  auto shell = startOrSkip(0, -3, "C:\\Windows\\System32\\cmd.exe /c echo tavo-console-ok");
  if (!shell) GTEST_SKIP() << "Wine: no pseudo-console";
  // The reader ends with the console; Close is what the tunnel does after.
  std::string out;
  std::thread reader([&] { out = readAll(*shell); });
  // cmd.exe ends after the echo, but the pseudo-console stays until closed:
  // wait for the text, then close.
  for (int i = 0; i < 200 && out.find("tavo-console-ok") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (i == 199) break;
  }
  EXPECT_THAT(shell->Close(), IsOk());
  reader.join();
  if (out.empty() && testsupport::UnderWine()) {
    GTEST_SKIP() << "Wine's pseudo-console starts the program but carries none of its output to the pipe";
  }
  EXPECT_THAT(out, HasSubstr("tavo-console-ok"));
}

TEST(ConptyWin, LifecycleOfAShell) {
  auto shell = startOrSkip(120, 0, "");
  if (!shell) GTEST_SKIP() << "Wine: no pseudo-console";
  char none[1];
  auto empty = shell->Read(std::span<char>(none, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  auto zero = shell->Write("");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  // Sizes of 0 or less change nothing and are no error.
  EXPECT_THAT(shell->Resize(0, 40), IsOk());
  EXPECT_THAT(shell->Resize(120, -1), IsOk());
  Error resized = shell->Resize(100, 30);
  if (resized && testsupport::UnderWine()) {
    // Wine 8 answers E_NOTIMPL; the message carries the HRESULT.
    EXPECT_THAT(resized.Text(), StartsWith("conpty: ResizePseudoConsole HRESULT=0x80004001: "));
  } else {
    EXPECT_THAT(resized, IsOk());
  }
  auto wrote = shell->Write("echo hi\r\n");
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(*wrote, 9u);
  EXPECT_THAT(shell->Close(), IsOk());
  EXPECT_THAT(shell->Close(), IsOk());
  EXPECT_THAT(shell->Resize(100, 30), IsOk());
  char buf[64];
  auto after = shell->Read(buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrEOF);
  auto late = shell->Write("x");
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Text(), StartsWith("conpty: WriteFile: "));
}

TEST(ConptyWin, ANULInTheCommandLineStartsNothing) {
  auto shell = Start(80, 25, false, std::nullopt, std::string("cmd.exe\0/c echo", 15), nullptr);
  ASSERT_FALSE(shell);
  EXPECT_THAT(shell.error().Text(), ::testing::AnyOf(HasSubstr("NUL"), HasSubstr("CreatePseudoConsole")));
}

// A session number with nobody logged on: the token query names it.
TEST(ConptyWin, ASessionWithoutAUserIsRefusedByNumber) {
  auto shell = Start(80, 25, true, 4242, "", nullptr);
  if (shell && testsupport::UnderWine()) {
    (void)(*shell)->Close();
    GTEST_SKIP() << "Wine gives a token for any session";
  }
  ASSERT_FALSE(shell);
  if (noPseudoConsole(shell.error())) {
    GTEST_SKIP() << "no pseudo-console: " << shell.error().Text();
  }
  EXPECT_THAT(shell.error().Text(), StartsWith("conpty: WTSQueryUserToken(4242): "));
}

}  // namespace
}  // namespace tavo::devices::conpty
