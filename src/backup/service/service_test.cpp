/*
 * Tests the service's seal summaries, the Reporter that throttles what it says about them, the
 * choice of folders to seal, the Execute loop and the wait for a stopped service. The Loop fixture
 * points every Handler hook at a shared World, which hands out scripted seal results and records
 * what it was asked, and at a Said, which collects events and console lines. Execute runs on its
 * own thread: tests push requests into one queue, drain reported statuses from another, and use
 * Eventually to poll until background work shows up. Loop's destructor stops Execute and waits for
 * the run hook before the World is freed.
 */
#include "backup/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "backup/service/service_internal.h"
#include "support/log_capture.h"
#include "common/log.h"
#include "support/tempdir.h"

namespace tavo::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::LogCapture;

using internal::installDir;
using internal::kAcceptShutdown;
using internal::kAcceptStop;
using internal::Manager;
using internal::newReporter;
using internal::sealWanted;
using internal::statusLine;
using internal::summary;
using internal::waitStopped;

// Base folder given to every reporter and handler here, so expected texts embed "/srv/base".
constexpr std::string_view kBase = "/srv/base";

// One recorded Report call; the defaulted equality lets ElementsAre compare whole events.
struct Event {
  Kind kind;
  std::uint32_t id;
  std::string text;
  friend bool operator==(const Event&, const Event&) = default;
};

// What the reporter said: events, and every line on the console.
struct Said {
  Synchronized<std::vector<Event>> events;
  Synchronized<std::vector<std::string>> console;
};

// Appends each Report to the shared Said under its lock, so the test can still read the records
// after the Reporter has taken ownership of the log.
class RecordingEventLog final : public EventLog {
 public:
  explicit RecordingEventLog(std::shared_ptr<Said> s) : s_(std::move(s)) {}
  void Report(Kind kind, std::uint32_t id, std::string_view text) override {
    s_->events.Lock()->push_back({kind, id, std::string(text)});
  }

 private:
  std::shared_ptr<Said> s_;
};

// Builds a Reporter whose event log and console both write into s; the console lambda holds its
// own copy of the shared pointer, so s lives as long as the Reporter does.
Reporter testReporter(const std::shared_ptr<Said>& s, std::function<Time()> now = {}) {
  Reporter r;
  r.el = std::make_unique<RecordingEventLog>(s);
  r.base = std::string(kBase);
  r.now = std::move(now);
  r.console = [s](std::string_view line) { s->console.Lock()->emplace_back(line); };
  return r;
}

config::Seal sealed() {
  config::Seal s;
  s.Sealed = true;
  return s;
}

// Starts from sealed(), so Sealed stays true while Blocked names the uses that wait and Why gives
// the reasons.
config::Seal heldUp(config::Use blocked, std::vector<std::string> why) {
  config::Seal s = sealed();
  s.Blocked = blocked;
  s.Why = std::move(why);
  return s;
}

// Leaves Sealed at its default and sets only Err, which summary reports as "not sealed".
config::Seal unsealed(std::string problem) {
  config::Seal s;
  s.Err = Error::New(std::move(problem));
  return s;
}

// ---- summary and reporter ---------------------------------------------------------

TEST(Summary, Texts) {
  struct Case {
    std::string name;
    config::Seal seal;
    std::string want;
  };
  // The held-up text lists the uses in a fixed order that does not follow the order in which the
  // flags are combined, and appends each reason on its own line. An error keeps its own line
  // breaks after the summary.
  const std::vector<Case> cases = {
      {"sealed", sealed(), ""},
      {"held up, in the order of the uses",
       heldUp(config::UseDevicesLog | config::UseBackups | config::UseAgentLog |
                  config::UseRemoteAssistance,
              {"a is wrong", "b is wrong"}),
       "In /srv/base something is held up — backups, remote assistance, the agent's log, the "
       "remote-assistance client's log wait, everything else runs. Tried again every 30s.\n"
       "a is wrong\nb is wrong"},
      {"held up, one use", heldUp(config::UseRemoteAssistance, {"x"}),
       "In /srv/base something is held up — remote assistance wait, everything else runs. Tried "
       "again every 30s.\nx"},
      {"not sealed", unsealed("opening \"/srv\": permission denied\nsecond"),
       "/srv/base is not sealed: neither backups nor remote assistance run, and nothing is "
       "written there, until it is. Tried again every 30s.\nopening \"/srv\": permission "
       "denied\nsecond"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the assertion output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(c.seal, kBase), c.want);
  }
}

