// Windows: child processes started with CreateProcessW, the helper program
// (process_helper_win.cpp) playing the child.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "support/matchers.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using testsupport::ErrorIs;
using testsupport::IsOk;

constexpr std::size_t kMaxLine = 1 << 20;

// The C runtime writes text with CR LF line ends.
std::string unixLines(std::string s) {
  // Removes every carriage return anywhere in the text, not only those before a line feed, so
  // captured output can be compared against strings built with bare "\n".
  std::erase(s, '\r');
  return s;
}

// The helper beside this test program.
std::string helper() {
  // The helper is looked for in the directory of the running test executable, under a fixed file
  // name.
  auto self = os::Executable();
  return os::JoinPath(os::DirName(self.value_or("")), "tavo_process_helper.exe");
}

class ProcessWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each fixture test gets a context that ends 120 seconds after setup; tests needing their own
    // cancellation derive it from ctx_.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Cancelling here releases the timeout context once the test is over.
  void TearDown() override { cancel_(); }

  struct Ran {
    ExitStatus status;
    std::string out, err;
  };
  // Starts the process, waits for it and hands back its status with both captured streams; a
  // failed Start or Wait is recorded as a test failure and yields a default Ran, so the caller's
  // checks then fail against empty values instead of touching a missing process.
  Ran run(ProcessSpec spec) {
    auto p = Start(ctx_, std::move(spec));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return {};
    auto st = p->Wait();
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return {};
    return {*st, p->CapturedStdout(), p->CapturedStderr()};
  }

  // Holds Background only until SetUp replaces it with the timed context.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// The child parses its command line itself: whatever an argument holds, it
// must come back as that one argument, never as more (a server's text that
// closes a quote must not add an option).
TEST_F(ProcessWinTest, ArgumentsArriveVerbatim) {
  // Each entry stresses command-line quoting: embedded spaces and quotes, an empty argument,
  // backslashes before a quote or at the end, a quote that would open an option, a UNC path,
  // variable and wildcard syntax, a tab and UTF-8 text.
  const std::vector<std::string> args = {
      "a b", "\"quoted\"", "", "x\\y", "trailing\\", "two\\\\", "back\\\"quote", "a\" /S \"b",
      "\\\\server\\share\\", "%PATH%", "*", "tab\there", "caff\xc3\xa8"};
  // The helper's first argument picks its mode; "args" makes it print each following argument as
  // "[arg]" on its own line, which is how want is built below.
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run({.program = helper(), .args = argv, .stdoutTo = Output::kCapture});
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(unixLines(r.out), want);
  EXPECT_TRUE(r.status.Success());
}

