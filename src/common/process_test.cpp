/*
 * Tests the process layer on POSIX. LineBuffer, Capture and the environment entry helpers are
 * tested on their own. The other tests start real children through /bin/sh and common utilities.
 * The fixture gives each test a temporary folder and a context that ends after 120 seconds, so a
 * hung child is killed and the test fails instead of stalling. The run helper starts a spec,
 * waits, and returns the status with both captures. Several checks read /proc to prove that
 * children are reaped, descendants die and no descriptor leaks, so those tests rely on a
 * Linux-style /proc.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/os.h"
#include "common/strings.h"
#include "support/tempdir.h"
#include "support/matchers.h"

namespace tavo {
namespace {

using testsupport::IsOk;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One MiB, so no line in the real-process tests reaches the limit unless a test passes a smaller
// one on purpose.
constexpr std::size_t kMaxLine = 1 << 20;

// A ReadLine result as one comparable text.
std::string show(const Result<std::optional<std::string>>& r) {
  // An error, the end of output and a line each map to one string, so a single EXPECT_EQ can
  // compare any outcome of ReadLine.
  if (!r) return "error: " + r.error().Text();
  if (!*r) return "EOF";
  return **r;
}

// A process's state letter from /proc, or nullopt when no such process exists.
std::optional<char> procState(std::int64_t pid) {
  auto stat = os::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The stat line reads "pid (comm) S ...". Because comm may hold spaces or parentheses, the state
  // letter is found two bytes after the last ')'. For example, "42 (sh) Z 1" gives 'Z'. A line too
  // short to reach the letter gives '?', so it does not read as a vanished process.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return '?';
  return (*stat)[close + 2];
}

// True once the process is gone or a zombie that only its new parent can
// reap; gives up after a generous while.
bool diesSoon(std::int64_t pid) {
  for (auto end = SteadyClock::now() + 30s; SteadyClock::now() < end;) {
    auto s = procState(pid);
    // A zombie counts as dead here: it no longer runs, and after the Process has let it go,
    // reaping it is not this code's job.
    if (!s || *s == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  // The directory iterator holds a descriptor of its own while it walks the folder. It does so on
  // every call, so counts taken before and after a test can still be compared.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The script becomes the -c argument. Arguments appended later become the script's $0, $1 and so
// on.
ProcessSpec sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", script}}; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testsupport::TempDir>("tavo-process-test");
    dir_ = tmp_->path();
    // A watchdog: a hang becomes a killed child and a failing test.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    // Ends the watchdog context so that its deadline does not outlive the test. Then the temporary
    // folder is removed.
    cancel_();
    tmp_.reset();
  }

  struct Ran {
    ExitStatus status;
    std::string out, err;
  };
  // A failure to start or to wait is recorded through EXPECT and yields a default Ran. The
  // caller's own checks then fail on empty values instead of dereferencing an error.
  Ran run(ProcessSpec spec) {
    auto p = Start(ctx_, std::move(spec));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return {};
    auto st = p->Wait();
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return {};
    return {*st, p->CapturedStdout(), p->CapturedStderr()};
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

TEST(LineBuffer, SplitsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max;
    std::vector<std::string> want;  // "!" stands for ErrLineTooLong
  };
  // Traces with max 5: "12345\n" fits, because the window is 6 bytes and the line feed is its last
  // byte. In "123456\nafter\n", after "ok", the first 6 unread bytes hold no line feed and 13
  // bytes remain, so Next fails and "after" is never handed out.
  const Case cases[] = {
      {"lines across chunks", {"ab", "c\nde", "f\n\ng"}, 10, {"abc", "def", "", "g"}},
      {"carriage returns dropped", {"a\r\nb\r"}, 10, {"a", "b"}},
      {"a lone carriage return stays inside", {"a\rb\n"}, 10, {"a\rb"}},
      {"exactly the limit", {"12345\n", "12345"}, 5, {"12345", "12345"}},
      {"one over the limit", {"ok\n123456\nafter\n"}, 5, {"ok", "!"}},
      {"over the limit before any line feed", {"123", "456"}, 5, {"!"}},
      {"nothing", {}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::LineBuffer b;
    std::vector<std::string> got;
    bool failed = false;
    // Takes every line that is ready. It stops on nullopt, which means more data is needed, or
    // after the first error, which is recorded as "!".
    auto take = [&](bool eof) {
      while (!failed) {
        auto line = b.Next(c.max, eof);
        if (!line) {
          EXPECT_EQ(line.error(), ErrLineTooLong);
          got.push_back("!");
          failed = true;
        } else if (!*line) {
          return;
        } else {
          got.push_back(**line);
        }
      }
    };
    for (const auto& chunk : c.chunks) {
      b.Append(chunk);
      take(false);
    }
    // The last call with eof set turns leftover bytes into a final line. For example, "b\r" comes
    // out as "b" and "g" as "g".
    take(true);
    EXPECT_EQ(got, c.want);
    if (failed) {
      auto again = b.Next(c.max, true);  // the error sticks
      EXPECT_TRUE(!again && again.error() == ErrLineTooLong);
    }
  }
}

// Seven-byte chunks split lines at every offset. Across thousands of calls this exercises the
// partial scan that scanned_ remembers and the compaction in Append.
TEST(LineBuffer, ManyLinesThroughSmallChunks) {
  detail::LineBuffer b;
  std::string all;
  for (int i = 0; i < 5000; ++i) all += fmt::format("line {}\n", i);
  int n = 0;
  for (std::size_t at = 0; at < all.size(); at += 7) {
    b.Append(std::string_view(all).substr(at, 7));
    while (auto line = b.Next(100, false)) {
      if (!*line) break;
      ASSERT_EQ(**line, fmt::format("line {}", n));
      ++n;
    }
  }
  EXPECT_EQ(n, 5000);
  // With eof set and nothing left, Next reports the end rather than an empty last line.
  EXPECT_EQ(show(b.Next(100, true)), "EOF");
}

TEST(Capture, KeepsTheLastBytes) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> writes;
    std::string want;
  };
  std::vector<std::string> many(100, "0123456789");
  // Traces: with limit 4, the write "abcdefgh" holds at least 4 bytes, so it replaces everything
  // with its last 4, "efgh". With limit 15, a thousand digits keep "567890123456789". With limit
  // 0, every write is at least 0 bytes long, so nothing is kept.
  const Case cases[] = {
      {"under the limit", 10, {"ab", "cd"}, "abcd"},
      {"small writes past it", 4, {"ab", "cd", "ef"}, "cdef"},
      {"one large write", 4, {"x", "abcdefgh"}, "efgh"},
      {"many writes", 15, many, "567890123456789"},
      {"no room", 0, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Capture cap(c.limit);
    for (const auto& w : c.writes) cap.Write(w);
    EXPECT_EQ(cap.Data(), c.want);
  }
}

TEST(EnvEntries, SetAndRemove) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env in;
    bool set;  // else remove
    std::string key, value;
    Env want;
  };
  // "B=x=y" shows that only the first '=' ends the key. "AB=1" is left alone for key A because
  // keyOf compares whole keys, not prefixes.
  const Case cases[] = {
      {"set appends", {"A=1"}, true, "B", "2", {"A=1", "B=2"}},
      {"set replaces in place", {"A=1", "B=2", "C=3"}, true, "B", "x=y", {"A=1", "B=x=y", "C=3"}},
      {"set drops duplicates", {"B=1", "A=1", "B=2"}, true, "B", "3", {"B=3", "A=1"}},
      {"a key is not a prefix", {"AB=1"}, true, "A", "2", {"AB=1", "A=2"}},
      {"set an empty value", {}, true, "A", "", {"A="}},
      {"remove every entry", {"A=1", "B=2", "A=3"}, false, "A", "", {"B=2"}},
      {"remove a missing key", {"A=1"}, false, "B", "", {"A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.in;
    if (c.set) {
      SetEnvEntry(env, c.key, c.value);
    } else {
      RemoveEnvEntry(env, c.key);
    }
    EXPECT_EQ(env, c.want);
  }
}

TEST_F(ProcessTest, ArgumentsArriveVerbatim) {
  // No shell between us and the program: quotes, blanks and wildcards stay.
  std::vector<std::string> args = {"a b",  "\"quoted\"", "'single'",   "$HOME",     "",
                                   "x\\y", "*",          "semi;colon", "new\nline", "è"};
  // printf reuses its format for each remaining argument, so every argument returns on its own
  // bracketed line. The brackets make an empty argument and edge blanks visible.
  std::vector<std::string> argv = {"[%s]\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run({.program = "printf", .args = argv, .stdoutTo = Output::kCapture});
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(r.status.Success());
}

TEST_F(ProcessTest, EnvironmentReachesTheChild) {
  os::Setenv("TAVO_ADMIN_PASSWORD", "admin-secret");
  os::Setenv("TAVO_PROCESS_TEST", "inherited");
  // The environment is read after the Setenv calls, so this edited copy contains both variables
  // before one is removed.
  std::vector<std::string> restic = Environ();
  SetEnvEntry(restic, "RESTIC_PASSWORD", "pw with spaces");
  RemoveEnvEntry(restic, "TAVO_ADMIN_PASSWORD");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"inherited",
       std::nullopt,
       {"TAVO_PROCESS_TEST=inherited", "TAVO_ADMIN_PASSWORD=admin-secret"},
       {"RESTIC_PASSWORD"}},
      {"ours plus a password less the admin's",
       restic,
       {"TAVO_PROCESS_TEST=inherited", "RESTIC_PASSWORD=pw with spaces"},
       {"TAVO_ADMIN_PASSWORD"}},
      {"only what is given",
       std::vector<std::string>{"A=1", "B=two words"},
       {"A=1", "B=two words"},
       {"PATH", "TAVO_PROCESS_TEST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env without arguments prints its environment one entry a line. Given entries replace the
    // inherited environment, so even PATH is absent in the last case.
    auto r = run({.program = "/usr/bin/env", .env = c.env, .stdoutTo = Output::kCapture});
    auto lines = Split(r.out, "\n");
    for (const auto& want : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
    for (const auto& key : c.absent) {
      // The "KEY=" prefix matches the key whatever its value, and it does not match a longer key
      // that merely starts with the same letters.
      for (const auto& l : lines) EXPECT_FALSE(HasPrefix(l, key + "=")) << l;
    }
  }
  os::Unsetenv("TAVO_ADMIN_PASSWORD");
  os::Unsetenv("TAVO_PROCESS_TEST");
}

TEST_F(ProcessTest, ExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    int code, signal;
    std::string text;
  };
  // kill $$ makes the shell signal itself, so reap sees WIFSIGNALED and sets code to -1. On Linux,
  // 9 is SIGKILL and 15 is SIGTERM.
  const Case cases[] = {
      {"success", "exit 0", 0, 0, "exit status 0"},
      {"exit code", "exit 3", 3, 0, "exit status 3"},
      {"largest exit code", "exit 255", 255, 0, "exit status 255"},
      {"killed", "kill -KILL $$", -1, 9, "signal: killed"},
      {"terminated", "kill -TERM $$", -1, 15, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(sh(c.script));
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.status.String(), c.text);
    EXPECT_EQ(r.status.Success(), c.code == 0);
    // A success yields an empty Error, whose Text is compared with an empty string.
    EXPECT_EQ(r.status.Err().Text(), c.code == 0 ? "" : c.text);
  }
}

TEST_F(ProcessTest, StdoutStreamsBeforeTheChildEnds) {
  // The child prints its second line only after we have read the first and
  // answered through a file: reading must not wait for the child's end.
  auto flag = (dir_ / "go").string();
  // sh -c takes $0 from the first extra argument, hence the "sh" before the flag path that becomes
  // $1.
  auto spec = sh("echo first; while [ ! -e \"$1\" ]; do sleep 0.02; done; echo second");
  spec.args.push_back("sh");
  spec.args.push_back(flag);
  spec.stdoutTo = Output::kPipe;
  auto p = Start(ctx_, spec);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "first");
  // The flag file exists only after "first" has been read. The child cannot print "second" before
  // that, so the first read must have returned while the child still ran.
  std::ofstream(flag).put('\n');
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "second");
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "EOF");
  auto st = p->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "exit status 0");
}

TEST_F(ProcessTest, ManyLinesStreamWhole) {
  // The output of 200000 lines is well over a megabyte, far more than a pipe buffers, so lines
  // must be handed out over many pump rounds while seq still writes.
  auto p = Start(ctx_, {.program = "seq", .args = {"1", "200000"}, .stdoutTo = Output::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  int n = 0;
  for (;;) {
    auto line = p->ReadLine(kMaxLine);
    ASSERT_TRUE(line) << line.error().Text();
    if (!*line) break;
    ASSERT_EQ(**line, std::to_string(++n));
  }
  EXPECT_EQ(n, 200000);
  EXPECT_TRUE(p->Wait()->Success());
}

TEST_F(ProcessTest, LongLineIsReportedAndTheRestDrained) {
  // After the long line 1 MiB more follows: Wait must read it away rather
  // than let the child die of a broken pipe or block on a full one.
  auto p = Start(ctx_, {.program = "/bin/sh",
                        .args = {"-c",
                                 "echo short; head -c 5000 /dev/zero | tr '\\0' x; echo;"
                                 "head -c 1048576 /dev/zero; echo after"},
                        .stdoutTo = Output::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(show(p->ReadLine(1000)), "short");
  // With a limit of 1000, the 1001-byte window over the 5000 x's holds no line feed, so Next
  // reports ErrLineTooLong.
  auto line = p->ReadLine(1000);
  ASSERT_FALSE(line);
  EXPECT_TRUE(Is(line.error(), ErrLineTooLong));
  // The error is kept in the LineBuffer and returned again without reading anything.
  EXPECT_FALSE(p->ReadLine(1000));
  // Wait sets discardOut and pumps until the child ends, so the remaining mebibyte is read and
  // dropped.
  auto st = p->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "exit status 0");
}

TEST_F(ProcessTest, StderrIsCapturedAndBoundedWhileStdoutIsRead) {
  // 300 KiB of standard error before the first line of standard output: more
  // than a pipe holds, so it must be drained while ReadLine waits.
  auto p = Start(ctx_, {.program = "/bin/sh",
                        .args = {"-c",
                                 "head -c 307200 /dev/zero | tr '\\0' e >&2; echo line;"
                                 "echo tail-end >&2"},
                        .stdoutTo = Output::kPipe,
                        .stderrTo = Output::kCapture,
                        .captureLimit = 4096});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "line");
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "EOF");
  ASSERT_TRUE(p->Wait());
  std::string err = p->CapturedStderr();
  // The last 4096 bytes are 4087 e's followed by "tail-end\n", which is 9 bytes.
  EXPECT_EQ(err.size(), 4096u);
  EXPECT_TRUE(HasSuffix(err, "eeetail-end\n"));
  // Standard output was piped, not captured, so its capture stays empty.
  EXPECT_EQ(p->CapturedStdout(), "");
}

TEST_F(ProcessTest, UnreadOutputDoesNotBlockWait) {
  // Nothing is read before Wait. Wait pumps both pipes, drops standard output, and keeps the last
  // 100 bytes of standard error, which are zero bytes from /dev/zero.
  auto r = run({.program = "/bin/sh",
                .args = {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"},
                .stdoutTo = Output::kPipe,
                .stderrTo = Output::kCapture,
                .captureLimit = 100});
  EXPECT_EQ(r.status.String(), "exit status 0");
  EXPECT_EQ(r.err, std::string(100, '\0'));
}

TEST_F(ProcessTest, MergedOutputKeepsItsOrder) {
  const std::string script = "echo one; echo two >&2; echo three";
  {
    SCOPED_TRACE("captured");
    auto r = run({.program = "/bin/sh",
                  .args = {"-c", script},
                  .stdoutTo = Output::kCapture,
                  .stderrTo = Output::kStdout,
                  .captureLimit = 4096});
    // Standard error is a duplicate of the standard output pipe in the child, so all three lines
    // pass through one pipe in the order they were written.
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("piped");
    auto p = Start(ctx_, {.program = "/bin/sh",
                          .args = {"-c", script},
                          .stdoutTo = Output::kPipe,
                          .stderrTo = Output::kStdout});
    ASSERT_TRUE(p) << p.error().Text();
    for (const char* want : {"one", "two", "three", "EOF"}) {
      EXPECT_EQ(show(p->ReadLine(kMaxLine)), want);
    }
    EXPECT_TRUE(p->Wait()->Success());
  }
  {
    SCOPED_TRACE("discarded");
    auto p = Start(ctx_, {.program = "/bin/sh", .args = {"-c", script}});
    ASSERT_TRUE(p) << p.error().Text();
    // ReadLine refuses any mode but kPipe before it touches the child. Wait still reaps the child,
    // whose output went to the null device.
    EXPECT_EQ(show(p->ReadLine(kMaxLine)), "error: read: standard output is not piped");
    EXPECT_TRUE(p->Wait()->Success());
    EXPECT_EQ(p->CapturedStdout(), "");
  }
}

TEST_F(ProcessTest, CancelKillsAChildThatIgnoresTerm) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // The shell and its background sleep both ignore SIGTERM; the sleep also
  // keeps the output pipe open.
  auto p = Start(ctx, {.program = "/bin/sh",
                       .args = {"-c", "trap '' TERM; sleep 100 & echo $!; wait"},
                       .stdoutTo = Output::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  // echo $! prints the background sleep's pid as the first line of output.
  auto grandchild = p->ReadLine(kMaxLine);
  ASSERT_TRUE(grandchild && *grandchild) << show(grandchild);
  auto start = SteadyClock::now();
  cancel();
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->String(), "signal: killed");
  // A generous bound: a Wait that waited for the sleep's 100 seconds would fail it.
  EXPECT_LT(SteadyClock::now() - start, 30s);
  EXPECT_TRUE(diesSoon(std::stoll(**grandchild))) << "the sleep outlived the kill";
}

TEST_F(ProcessTest, DeadlineKillsTheChild) {
  auto [ctx, cancel] = WithTimeout(ctx_, 100ms);
  auto r = Start(ctx, {.program = "sleep", .args = {"100"}});
  ASSERT_TRUE(r) << r.error().Text();
  auto st = r->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "signal: killed");
  // Err reports the deadline rather than a cancel, which shows that the timeout ended the context.
  // The cancel call afterwards only releases it.
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

TEST_F(ProcessTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  // The context has already ended, so Start returns its Err before the program is resolved or
  // spawned.
  auto r = Start(ctx, {.program = "/bin/true"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST_F(ProcessTest, WaitDoesNotWaitForDescendantsHoldingThePipes) {
  // The shell ends at once while its background sleep keeps both pipes open.
  auto p = Start(ctx_, {.program = "/bin/sh",
                        .args = {"-c", "sleep 100 & echo $!"},
                        .stdoutTo = Output::kPipe,
                        .stderrTo = Output::kCapture});
  ASSERT_TRUE(p) << p.error().Text();
  auto orphan = p->ReadLine(kMaxLine);
  ASSERT_TRUE(orphan && *orphan) << show(orphan);
  auto start = SteadyClock::now();
  // Once the shell has exited, pump drains both pipes and closes them, so the end of output comes
  // even though the sleep still holds the write ends.
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "EOF");
  auto st = p->Wait();
  EXPECT_LT(SteadyClock::now() - start, 30s);
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Success());
  // The orphan is no longer ours to kill through the Process.
  auto killed = run({.program = "kill", .args = {"-KILL", **orphan}});
  EXPECT_TRUE(killed.status.Success());
  EXPECT_TRUE(diesSoon(std::stoll(**orphan)));
}

TEST_F(ProcessTest, KillFromAnotherThreadTwiceAndAfterWait) {
  auto p = Start(ctx_, {.program = "/bin/sh",
                        .args = {"-c", "trap '' TERM; echo ready; sleep 100"},
                        .stdoutTo = Output::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(show(p->ReadLine(kMaxLine)), "ready");
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);  // most likely while Wait blocks; either way works
    // Kill takes the lock and checks reaped, so the second call, and any call that lands after
    // reaping, sends nothing.
    p->Kill();
    p->Kill();
  });
  auto st = p->Wait();
  killer.join();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "signal: killed");
  p->Kill();  // reaped: nothing to signal
  // Wait returns the stored status without waiting again.
  auto again = p->Wait();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->String(), "signal: killed");
}

// Covers the three ways a Process ends: waited for, destroyed while still running, and cancelled
// and then waited for. Failed starts must close any pipe they opened, too.
TEST_F(ProcessTest, NoZombieAndNoDescriptorLeft) {
  std::size_t before = openDescriptors();
  std::vector<std::int64_t> pids;
  {
    auto p = Start(ctx_, {.program = "/bin/sh",
                          .args = {"-c", "echo out; echo err >&2"},
                          .stdoutTo = Output::kPipe,
                          .stderrTo = Output::kCapture});
    ASSERT_THAT(p, IsOk());
    pids.push_back(p->Pid());
    EXPECT_EQ(show(p->ReadLine(kMaxLine)), "out");
    ASSERT_TRUE(p->Wait());
  }
  {
    // Never waited for: the destructor kills and reaps it.
    auto p = Start(ctx_, {.program = "sleep",
                          .args = {"100"},
                          .stdoutTo = Output::kPipe,
                          .stderrTo = Output::kCapture});
    ASSERT_THAT(p, IsOk());
    pids.push_back(p->Pid());
  }
  {
    auto [ctx, cancel] = WithCancel(ctx_);
    auto p = Start(ctx, {.program = "sleep", .args = {"100"}, .stdoutTo = Output::kCapture});
    ASSERT_THAT(p, IsOk());
    pids.push_back(p->Pid());
    cancel();
    ASSERT_TRUE(p->Wait());
  }
  // The path contains '/', so no lookup happens and posix_spawn fails after the stdout pipe was
  // made. Destroying the unused Impl closes both ends.
  EXPECT_FALSE(Start(ctx_, {.program = "/nonexistent/program", .stdoutTo = Output::kPipe}));
  // The missing folder is caught by stat before any pipe is opened.
  EXPECT_FALSE(Start(ctx_, {.program = "/bin/true", .dir = "/nonexistent"}));
  // No /proc entry is left for any of them, not even a zombie, so each one was reaped.
  for (auto pid : pids) EXPECT_EQ(procState(pid), std::nullopt) << "pid " << pid;
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as other code might.
  auto path = dir_ / "open";
  std::ofstream(path).put('x');
  // fopen with mode "r" does not set close-on-exec, so only the closefrom file action in Start can
  // keep this descriptor from the child.
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string fd;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) fd = e.path().filename().string();
  }
  ASSERT_FALSE(fd.empty());
  // Inside the child, /proc/self is the shell itself. The script exits with 7 if the descriptor
  // was inherited. Otherwise its status is that of the last test, which checks that descriptor 2
  // is still present.
  auto r = run(sh(fmt::format("[ -e /proc/self/fd/{} ] && exit 7; [ -e /proc/self/fd/2 ]", fd)));
  std::fclose(f);
  EXPECT_EQ(r.status.String(), "exit status 0") << "descriptor " << fd << " reached the child";
}

TEST_F(ProcessTest, StartErrors) {
  auto notRunnable = (dir_ / "not-runnable").string();
  // The file is created without an execute bit, so posix_spawn fails with EACCES, which is not a
  // not-exist error.
  std::ofstream(notRunnable) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    ProcessSpec spec;
    std::string text;
    bool notExist;
  };
  // A bare name fails in LookPath. ErrNotFound carries ENOENT, so IsNotExist holds for it as for a
  // missing path.
  const Case cases[] = {
      {"name on no PATH folder",
       {.program = "tavo-no-such-program"},
       "exec: \"tavo-no-such-program\": executable file not found in $PATH",
       true},
      {"missing path",
       {.program = "/nonexistent/tavo-program"},
       "start /nonexistent/tavo-program: no such file or directory",
       true},
      {"not executable",
       {.program = notRunnable},
       "start " + notRunnable + ": permission denied",
       false},
      {"missing working folder",
       {.program = "/bin/true", .dir = "/nonexistent"},
       "chdir /nonexistent: no such file or directory",
       true},
      {"no program", {}, "exec: no command", false},
      {"standard output into itself",
       {.program = "/bin/true", .stdoutTo = Output::kStdout},
       "exec: standard output cannot be merged into itself",
       false},
      {"standard error piped",
       {.program = "/bin/true", .stderrTo = Output::kPipe},
       "exec: only standard output can be piped",
       false},
      {"NUL in an argument",
       {.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
       "exec: \"/bin/echo\": an argument or environment entry holds a NUL byte",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Start(ctx_, c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(IsNotExist(r.error()), c.notExist);
  }
  auto r = Start(ctx_, {.program = "tavo-no-such-program"});
  // Errorf keeps ErrNotFound inside the error, so Is still finds it beneath the "exec:" prefix.
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
}

TEST_F(ProcessTest, LookPath) {
  auto found = LookPath("sh");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(HasPrefix(*found, "/") && HasSuffix(*found, "/sh")) << *found;
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");
  auto dir = LookPath("/tmp");
  ASSERT_FALSE(dir);
  // A path containing '/' is checked as it is; stat shows a directory, and EISDIR is reported.
  EXPECT_EQ(dir.error().Text(), "exec: \"/tmp\": is a directory");
  auto missing = LookPath("./tavo-missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // "./tavo-missing" contains '/', so it is not searched in PATH. Its stat fails with ENOENT,
  // which IsNotExist matches, but that error is not ErrNotFound.
  EXPECT_FALSE(Is(missing.error(), ErrNotFound));
}

TEST_F(ProcessTest, WorkingFolder) {
  // A relative program path still names the file seen from our own folder.
  auto program = fs::relative("/usr/bin/pwd", fs::current_path()).string();
  ASSERT_NE(program.find('/'), std::string::npos);
  auto r = run({.program = program, .dir = dir_.string(), .stdoutTo = Output::kCapture});
  // The temporary folder's path may pass through symlinks, so the expected output is its canonical
  // form.
  EXPECT_EQ(r.out, fs::canonical(dir_).string() + "\n");
  EXPECT_TRUE(r.status.Success());
}

}  // namespace
}  // namespace tavo