// Timeline from 1000h: the problem is said at once, not again at +30min or +59m59s, said again at
// exactly +1h, and its end is said once, even after two more hours.
TEST(Reporter, ProblemOnceThenHourlyThenItsEndOnce) {
  auto s = std::make_shared<Said>();
  Time now = Time{} + 1000h;
  Reporter r = testReporter(s, [&now] { return now; });
  const config::Seal bad = unsealed("broken");
  const std::string text = summary(bad, kBase);

  r.seal(sealed());  // clean from the start: nothing said
  EXPECT_THAT(s->events.Get(), IsEmpty());

  // First bad result: this is the one event counted before the hour passes.
  r.seal(bad);
  now += 30min;
  r.seal(bad);
  now += 29min + 59s;
  r.seal(bad);
  EXPECT_THAT(s->events.Get(), ElementsAre(Event{Kind::Error, 1, text}));
  now += 1s;  // an hour after it was said
  r.seal(bad);
  now += 1min;
  r.seal(sealed());
  r.seal(sealed());
  now += 2h;
  r.seal(sealed());
  // The end of a problem is Information with id 3; problems use Error with id 1.
  const Event end{Kind::Information, 3, "/srv/base is sealed: everything runs."};
  EXPECT_THAT(s->events.Get(),
              ElementsAre(Event{Kind::Error, 1, text}, Event{Kind::Error, 1, text}, end));
  // The console receives exactly the same texts as the event log, in the same order.
  EXPECT_THAT(s->console.Get(), ElementsAre(text, text, end.text));
}

// The clock never moves, so the second event can only come from the reasons having changed.
TEST(Reporter, ChangedProblemIsSaidAtOnce) {
  auto s = std::make_shared<Said>();
  Reporter r = testReporter(s, [] { return Time{} + 5h; });
  r.seal(heldUp(config::UseBackups, {"one"}));
  r.seal(heldUp(config::UseBackups, {"one", "two"}));
  ASSERT_EQ(s->events.Get().size(), 2u);
  EXPECT_THAT(s->events.Get()[1].text, HasSubstr("one\ntwo"));
}

// Each exposed path and each warning is reported once per Reporter: repeating the same seal adds
// nothing, and adding one path reports only that path. All of these are Warning with id 2.
TEST(Reporter, ExposedKeysAndWarningsOncePerRun) {
  auto s = std::make_shared<Said>();
  Reporter r = testReporter(s, [] { return Time{} + 5h; });
  config::Seal seal = sealed();
  seal.Exposed = {"/srv/base/state/client.key"};
  seal.Warnings = {"agent.json could not be moved"};
  r.seal(seal);
  r.seal(seal);
  seal.Exposed.push_back("/srv/base/devices/node.key");
  r.seal(seal);
  EXPECT_THAT(
      s->events.Get(),
      ElementsAre(
          Event{Kind::Warning, 2,
                "\"/srv/base/state/client.key\" was readable by other accounts until now: treat "
                "the key in it as exposed and replace it — enrol the device again, or give the "
                "remote-assistance client a new identity."},
          Event{Kind::Warning, 2, "agent.json could not be moved"},
          Event{Kind::Warning, 2,
                "\"/srv/base/devices/node.key\" was readable by other accounts until now: treat "
                "the key in it as exposed and replace it — enrol the device again, or give the "
                "remote-assistance client a new identity."}));
}

