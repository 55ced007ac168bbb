/*
 * Tests the supervision of the client program at three levels. Supervisor's restart delays,
 * messages, stop handling and client-log preparation run against FakeRunner and FakeClock, so the
 * test, not real time, sets each run's length and each restart delay. TailBuffer, withoutLog and
 * ExecRunner are checked against the real program at kStandIn, whose arguments the tests pass as
 * commands such as print:, exit: and sleep:. Supervise is then driven end to end from settings
 * saved in temporary install and base directories.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/fleet/fleet.h"
#include "backup/fleet/fleet_internal.h"
#include "backup/fleet/testdata/stand_in.h"
#include "common/os.h"
#include "common/strings.h"
#include "support/tempdir.h"
#include "support/wine.h"

namespace tavo::fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

const std::string kStandIn = TAVO_FLEET_STAND_IN;
// Both identifiers are 96 characters long; the invalid-settings case cuts one off to get the "95
// characters instead of 96" error.
const std::string kServerID = std::string(96, 'b');
const std::string kMeshID = std::string(96, 'C');

using testsupport::TempDir;

using internal::Child;
using internal::ClockFunc;
using internal::Encode;
using internal::errStopped;
using internal::ExecRunner;
using internal::ExePath;
using internal::kStopLimit;
using internal::Read;
using internal::Runner;
using internal::SettingsPath;
using internal::Supervisor;
using internal::TailBuffer;
using internal::withoutLog;

// The supervisor's messages, waited for from the test's thread.
class LogSink {
 public:
  LogFunc Func() {
    // Runs on whichever thread the supervisor logs from, so each line is added under mu_ and
    // waiters are woken after the lock is released.
    return [this](const std::string& line) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when a line starting with `prefix` came within `timeout`.
  bool WaitFor(const std::string& prefix, SteadyClock::duration timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return HasPrefix(l, prefix); });
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A clock that moves only when the fake child runs or the fake sleep sleeps.
class FakeClock {
 public:
  ClockFunc Func() {
    // Read by Supervisor::Run on its own thread while Advance is called from a fake child's Wait
    // on await's waiting thread, which is why the offset is atomic.
    return [this] {
      return SteadyClock::time_point() + 1h + std::chrono::nanoseconds(offset_.load());
    };
  }
  void Advance(SteadyClock::duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// One start of a fake child: a failure to start, or a run of this length
// ending with this outcome.
struct Step {
  // A set startErr makes Start fail and the other fields go unused; otherwise Wait advances the
  // clock by runFor and returns outcome, so Run measures the run as exactly runFor.
  Error startErr{};
  SteadyClock::duration runFor{};
  Error outcome{};
};

// Plays the steps, then starts a last child that runs until stopped and
// cancels the supervision while it runs.
class FakeRunner final : public Runner {
 public:
  FakeRunner(std::vector<Step> steps, FakeClock& clock, CancelFunc cancel)
      : steps_(std::move(steps)), clock_(clock), cancel_(std::move(cancel)) {}

  Result<Child> Start(const Context&, bool withLog) override {
    // Every call records withLog, so withLogs.size() is the number of starts, failed ones
    // included.
    withLogs.push_back(withLog);
    if (next_ < steps_.size()) {
      const Step s = steps_[next_++];
      if (s.startErr) return s.startErr;
      // Wait returns at once; advancing the shared clock here is what makes now() minus started
      // equal runFor in Supervisor::Run.
      return Child{[this, s] {
                     clock_.Advance(s.runFor);
                     return s.outcome;
                   },
                   [this] { ++stops; }};
    }
    // Past the steps: cancelling before returning means ctx is already done when await begins, so
    // await calls Stop, whose Close releases this Wait with a kill outcome, and Run then logs the
    // stop with the agent and returns.
    auto stopped = std::make_shared<Done>();
    cancel_();
    return Child{[stopped] {
                   stopped->Wait();
                   return Error::New("signal: killed");
                 },
                 [this, stopped] {
                   ++stops;
                   stopped->Close();
                 }};
  }

  std::vector<bool> withLogs;
  std::atomic<int> stops{0};

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  FakeClock& clock_;
  CancelFunc cancel_;
};

// A supervisor on the fake clock whose sleeps are recorded, not slept.
struct FakeSupervision {
  // The initializers below use clock and ctxCancel, which are declared before runner, so the
  // member declaration order must keep them first.
  explicit FakeSupervision(std::vector<Step> steps)
      : ctxCancel(WithCancel(Context::Background())),
        runner(std::make_shared<FakeRunner>(std::move(steps), clock, ctxCancel.second)) {
    sup.Runner = runner;
    sup.Log = log.Func();
    sup.Now = clock.Func();
    // Records and advances instead of blocking, so a whole series of restarts takes no real time.
    sup.Sleep = [this](const Context& ctx, SteadyClock::duration d) {
      if (ctx.Done()) return;
      sleeps.push_back(d);
      clock.Advance(d);
    };
  }
  void Run() { sup.Run(ctxCancel.first); }

  FakeClock clock;
  LogSink log;
  std::pair<Context, CancelFunc> ctxCancel;
  std::shared_ptr<FakeRunner> runner;
  Supervisor sup;
  std::vector<SteadyClock::duration> sleeps;
};

// Run picks kRestartDelays[min(n, 3)], with n counting starts, so six quick exits give indices 0,
// 1, 2, 3, 3, 3. A run of at least 120s resets n before the delay is chosen: after three quick
// exits n is 3, the three-minute run resets it to 0 for 5s, and the next exit gives 15s. Failed
// starts never reach that reset, so they count like quick exits.
TEST(Supervisor, RestartDelays) {
  const Error boom = Error::New("boom");
  const auto quick = [] { return Step{{}, 1s, Error::New("exit status 1")}; };
  struct {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::chrono::seconds> want;
  } cases[] = {
      {"six quick exits",
       {quick(), quick(), quick(), quick(), quick(), quick()},
       {5s, 15s, 30s, 60s, 60s, 60s}},
      {"a three-minute run", {{{}, 3min, {}}}, {5s}},
      {"a three-minute run after quick exits",
       {quick(), quick(), quick(), {{}, 3min, {}}, quick()},
       {5s, 15s, 30s, 5s, 15s}},
      {"two minutes exactly count as long", {quick(), quick(), {{}, 120s, {}}}, {5s, 15s, 5s}},
      {"just under two minutes do not", {quick(), quick(), {{}, 119'999ms, {}}}, {5s, 15s, 30s}},
      {"failed starts count", {{boom}, {boom}, quick(), {boom}}, {5s, 15s, 30s, 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSupervision f(c.steps);
    f.Run();
    EXPECT_THAT(f.sleeps, ElementsAreArray(c.want));
    // One start per step plus FakeRunner's last child, which ends the run.
    EXPECT_EQ(f.runner->withLogs.size(), c.steps.size() + 1);
    EXPECT_EQ(f.runner->stops.load(), 1) << "only the child running at the stop is stopped";
  }
}

// roundToSecond rounds halves away from zero, so 2500ms becomes 3s and 300ms becomes 0s, while
// 90400ms is shown as 1m30s. The failed start still moves the delay on to 15s.
TEST(Supervisor, Messages) {
  FakeSupervision f({
      {{}, 2500ms, Error::New(R"(exit status 1 — last output: "x")")},
      {Error::New("exec: boom")},
      {{}, 300ms, {}},
      {{}, 90'400ms, Error::New("exit status 2")},
  });
  f.Run();
  const std::vector<std::string> want = {
      "client started",
      R"(client exited after 3s: exit status 1 — last output: "x")",
      "restarting it in 5s",
      "client start failed: exec: boom",
      "restarting it in 15s",
      "client started",
      "client exited after 0s",
      "restarting it in 30s",
      "client started",
      "client exited after 1m30s: exit status 2",
      "restarting it in 1m0s",
      "client started",
      "client stopped with the agent after 0s",
  };
  EXPECT_EQ(f.log.Lines(), want);
}

// Uses the real clock and tavo::Sleep: the fake child ends at once, Run sleeps the 5s delay, and
// the cancel must wake that sleep; the loop then sees ctx done and never starts the second child.
TEST(Supervisor, StopDuringTheRestartDelayEndsAtOnce) {
  FakeClock clock;
  LogSink log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto runner =
      std::make_shared<FakeRunner>(std::vector<Step>{{{}, 1s, {}}, {{}, 1s, {}}}, clock, [] {});
  Supervisor sup{.Runner = runner, .Log = log.Func()};  // real clock and real sleep
  Done ended;
  std::thread run([&, &ctx = ctx] {
    sup.Run(ctx);
    ended.Close();
  });
  ASSERT_TRUE(log.WaitFor("restarting it in 5s"));
  cancel();
  // Well before the five seconds of the delay are over.
  EXPECT_TRUE(ended.WaitFor(4s));
  run.join();
  EXPECT_EQ(runner->withLogs.size(), 1u);
  EXPECT_EQ(log.Lines().back(), "restarting it in 5s");
}

// Calls await directly; whether cancel lands before or after the wait begins, ctx is done, so stop
// runs once. Since stop does not release the wait, the 50ms stopLimit runs out and the waiting
// thread is detached.
TEST(Supervisor, AChildThatDoesNotEndIsGivenUp) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  LogSink log;
  // Shared, so the detached waiting thread's copy of the wait function keeps it alive after this
  // test body returns.
  auto release = std::make_shared<Done>();
  std::atomic<int> stops{0};
  Supervisor sup{.Log = log.Func(), .stopLimit = 50ms};
  Error got;
  std::thread run([&, &ctx = ctx] {
    got = sup.await(
        ctx,
        [release] {
          release->Wait();
          return Error::New("signal: killed");
        },
        [&] { ++stops; });
  });
  cancel();
  run.join();
  EXPECT_EQ(got, errStopped);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_THAT(log.Lines(), ElementsAre("the client did not exit within 50ms of being stopped"));
  release->Close();  // lets the abandoned waiting task end
}

// With a context that never ends, the wait's outcome arrives first and is returned as is, so stop
// is never called.
TEST(Supervisor, OutcomeComesFirst) {
  Supervisor sup;
  int stops = 0;
  const Error want = Error::New("exit status 4");
  EXPECT_EQ(sup.await(
                Context::Background(), [&] { return want; }, [&] { ++stops; }),
            want);
  EXPECT_EQ(stops, 0);
}

TEST(Supervisor, ClientLog) {
  TempDir dir;
  const std::string log = dir / "tavo-devices.log";
  {
    SCOPED_TRACE("no log");
    Supervisor sup;
    // An empty ClientLog is neither rotated nor opened and still counts as success.
    EXPECT_TRUE(sup.prepareClientLog());
  }
  {
    SCOPED_TRACE("a log made safe");
    LogSink sink;
    Supervisor sup{.ClientLog = log, .Log = sink.Func()};
    EXPECT_TRUE(sup.prepareClientLog());
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_THAT(sink.Lines(), ElementsAre());
  }
  {
    SCOPED_TRACE("rotation fails, the log is still made safe");
    if (testsupport::UnderWine()) {
      // Wine gives every file the Unix user as its owner, so the full log is
      // set aside as another account's before any rotation is tried.
      GTEST_SKIP() << "Wine makes the log another account's file: the rotation is checked on Windows";
    }
    // A large log with a directory tree at tavo-devices.log.1: the only message expected is the
    // rotation failure, and prepareClientLog still returns true because Open succeeds.
    fs::resize_file(log, 10'485'760);
    fs::create_directories(dir / "tavo-devices.log.1/full");
    LogSink sink;
    Supervisor sup{.ClientLog = log, .Log = sink.Func()};
    EXPECT_TRUE(sup.prepareClientLog());
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_THAT(sink.Lines()[0], StartsWith("cannot rotate " + Quote(log) + ": "));
  }
}

TEST(Supervisor, AChildWhoseLogCannotBeMadeSafeStartsWithoutIt) {
  TempDir dir;
  // The missing directory makes logfile::Open fail, so prepareClientLog returns false and each
  // start is given withLog false.
  const std::string log = dir / "missing/tavo-devices.log";
  FakeSupervision f({{{}, 1s, {}}});
  f.sup.ClientLog = log;
  f.Run();
  // Each start tries again.
  EXPECT_THAT(f.runner->withLogs, ElementsAre(false, false));
  const std::string want =
      "the client starts without its log: " + Quote(log) + " cannot be made safe to write: ";
  const auto lines = f.log.Lines();
  // Two starts, the step's child and FakeRunner's last one, give two messages.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return HasPrefix(l, want); }),
            2);
}

// ---- the real child -----------------------------------------------------------

Error runStandIn(std::vector<std::string> args, bool withLog = true) {
  ExecRunner r;
  r.Path = kStandIn;
  r.Args = std::move(args);
  // The returned error is Wait's outcome, which is empty for a clean exit with no output.
  auto child = r.Start(Context::Background(), withLog);
  if (!child) return Errorf("start: {}", child.error());
  return child->Wait();
}

// kSize is 4096 bytes here. In the one-write case, 5004 bytes lose their first 908: x, the newline
// and 906 y, leaving 4094 y, a newline and z. In the many-writes case, 5000 bytes lose 904, that
// is nine whole lines and four bytes of the tenth, so the first kept line has 95 q.
TEST(TailBuffer, KeepsTheLastBytes) {
  struct {
    std::string name;
    std::vector<std::string> writes;
    std::string wantString, wantLast;
  } cases[] = {
      {"nothing", {}, "", ""},
      {"lines trimmed, blank ones dropped", {" a \r\n\n", "\tb", "\n  \n"}, "a | b", "b"},
      {"a line split over writes", {"hel", "lo\nwor", "ld"}, "hello | world", "world"},
      {"one write over the size",
       {"x\n" + std::string(5000, 'y') + "\nz"},
       std::string(4094, 'y') + " | z",
       "z"},
      {"many writes over the size", std::vector<std::string>(50, std::string(99, 'q') + "\n"),
       std::string(95, 'q') + " | " +
           Join(std::vector<std::string>(40, std::string(99, 'q')), " | "),
       std::string(99, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailBuffer t;
    for (const auto& w : c.writes) EXPECT_EQ(t.Write(w), w.size());
    EXPECT_EQ(t.String(), c.wantString);
    EXPECT_EQ(t.LastLine(), c.wantLast);
  }
}

TEST(ExecRunner, TheTailOfALongOutput) {
  const Error outcome = runStandIn({"bytes:10000", "exit:3"});
  // The last 4096 bytes begin four bytes into line 59 and end with line 99.
  const std::string all = testing::StandInBytes(10000);
  std::vector<std::string> lines = {all.substr(10000 - 4096, 95)};
  for (int i = 60; i < 100; ++i) lines.push_back(all.substr(i * 100, 99));
  EXPECT_EQ(outcome.Text(), "exit status 3 — last output: " + Quote(Join(lines, " | ")));
  EXPECT_THAT(lines.front(), StartsWith(std::string(91, 'h')));
}

// A failure joins every kept line with " | ". A clean exit with output becomes an error carrying
// only the last non-blank line, and a clean exit with none yields an empty error whose Text is
// empty.
TEST(ExecRunner, Outcomes) {
  struct {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"exit 0 after a line", {"print:hello"}, R"(exit status 0 — last output: "hello")"},
      {"exit 0, the last line counts, error output too",
       {"print:one", "stderr:two", "print:  "},
       R"(exit status 0 — last output: "two")"},
      {"exit 0 without output", {}, ""},
      {"exit 0 with blank lines only", {"print:", "print: \t"}, ""},
      {"failure without output", {"exit:2"}, "exit status 2"},
      {"failure with output",
       {"print:one", "stderr:two", "exit:1"},
       R"(exit status 1 — last output: "one | two")"},
      {"quotes escaped",
       {R"(print:say "hi")", "exit:1"},
       R"(exit status 1 — last output: "say \"hi\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runStandIn(c.args).Text(), c.want);
  }
}

// withoutLog drops -log together with the value after it, whatever that value is; a -log with
// nothing after it is kept.
TEST(ExecRunner, WithoutLog) {
  using V = std::vector<std::string>;
  struct {
    std::string name;
    V args, want;
  } cases[] = {
      {"the plan's arguments",
       {"-addr", "h:1", "-state", "s", "-log", "l"},
       {"-addr", "h:1", "-state", "s"}},
      {"every -log", {"-log", "a", "x", "-log", "b"}, {"x"}},
      {"a last -log stays", {"x", "-log"}, {"x", "-log"}},
      {"the value goes even when it looks like a flag", {"-log", "-log", "y"}, {"y"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutLog(c.args), c.want);
  }
}

TEST(ExecRunner, TheChildGetsItsArguments) {
  TempDir dir;
  const std::string file = dir / "args.txt";
  const std::vector<std::string> args = {"-addr", "h:1", "-log", "l", "args:" + file};
  // The program writes each argument on its own line to the args: file; without the log, -log and
  // l are gone and the rest keep their order.
  ASSERT_FALSE(runStandIn(args, true));
  EXPECT_EQ(os::ReadFile(file).value_or(""), "-addr\nh:1\n-log\nl\nargs:" + file + "\n");
  ASSERT_FALSE(runStandIn(args, false));
  EXPECT_EQ(os::ReadFile(file).value_or(""), "-addr\nh:1\nargs:" + file + "\n");
}

// Polls for a file the stand-in writes once it is past its first commands.
bool waitForFile(const std::string& path) {
  const auto deadline = SteadyClock::now() + 20s;
  while (!fs::exists(path)) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ExecRunner, StopKillsOnce) {
  TempDir dir;
  ExecRunner r;
  r.Path = kStandIn;
  r.Args = {"print:up", "args:" + (dir / "up"), "sleep:600000"};
  // A context that ends does not stop the child by itself.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto child = r.Start(ctx, true);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(waitForFile(dir / "up"));
  cancel();
  // The second call finds stopped already exchanged to true and does not kill again; the outcome
  // still carries the captured last line.
  child->Stop();
  child->Stop();
  EXPECT_EQ(child->Wait().Text(), R"(signal: killed — last output: "up")");
}

TEST(ExecRunner, AMissingProgramDoesNotStart) {
  TempDir dir;
  ExecRunner r;
  r.Path = dir / "tavo-devices";
  auto child = r.Start(Context::Background(), true);
  // tavo::Start fails here, so Start returns its error without building a Child.
  ASSERT_FALSE(child);
  EXPECT_TRUE(IsNotExist(child.error())) << child.error().Text();
}

// ---- supervision from the settings ------------------------------------------

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with the program installed and loopback settings saved, which Supervise is
    // expected to repair.
    ASSERT_TRUE(fs::copy_file(kStandIn, ExePath(install.path())));
    ASSERT_FALSE(SaveSettings(base.path(), "127.0.0.1:4433", kServerID, kMeshID));
  }

  TempDir install, base;
  LogSink log;
};

// When Read fails, Supervise closes done before returning, without starting a thread. The first
// two cases expect no message, which Supervise gives only for ErrNotConfigured; invalid settings
// are reported.
TEST_F(Supervision, NothingToRunEndsAtOnce) {
  struct {
    std::string name;
    std::function<void()> breakIt;
    std::vector<std::string> want;
  } cases[] = {
      {"no program", [&] { fs::remove(ExePath(install.path())); }, {}},
      {"no settings", [&] { fs::remove(SettingsPath(base.path())); }, {}},
      {"invalid settings",
       [&] {
         std::ofstream(SettingsPath(base.path())) << Encode({"h:1", kServerID.substr(1), kMeshID});
       },
       {"client not started: invalid serverId: 95 characters instead of 96"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case removed or broke.
    fs::copy_file(kStandIn, ExePath(install.path()), fs::copy_options::overwrite_existing);
    ASSERT_FALSE(SaveSettings(base.path(), "127.0.0.1:4433", kServerID, kMeshID));
    c.breakIt();
    LogSink sink;
    auto done = Supervise(Context::Background(), install.path(), base.path(), "", sink.Func());
    EXPECT_TRUE(done->Closed());
    EXPECT_EQ(sink.Lines(), c.want);
  }
}

TEST_F(Supervision, RepairsStartsAndStopsAChildThatIgnoresTermination) {
  const std::string argsFile = base / "args.txt";
  // The child's commands come from this file beside the program: ignore termination, write the
  // arguments, then sleep.
  std::ofstream(ExePath(install.path()) + ".script")
      << "ignore-term args:" << argsFile << " sleep:600000";
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = Supervise(ctx, install.path(), base.path(), "backup.example", log.Func());
  ASSERT_TRUE(log.WaitFor("client started"));

  // The child is up once it has written its arguments, past ignoring SIGTERM.
  ASSERT_TRUE(waitForFile(argsFile));
  EXPECT_EQ(
      os::ReadFile(argsFile).value_or(""),
      fmt::format("-addr\nbackup.example:4433\n-serverid\n{}\n-meshid\n{}\n-state\n{}\n-log\n{}\n",
                  kServerID, kMeshID, base / "devices", base / "tavo-devices.log"));
  EXPECT_TRUE(fs::is_regular_file(base / "tavo-devices.log"));
  auto plan = Read(install.path(), base.path());
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->Settings.Server, "backup.example:4433");

  // The child ignores termination, yet the run must end well within half of kStopLimit, and
  // exactly three lines rule out the did-not-exit message.
  const auto stopAt = SteadyClock::now();
  cancel();
  ASSERT_TRUE(done->WaitFor(kStopLimit + 5s));
  EXPECT_LT(SteadyClock::now() - stopAt, kStopLimit / 2);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << Join(lines, "\n");
  EXPECT_EQ(lines[0],
            "the appliance gave 127.0.0.1:4433, a loopback address: dialling "
            "backup.example:4433 instead");
  EXPECT_EQ(lines[1], "client started");
  EXPECT_THAT(lines[2], StartsWith("client stopped with the agent after "));
}

}  // namespace
}  // namespace tavo::fleet