TEST_F(ProcessWinTest, ExitStatus) {
  const struct {
    const char* name;
    std::string code;
    int want;
    std::string text;
  } cases[] = {
      {"success", "0", 0, "exit status 0"},
      {"exit code", "3", 3, "exit status 3"},
      {"beyond 8 bits", "256", 256, "exit status 256"},
      {"a crash's status", "0xC0000005", static_cast<int>(0xC0000005u), "exit status 3221225477"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The crash code 0xC0000005 is negative once cast to int, yet String must show it as the
    // unsigned 3221225477.
    auto r = run({.program = helper(), .args = {"exit", c.code}});
    EXPECT_EQ(r.status.code, c.want);
    EXPECT_EQ(r.status.String(), c.text);
    EXPECT_EQ(r.status.Success(), c.want == 0);
  }
}

TEST_F(ProcessWinTest, EnvironmentReachesTheChild) {
  // Set before the child starts so the inherited case can see it; it is removed after the loop.
  os::Setenv("TAVO_PROCESS_TEST", "inherited \xc3\xa8");
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"inherited", std::nullopt, {"TAVO_PROCESS_TEST=inherited \xc3\xa8"}, {}},
      {"only what is given",
       std::vector<std::string>{"A=1", "B=two words", "SystemRoot=" + os::Getenv("SystemRoot")},
       {"A=1", "B=two words"},
       {"TAVO_PROCESS_TEST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In "env" mode the helper prints its environment one entry per line; env left as nullopt must
    // pass this process's environment on, while a list must replace it entirely.
    auto r = run({.program = helper(), .args = {"env"}, .env = c.env, .stdoutTo = Output::kCapture});
    auto lines = Split(unixLines(r.out), "\n");
    for (const auto& want : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << " in\n" << r.out;
    }
    for (const auto& key : c.absent) {
      // An absent key means no line may start with "KEY=", whatever its value.
      for (const auto& l : lines) EXPECT_FALSE(HasPrefix(l, key + "=")) << l;
    }
  }
  os::Unsetenv("TAVO_PROCESS_TEST");
}

// Windows environment names ignore case: "Path" and "PATH" are one entry.
TEST(EnvEntriesWin, KeysIgnoreCase) {
  // Two spellings of one key: after SetEnvEntry the first entry keeps its place with the new
  // spelling and value, and the later duplicate is gone.
  std::vector<std::string> env = {"Path=C:\\a", "X=1", "PATH=C:\\b"};
  SetEnvEntry(env, "PATH", "C:\\c");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=C:\\c", "X=1"}));
  // Removal also matches the key without regard to case.
  RemoveEnvEntry(env, "path");
  EXPECT_EQ(env, (std::vector<std::string>{"X=1"}));
}

TEST_F(ProcessWinTest, StreamsAreCapturedApartOrTogether) {
  auto apart = run({.program = helper(), .args = {"stderr", "oops"}, .stdoutTo = Output::kCapture,
                    .stderrTo = Output::kCapture});
  EXPECT_EQ(apart.out, "out");
  EXPECT_EQ(apart.err, "oops");
  // With stderr sent to stdout both streams land in one capture, in the order the helper wrote
  // them, and err stays empty.
  auto merged = run({.program = helper(), .args = {"stderr", "oops"}, .stdoutTo = Output::kCapture,
                     .stderrTo = Output::kStdout});
  EXPECT_EQ(merged.out, "oopsout");
  EXPECT_EQ(merged.err, "");
}

// Cancelling kills the child and what it started: the job takes the tree.
TEST_F(ProcessWinTest, CancelKillsTheChildTree) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // In "spawn-sleeper" mode the helper starts a grandchild and prints its process ID as the first
  // stdout line, read back through the pipe.
  auto p = Start(ctx, {.program = helper(), .args = {"spawn-sleeper"}, .stdoutTo = Output::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  auto line = p->ReadLine(kMaxLine);
  ASSERT_TRUE(line && *line);
  const DWORD grandchild = static_cast<DWORD>(std::stoul(**line));
  // The handle is opened before cancelling so the grandchild can still be waited on after it has
  // exited.
  HANDLE g = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(g, nullptr) << "the grandchild runs";
  const auto start = SteadyClock::now();
  cancel();
  auto st = p->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_LT(SteadyClock::now() - start, 30s);
  // The grandchild must also end within 30 seconds, showing the kill reached past the direct
  // child.
  EXPECT_EQ(::WaitForSingleObject(g, 30000), WAIT_OBJECT_0) << "the grandchild outlived the kill";
  ::CloseHandle(g);
}

TEST_F(ProcessWinTest, LookPath) {
  const std::string exe = helper();
  const std::string dir = os::DirName(exe);
  const std::string savedPath = os::Getenv("PATH");
  const struct {
    const char* name;
    std::string path;  // PATH for the lookup
    std::string lookFor;
    std::string want;  // the path found, or the error's text
    bool found;
  } cases[] = {
      {"a path without its extension", savedPath, dir + "\\tavo_process_helper", exe, true},
      {"a bare name in PATH", "C:\\nowhere;" + dir, "tavo_process_helper", exe, true},
      {"a relative folder of PATH is skipped", ".", "tavo_process_helper",
       "exec: \"tavo_process_helper\": executable file not found in $PATH", false},
      {"nowhere", dir, "tavo-none", "exec: \"tavo-none\": executable file not found in $PATH", false},
  };
  // The working directory is saved here and restored after the loop.
  const std::string savedCwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);  // the relative entry would find it here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH is changed only around the lookup and restored before any assertion, so a failed ASSERT
    // cannot leave the process with a test PATH.
    os::Setenv("PATH", c.path);
    auto r = LookPath(c.lookFor);
    os::Setenv("PATH", savedPath);
    if (c.found) {
      ASSERT_TRUE(r) << r.error().Text();
      // Windows paths may differ in letter case, so the comparison ignores ASCII case.
      EXPECT_TRUE(EqualFold(*r, c.want)) << *r;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
      // Beyond its text, a not-found error must wrap ErrNotFound.
      EXPECT_THAT(r.error(), ErrorIs(ErrNotFound));
    }
  }
  std::filesystem::current_path(savedCwd);
}

// cmd.exe would read a batch file's arguments again: "x & calc" would run
// calc. Batch files are refused, however they are named.
TEST_F(ProcessWinTest, BatchFilesAreNotStarted) {
  // The process ID in the folder name keeps concurrent runs of this test apart.
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-bat-" + std::to_string(os::ProcessID()));
  std::filesystem::create_directories(dir);
  // The batch file writes this marker if cmd.exe ever runs it; its absence at the end shows that
  // no variant ran.
  const std::string marker = (dir / "ran").string();
  for (const char* name : {"run.bat", "run.cmd", "RUN.BAT"}) {
    SCOPED_TRACE(name);
    const std::string bat = (dir / name).string();
    { std::ofstream(bat) << "@echo ran > \"" << marker << "\"\r\n"; }
    // Both the full name and the name without its four-character extension must be refused.
    for (const std::string& program : {bat, bat.substr(0, bat.size() - 4)}) {
      auto p = Start(ctx_, {.program = program, .args = {"x & echo injected"}});
      // If Start wrongly succeeds, waiting lets the child finish before the test fails and checks
      // the marker.
      if (p) (void)p->Wait();
      ASSERT_FALSE(p) << program << " was started";
      EXPECT_EQ(p.error().Text(), "exec: " + Quote(program) + ": batch files are not started");
    }
    std::filesystem::remove(bat);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessWinTest, MissingProgramIsNotExist) {
  // Starting a file that does not exist must give an error recognised by IsNotExist.
  auto r = Start(ctx_, {.program = os::DirName(helper()) + "\\tavo-none.exe"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace tavo