// With no event log, the Reporter still writes to the console instead of dropping the line.
TEST(Reporter, WithoutEventLogLinesStillGoToTheConsole) {
  auto s = std::make_shared<Said>();
  Reporter r = testReporter(s);
  r.el.reset();
  r.seal(unsealed("broken"));
  EXPECT_THAT(s->console.Get(), ElementsAre(summary(unsealed("broken"), kBase)));
}

// On the journal every line of an event goes in once, with the event's
// priority, so that a line of a hostile file name cannot pass for another.
TEST(Reporter, JournalGetsEachLineOnceWithItsPriority) {
  auto s = std::make_shared<Said>();
  Reporter r = testReporter(s);
  r.el.reset();
  r.journal = true;
  // The second reason line begins with its own "<0>" prefix; the Reporter must still put the
  // event's priority in front of it.
  r.seal(unsealed("\"/srv/x\" is odd\n<0>forged emergency"));
  r.seal(sealed());
  // Each line of the error gets "<3>" and the information line gets "<6>", so the forged "<0>"
  // ends up as plain text after a real prefix.
  EXPECT_THAT(s->console.Get(),
              ElementsAre("<3>/srv/base is not sealed: neither backups nor remote assistance run, "
                          "and nothing is written there, until it is. Tried again every 30s.\n"
                          "<3>\"/srv/x\" is odd\n"
                          "<3><0>forged emergency",
                          "<6>/srv/base is sealed: everything runs."));

  // newReporter reads the process-wide stderr style, so the test saves it and puts it back to keep
  // other tests unaffected.
  const StderrStyle before = CurrentStderrStyle();
  SetStderrStyle(StderrStyle::kJournal);
  const Reporter onJournal = newReporter("/b");
  SetStderrStyle(before);
  EXPECT_TRUE(onJournal.journal);
  EXPECT_FALSE(onJournal.el) << "the event log would be a second copy in the journal";
}

// ---- sealWanted -------------------------------------------------------------------

TEST(SealWanted, FollowsWhatIsConfigured) {
  // Fresh temporary folder, so only the files written below exist.
  const testsupport::TempDir tmp("tavo-service-test");
  const std::filesystem::path dir = tmp.path();
  const std::string base = dir.string();
  const std::string cfg = (dir / "agent.json").string();
  // Neither devices.json nor the configuration file exists, so no folder is wanted.
  EXPECT_THAT(sealWanted(base, cfg), IsEmpty());
  std::ofstream(dir / "devices.json") << "{}";
  EXPECT_THAT(sealWanted(base, cfg), ElementsAre("devices"));
  std::ofstream(cfg) << "{}";
  // With both present, "state" comes before "devices".
  EXPECT_THAT(sealWanted(base, cfg), ElementsAre("state", "devices"));
  std::filesystem::remove(dir / "devices.json");
  EXPECT_THAT(sealWanted(base, cfg), ElementsAre("state"));
}

// ---- the service loop -------------------------------------------------------------

enum class cfgState { present, absent, unreadable };

// Stand-ins for everything the loop starts, and what they saw.
struct World {
  // Guards the plain fields below, which the loop's thread and the test both touch; the atomics
  // and Done objects are used without it.
  std::mutex mu;
  std::vector<config::Seal> seals{sealed()};  // one per check, the last one repeats
  int sealCalls = 0;
  // The folder names passed to each seal call, in call order.
  std::vector<std::vector<std::string>> sealNames;
  int logSeals = 0;
  std::vector<std::string> logStarts;
  cfgState cfg = cfgState::present;
  bool remoteAssistance = true;

  // Atomic because Supervise increments it without taking mu.
  std::atomic<int> superviseCalls{0};
  std::string applianceHost;
  // The Done handed back by the latest Supervise call; tests check that it is closed once Execute
  // returns.
  std::shared_ptr<Done> supervisorDone;
  // How long the supervisor takes to end after being cancelled.
  SteadyClock::duration supervisorLinger{};

  std::atomic<int> runCalls{0};
  // Closed as soon as Run is entered.
  Done runStarted;
  // The run loop ignores its cancellation until this closes.
  std::shared_ptr<Done> runRelease;
  // Closed when Run returns; the destructor waits on it.
  Done runEnded;
  Error runErr;  // returned at once when set
  std::atomic<bool> runSawCancel{false};

  // Reads sealCalls under mu, because SealBaseDir increments it on the loop's thread.
  int checks() {
    std::lock_guard l(mu);
    return sealCalls;
  }
};

// One Execute run with scripted hooks; construct it, adjust w or h, then call start.
struct Loop {
  std::shared_ptr<World> w = std::make_shared<World>();
  std::shared_ptr<Said> s = std::make_shared<Said>();
  LogCapture log;
  // Control requests go to Execute through this queue; Execute reports its statuses through the
  // one below.
  Requests requests = std::make_shared<Queue<ChangeRequest>>();
  Statuses statuses = std::make_shared<Queue<Status>>();
  Handler h;
  // Execute's result, a flag and an exit code; valid only after start.
  std::future<std::pair<bool, std::uint32_t>> result;

  Loop() {
    h.BaseDir = std::string(kBase);
    h.ConfigFile = "/srv/base/agent.json";
    h.AgentLog = "/srv/base/agent.log";
    h.InstallDir = "/opt/tavo";
    // A 5ms period makes retries come quickly; idle waits 20 periods, that is 100ms.
    h.CheckEvery = 5ms;
    // The lambdas capture these copies of the shared pointers, not this, so they share ownership
    // of World and Said.
    auto w = this->w;
    auto s = this->s;
    h.NewReporter = [s] { return testReporter(s); };
    h.SealBaseDir = [w](const std::vector<std::string>& names) {
      std::lock_guard l(w->mu);
      w->sealNames.push_back(names);
      // Call i gets seals[i], and the last entry repeats: with {held, held, sealed}, calls 0 and 1
      // are held and call 2 onward is sealed.
      const auto i =
          std::min<std::size_t>(static_cast<std::size_t>(w->sealCalls), w->seals.size() - 1);
      ++w->sealCalls;
      return w->seals[i];
    };
    h.LogSeal = [w](const config::Seal&) {
      std::lock_guard l(w->mu);
      ++w->logSeals;
    };
    h.StartLog = [w](const std::string& path) {
      std::lock_guard l(w->mu);
      w->logStarts.push_back(path);
    };
    // A missing file returns an error carrying no_such_file_or_directory, which the tests show
    // leads to remote assistance only. An unreadable file returns a plain error, which the loop
    // retries.
    h.Load = [w]() -> Result<config::Config> {
      std::lock_guard l(w->mu);
      switch (w->cfg) {
        case cfgState::absent:
          return Error::FromCode("open agent.json: no such file or directory",
                                 std::make_error_code(std::errc::no_such_file_or_directory));
        case cfgState::unreadable:
          return Error::New("invalid character 'x' looking for beginning of value");
        default:
          config::Config cfg;
          cfg.ServerURL = "https://srv";
          cfg.RepoURL = "rest:https://repo/";
          return cfg;
      }
    };
    // Joins repo and server with "|", so a test can see which values reached the hook.
    h.ApplianceHost = [](std::string_view repo, std::string_view server) {
      return std::string(repo) + "|" + std::string(server);
    };
    // Records the host and the Done it returns. Without remote assistance it closes the Done at
    // once; otherwise it says one line and closes the Done from a detached thread once ctx is
    // cancelled and supervisorLinger has passed.
    h.Supervise = [w](const Context& ctx, const std::string& installDir, const std::string& base,
                      const std::string& host, std::function<void(const std::string&)> say) {
      ++w->superviseCalls;
      EXPECT_EQ(installDir, "/opt/tavo");
      EXPECT_EQ(base, kBase);
      auto done = std::make_shared<Done>();
      {
        std::lock_guard l(w->mu);
        w->applianceHost = host;
        w->supervisorDone = done;
      }
      if (!w->remoteAssistance) {
        done->Close();
        return done;
      }
      say("client started");
      // Captures ctx, done and a copy of the linger, so the thread never reads World after it
      // starts.
      std::thread([ctx, done, linger = w->supervisorLinger] {
        Done never;
        never.Wait(ctx);
        std::this_thread::sleep_for(linger);
        done->Close();
      }).detach();
      return done;
    };
    // Returns runErr at once when it is set. Otherwise it blocks until ctx is cancelled, records
    // that it saw the cancel, and then waits for runRelease if one exists, which simulates a slow
    // shutdown.
    h.Run = [w](const Context& ctx, const config::Config&) -> Error {
      ++w->runCalls;
      w->runStarted.Close();
      Error err = w->runErr;
      if (!err) {
        Done never;
        never.Wait(ctx);
        w->runSawCancel = true;
        if (w->runRelease) w->runRelease->Wait();
      }
      w->runEnded.Close();
      return err;
    };
  }

  // runRelease is closed first, so a Run held on it can finish. Then an Execute still running is
  // stopped and awaited, and Run's end is awaited last, because Run may outlive Execute when the
  // stop wait times out.
  ~Loop() {
    if (w->runRelease) w->runRelease->Close();
    if (result.valid()) {
      requests->Push({Cmd::Stop, {}});
      result.wait();
    }
    // The run loop's task is detached: let it end before its world goes.
    if (w->runCalls > 0) w->runEnded.Wait();
  }

  void start() {
    // Runs Execute on a new thread with a default Context; requests and statuses are shared with
    // the test.
    result = std::async(std::launch::async, [this] { return h.Execute({}, requests, statuses); });
  }
  // True when Execute has returned within `within`; passing 0s polls without waiting.
  bool returned(SteadyClock::duration within = 20s) {
    return result.wait_for(within) == std::future_status::ready;
  }
  // Sends Stop and blocks for the result. A future can be read only once, so do not call this
  // after result.get().
  std::pair<bool, std::uint32_t> stop() {
    requests->Push({Cmd::Stop, {State::Running, kAcceptStop | kAcceptShutdown, 0, {}}});
    return result.get();
  }
  // Drains the statuses reported so far without blocking.
  std::vector<Status> reported() {
    std::vector<Status> out;
    while (auto st = statuses->TryPop()) out.push_back(*st);
    return out;
  }
  // Lets several check periods pass, to see that no further check comes.
  void idle() { std::this_thread::sleep_for(20 * h.CheckEvery); }
};

const Status kStartPending{State::StartPending, 0, 0, {}};
const Status kRunning{State::Running, kAcceptStop | kAcceptShutdown, 0, {}};
// Stop pending with no wait hint, which is reported when the service ends by itself.
const Status kStopPendingNoHint{State::StopPending, 0, 0, {}};
// Stop pending with a 30000 ms hint, which is reported when a stop request is answered.
const Status kStopPendingHint{State::StopPending, 0, 30000, {}};

TEST(Execute, WhatRunsInEachSituation) {
  struct Case {
    std::string name;
    cfgState cfg;
    bool remoteAssistance;
    bool wantRun;
    bool wantRemoteOnlyLine;
    // Stops by itself with exit code 1 at the first check; otherwise it is
    // stopped by a request and returns 0.
    bool wantEndsAlone;
  };
  const std::vector<Case> cases = {
      {"enrolled, with remote assistance", cfgState::present, true, true, false, false},
      {"enrolled, without remote assistance", cfgState::present, false, true, false, false},
      {"remote assistance only", cfgState::absent, true, false, true, false},
      {"nothing configured", cfgState::absent, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    l.w->cfg = c.cfg;
    l.w->remoteAssistance = c.remoteAssistance;
    l.start();
    // Nothing can run, so Execute ends by itself with exit code 1 and the stop status has no hint.
    if (c.wantEndsAlone) {
      ASSERT_TRUE(l.returned());
      EXPECT_EQ(l.result.get(), (std::pair<bool, std::uint32_t>{false, 1}));
      EXPECT_THAT(l.reported(), ElementsAre(kStartPending, kRunning, kStopPendingNoHint));
    } else {
      // The supervisor is started in every other case, even without a configuration.
      ASSERT_TRUE(Eventually([&] { return l.w->superviseCalls > 0; }));
      if (c.wantRun) {
        ASSERT_TRUE(Eventually([&] { return l.w->runStarted.Closed(); }));
      }
      l.idle();
      // After several periods Execute is still serving and has not returned.
      EXPECT_FALSE(l.returned(0s));
      EXPECT_EQ(l.stop(), (std::pair<bool, std::uint32_t>{false, 0}));
      EXPECT_THAT(l.reported(), ElementsAre(kStartPending, kRunning, kStopPendingHint));
      if (c.wantRun) {
        EXPECT_TRUE(l.w->runSawCancel);
      }
    }
    // Everything that may run runs after one check, so there is no second.
    EXPECT_EQ(l.w->checks(), 1);
    EXPECT_THAT(l.w->logStarts, ElementsAre("/srv/base/agent.log"));
    EXPECT_EQ(l.w->superviseCalls, 1);
    // The host is computed only from a loaded configuration, and stays empty otherwise.
    EXPECT_EQ(l.w->applianceHost,
              c.cfg == cfgState::present ? "rest:https://repo/|https://srv" : "");
    EXPECT_EQ(l.w->runCalls, c.wantRun ? 1 : 0);
    EXPECT_EQ(l.log.CountExact("not enrolled for backup: running for remote assistance only"),
              c.wantRemoteOnlyLine ? 1 : 0);
    EXPECT_EQ(l.log.CountExact("remote assistance: client started"), c.remoteAssistance ? 1 : 0);
    // A folder that seals cleanly is not worth an event.
    EXPECT_THAT(l.s->events.Get(), IsEmpty());
    // The supervisor has ended by the time Execute returns.
    EXPECT_TRUE(l.w->supervisorDone->Closed());
  }
}

// Unsealed: nothing starts, sealing is retried every period, and the problem is reported once as
// an event and once as a status note.
TEST(Execute, NotSealedRunsNothingAndChecksAgain) {
  Loop l;
  l.w->seals = {unsealed("opening \"/srv\": permission denied")};
  l.start();
  ASSERT_TRUE(Eventually([&] { return l.w->checks() >= 3; }));
  EXPECT_EQ(l.stop(), (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_THAT(l.w->logStarts, IsEmpty());
  EXPECT_EQ(l.w->superviseCalls, 0);
  EXPECT_EQ(l.w->runCalls, 0);
  EXPECT_EQ(l.w->logSeals, 0);  // the log is the event log's business while unsealed
  EXPECT_THAT(l.s->events.Get(), ElementsAre(Event{Kind::Error, 1, summary(l.w->seals[0], kBase)}));
  // The service manager's status says why, once while it lasts.
  Status why = kRunning;
  // statusLine joins the summary's lines with "; ", as the exact note in the next test shows.
  why.note = statusLine(summary(l.w->seals[0], kBase));
  EXPECT_THAT(l.reported(), ElementsAre(kStartPending, kRunning, why, kStopPendingHint));
}

// Backups and the agent's log are held up for two checks and allowed at the third: the supervisor
// starts at the first check, the log and Run only at the third. LogSeal is called on each sealed
// check.
TEST(Execute, HeldUpPartsStartOnceAllowed) {
  Loop l;
  const config::Seal held = heldUp(config::UseBackups | config::UseAgentLog, {"state is odd"});
  l.w->seals = {held, held, sealed()};
  l.start();
  ASSERT_TRUE(Eventually([&] { return l.w->runStarted.Closed(); }));
  l.idle();
  EXPECT_EQ(l.w->checks(), 3);
  // The supervisor was not held up and started at the first check.
  EXPECT_EQ(l.w->superviseCalls, 1);
  EXPECT_THAT(l.w->logStarts, ElementsAre("/srv/base/agent.log"));
  EXPECT_EQ(l.w->logSeals, 3);
  EXPECT_EQ(l.stop().second, 0u);
  EXPECT_THAT(l.s->events.Get(),
              ElementsAre(Event{Kind::Error, 1, summary(held, kBase)},
                          Event{Kind::Information, 3, "/srv/base is sealed: everything runs."}));
  // The service manager's status said what waited, then that nothing does.
  Status why = kRunning;
  why.note = statusLine(summary(held, kBase));
  EXPECT_EQ(why.note,
            "In /srv/base something is held up — backups, the agent's log wait, everything else "
            "runs. Tried again every 30s.; state is odd");
  // The note clears back to plain Running once nothing waits.
  EXPECT_THAT(l.reported(), ElementsAre(kStartPending, kRunning, why, kRunning, kStopPendingHint));
}

// Each failed read is logged with the retry period, and the loop picks up the configuration once
// it becomes readable.
TEST(Execute, UnreadableConfigurationIsTriedAgain) {
  Loop l;
  l.w->cfg = cfgState::unreadable;
  l.start();
  ASSERT_TRUE(Eventually([&] { return l.w->checks() >= 3; }));
  {
    std::lock_guard g(l.w->mu);
    l.w->cfg = cfgState::present;
  }
  ASSERT_TRUE(Eventually([&] { return l.w->runStarted.Closed(); }));
  EXPECT_GE(l.log.CountExact("cannot read /srv/base/agent.json: invalid character 'x' looking for "
                         "beginning of value (tried again in 5ms)"),
            2);
  EXPECT_EQ(l.stop().second, 0u);
  // The wanted folders follow what exists on disk (nothing here).
  EXPECT_THAT(l.w->sealNames[0], IsEmpty());
}

// Run returning an error ends Execute with code 1 and a hintless stop status, logs the error and
// stops the supervisor.
TEST(Execute, RunLoopEndingByItselfStopsTheService) {
  Loop l;
  l.w->runErr = Error::New("restic not found");
  l.start();
  ASSERT_TRUE(l.returned());
  EXPECT_EQ(l.result.get(), (std::pair<bool, std::uint32_t>{false, 1}));
  EXPECT_THAT(l.reported(), ElementsAre(kStartPending, kRunning, kStopPendingNoHint));
  EXPECT_EQ(l.log.CountExact("the agent stopped: restic not found"), 1);
  // The supervisor was stopped and waited for.
  EXPECT_TRUE(l.w->supervisorDone->Closed());
}

// Unaccepted and unknown commands produce no status. Interrogate reports back the status it
// carries unchanged, and Shutdown stops the service like Stop.
TEST(Execute, InterrogateIsAnsweredAndOtherControlsIgnored) {
  Loop l;
  l.start();
  ASSERT_TRUE(Eventually([&] { return l.w->runStarted.Closed(); }));
  const Status current{State::Running, kAcceptStop, 7, {}};
  l.requests->Push({static_cast<Cmd>(2), current});  // pause: not accepted
  l.requests->Push({static_cast<Cmd>(99), current});
  l.requests->Push({Cmd::Interrogate, current});
  std::vector<Status> got;
  ASSERT_TRUE(Eventually([&] {
    while (auto st = l.statuses->TryPop()) got.push_back(*st);
    return got.size() >= 3;
  }));
  EXPECT_FALSE(l.returned(0s));
  l.requests->Push({Cmd::Shutdown, current});
  EXPECT_EQ(l.result.get().second, 0u);
  while (auto st = l.statuses->TryPop()) got.push_back(*st);
  EXPECT_THAT(got, ElementsAre(kStartPending, kRunning, current, kStopPendingHint));
}

// During a stop, Execute waits up to StopWait for Run and still answers Interrogate. The first
// status's hint is StopWait in ms: 1h gives 3600000, 200ms gives 200.
TEST(Execute, StopWaitsForBusyRunLoopAnsweringInterrogations) {
  struct Case {
    std::string name;
    bool released;  // the run loop ends while the stop waits for it
  };
  for (const Case& c : {Case{"run loop ends in time", true}, Case{"run loop too slow", false}}) {
    SCOPED_TRACE(c.name);
    Loop l;
    l.h.StopWait = c.released ? 1h : 200ms;
    l.w->runRelease = std::make_shared<Done>();
    l.w->supervisorLinger = 50ms;
    l.start();
    ASSERT_TRUE(Eventually([&] { return l.w->runStarted.Closed(); }));
    EXPECT_THAT(l.reported(), ElementsAre(kStartPending, kRunning));

    l.requests->Push({Cmd::Stop, kRunning});
    ASSERT_TRUE(Eventually([&] { return l.w->runSawCancel.load(); }));
    const Status asked{State::StopPending, 0, 123, {}};
    l.requests->Push({Cmd::Interrogate, asked});
    std::vector<Status> got;
    ASSERT_TRUE(Eventually([&] {
      while (auto st = l.statuses->TryPop()) got.push_back(*st);
      return got.size() >= 2;
    }));
    const Status pending{
        State::StopPending, 0, c.released ? std::uint32_t{3600000} : std::uint32_t{200}, {}};
    EXPECT_THAT(got, ElementsAre(pending, asked));
    if (c.released) {
      EXPECT_FALSE(l.returned(0s));
      // Run is released only after confirming that Execute is still waiting for it.
      l.w->runRelease->Close();
    }
    ASSERT_TRUE(l.returned());
    EXPECT_EQ(l.result.get().second, 0u);
    // Only the timed-out stop logs that the agent did not stop in time.
    EXPECT_EQ(l.log.CountExact("the agent did not stop within 200ms"), c.released ? 0 : 1);
    // The supervisor is waited for without limit on the way out.
    EXPECT_TRUE(l.w->supervisorDone->Closed());
  }
}

// ---- registration -----------------------------------------------------------------

// A service manager that stays "running" whatever is asked.
class StubbornManager final : public Manager {
 public:
  int queries = 0;
  Result<bool> Exists(std::string_view) override { return true; }
  Error Stop(std::string_view) override { return {}; }
  Result<State> Query(std::string_view) override {
    ++queries;
    return State::StopPending;
  }
  Error Delete(std::string_view) override { return {}; }
  Error CanCreate(std::string_view) override { return {}; }
  Error Create(std::string_view) override { return {}; }
  Error SetRecovery() override { return {}; }
  Error AddEventSource() override { return {}; }
  Error RemoveEventSource() override { return {}; }
  Error Start(std::string_view) override { return {}; }
};

// The sleep function is injected, so the 40 waits are recorded rather than slept; the first is
// 300ms.
TEST(WaitStopped, GivesUpAfterFortyQueries) {
  StubbornManager m;
  std::vector<SteadyClock::duration> slept;
  waitStopped(m, "tavo-agent", [&](SteadyClock::duration d) { slept.push_back(d); });
  EXPECT_EQ(m.queries, 40);
  ASSERT_EQ(slept.size(), 40u);
  EXPECT_EQ(slept.front(), 300ms);
}

}  // namespace
}  // namespace tavo::service
