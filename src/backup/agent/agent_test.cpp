// The ledger, the job records, the schedule loop's decisions and Run's
// start and stop.
#include "backup/agent/agent.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/agent.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "common/os.h"
#include "common/sync.h"

namespace tavo::agent {
namespace {

using namespace testsupport;

// ---- Ledger -------------------------------------------------------------------

TEST_F(AgentTest, LoadLedger) {
  // Each case starts from a removed file and a cleared log, then loads the ledger and checks its
  // dates, the path it keeps and the log. A missing file or a literal null gives an empty ledger
  // with nothing logged. Unparsable JSON, or a value of the wrong type such as a number for "day",
  // gives an empty ledger and exactly one line naming the path.
  const std::string p = path("ledger.json");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::map<std::string, std::string> want;
    std::string wantLog;  // a part of the one line logged; empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, ""},
      {"null", "null", {}, ""},
      {"garbage", "{not json", {}, "ledger " + p + " unreadable, starting afresh: json: "},
      {"wrong type", R"({"day": 5})", {}, "ledger " + p + " unreadable, starting afresh: json: "},
      {"valid",
       R"({"day":"2025-12-03","month":"2025-12-02"})",
       {{"day", "2025-12-03"}, {"month", "2025-12-02"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.content) writeFile(p, *c.content);
    log_->Clear();
    // The ledger keeps the path it was loaded from even when the read fails, so a later close
    // still saves to that path.
    const Ledger l = loadLedger(p);
    EXPECT_EQ(l.dates, c.want);
    EXPECT_EQ(l.path, p);
    const auto lines = log_->Lines();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty()) << log_->Joined();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log_->Joined();
      // Only the prefix is compared, because the parser's own message follows "json: ".
      EXPECT_TRUE(HasPrefix(lines[0], c.wantLog)) << lines[0];
    }
  }

  // Any other read failure is logged as it is.
  fs::remove(p);
  // A folder at the ledger's path fails the read itself rather than the parse, so the line has the
  // "ledger: read" form and not the "unreadable, starting afresh" one.
  fs::create_directories(p);
  log_->Clear();
  EXPECT_TRUE(loadLedger(p).dates.empty());
  EXPECT_EQ(log_->Lines(), std::vector<std::string>{"ledger: read " + p + ": is a directory"});
}

// close rewrites the whole ledger as compact JSON with no spaces, and the keys come out in map
// order, so "day" precedes "month".
TEST_F(AgentTest, LedgerCloseRewritesCompactly) {
  const std::string p = path("ledger.json");
  writeFile(p, "null");
  Ledger l = loadLedger(p);
  l.close("day", "2025-12-03");
  EXPECT_EQ(readFile(p), R"({"day":"2025-12-03"})");
  l.close("month", "2025-12-02");
  EXPECT_EQ(readFile(p), R"({"day":"2025-12-03","month":"2025-12-02"})");

  // An earlier or equal date changes nothing, not even the file.
  writeFile(p, "untouched");
  // The file was overwritten with "untouched", so any rewrite would show: a date before the
  // recorded one and the same date both leave the file and the memory alone.
  l.close("day", "2025-12-02");
  l.close("day", "2025-12-03");
  EXPECT_EQ(readFile(p), "untouched");
  EXPECT_EQ(l.dates.at("day"), "2025-12-03");
  // closed(kind, date) is true for any date on or before the recorded one, and false for a later
  // date or for a kind with no entry.
  EXPECT_TRUE(l.closed("day", "2025-11-30"));
  EXPECT_TRUE(l.closed("day", "2025-12-03"));
  EXPECT_FALSE(l.closed("day", "2025-12-04"));
  EXPECT_FALSE(l.closed("week", "2025-12-01"));

  // A failed save is logged and the memory keeps the new date.
  l.path = path("missing/ledger.json");
  log_->Clear();
  // The save fails because the folder in the path does not exist, yet the new date stays in
  // memory, so later closes compare against 2025-12-04.
  l.close("day", "2025-12-04");
  EXPECT_EQ(l.dates.at("day"), "2025-12-04");
  EXPECT_EQ(log_->Count("ledger: cannot save " + l.path + ": "), 1) << log_->Joined();
}

// With both DsEnabled and DsCycle on and a ledger holding "day" but no "ds", the first pass drops
// the "day" date in memory and in the file. With only one switch on, or with "ds" already
// recorded, the ledger stays as it was.
TEST_F(AgentTest, ForgetDailyOfDs) {
  struct Case {
    std::string name;
    bool dsEnabled, dsCycle;
    std::map<std::string, std::string> before, after;
  };
  const std::map<std::string, std::string> dayOnly = {{"day", "2025-12-01"}};
  const std::map<std::string, std::string> both = {{"day", "2025-12-01"}, {"ds", "2025-12-01"}};
  const std::vector<Case> cases = {
      {"ds turned on", true, true, dayOnly, {}},
      {"one switch only", true, false, dayOnly, dayOnly},
      {"the other switch only", false, true, dayOnly, dayOnly},
      {"ds already recorded", true, true, both, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("ledger.json"), encodeLedger({"", c.before}));
    schedule::Settings s = daily();
    s.BackupTime = "never";  // nothing is due: only the repair acts
    s.DsEnabled = c.dsEnabled;
    s.DsCycle = c.dsCycle;
    serve(s);
    auto a = newAgent();
    a->scheduleOnce(Context::Background());
    EXPECT_EQ(AgentPeer(*a).ledger().dates, c.after);
    EXPECT_EQ(loadLedger(path("ledger.json")).dates, c.after);
    // ledgerChecked marks that this agent has already made its one repair pass.
    EXPECT_TRUE(AgentPeer(*a).ledgerChecked());

    // Only the first pass of a run repairs.
    AgentPeer(*a).ledger().dates = dayOnly;
    a->scheduleOnce(Context::Background());
    EXPECT_EQ(AgentPeer(*a).ledger().dates, dayOnly);
  }
}

// ---- Job records ----------------------------------------------------------------

TEST_F(AgentTest, JobRecords) {
  // A missing file and an unparsable one both load as empty records, with no error.
  const std::string p = path("jobs.json");
  EXPECT_EQ(LoadJobs(p), JobRecords{});
  writeFile(p, "{garbage");
  EXPECT_EQ(LoadJobs(p), JobRecords{});

  // The extra 250 ms shows in the stored times as a fraction with trailing zeros dropped: 22:00:00
  // plus 250 ms gives "22:00:00.25Z", and 90 s later gives "22:01:30.25Z".
  const Time t0 = dec(3, 22, 0) + 250ms;
  recordJob(p, "day", "job-1", "ok", "snap-1", "", t0, t0 + 90s);
  // The file is JSON indented by two spaces, with a final newline. "last" is the newest job and
  // "lastOk" the newest good one; here both are job-1, and the empty message key is left out.
  EXPECT_EQ(readFile(p), R"({
  "last": {
    "kind": "day",
    "jobId": "job-1",
    "status": "ok",
    "snapshot": "snap-1",
    "startedAt": "2025-12-03T22:00:00.25Z",
    "endedAt": "2025-12-03T22:01:30.25Z"
  },
  "lastOk": {
    "kind": "day",
    "jobId": "job-1",
    "status": "ok",
    "snapshot": "snap-1",
    "startedAt": "2025-12-03T22:00:00.25Z",
    "endedAt": "2025-12-03T22:01:30.25Z"
  }
}
)");
  const JobRecord first{"day", "job-1", "ok", "snap-1", "", t0, t0 + 90s};

  // A partial job is a good one; an error leaves the last good one in place.
  recordJob(p, "week", "job-2", "partial", "snap-2", "some unreadable", t0, t0 + 1s);
  const JobRecord partial{"week", "job-2", "partial", "snap-2", "some unreadable", t0, t0 + 1s};
  // A partial job counts as good, so job-2 becomes both Last and LastOk.
  EXPECT_EQ(LoadJobs(p), (JobRecords{partial, partial}));
  recordJob(p, "day", "job-3", "error", "", "restic backup failed", t0, t0 + 2s);
  const JobRecord failure{"day", "job-3", "error", "", "restic backup failed", t0, t0 + 2s};
  // The error replaces Last only; LastOk stays on the partial job-2.
  EXPECT_EQ(LoadJobs(p), (JobRecords{failure, partial}));
  EXPECT_EQ(readFile(p).find("\"snapshot\": \"\""), std::string::npos) << "empty keys are left out";
  (void)first;

  // An error with no readable file before it has no last good job.
  fs::remove(p);
  // With the file removed there is no earlier good job to keep, so only Last is set and no
  // "lastOk" key is written.
  recordJob(p, "day", "job-4", "error", "", "boom", t0, t0);
  const JobRecords onlyError = LoadJobs(p);
  ASSERT_TRUE(onlyError.Last);
  EXPECT_FALSE(onlyError.LastOk);
  EXPECT_EQ(readFile(p).find("lastOk"), std::string::npos);

  // No path, no file; a failed write is logged.
  recordJob("", "day", "job-5", "ok", "", "", t0, t0);
  log_->Clear();
  // The folder in this path does not exist, so the write fails and exactly one "cannot save" line
  // is expected.
  recordJob(path("missing/jobs.json"), "day", "job-5", "ok", "", "", t0, t0);
  EXPECT_EQ(log_->Count("job record: cannot save " + path("missing/jobs.json") + ": "), 1)
      << log_->Joined();
}

// cutMessage keeps at most 1024 bytes and never splits a UTF-8 character, so the result is always
// a prefix of the input.
TEST(CutMessage, KeepsWholeCharactersWithin1024Bytes) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t wantSize;
  };
  const std::string e = "\xc3\xa9";  // é, two bytes
  // Worked cut: 1023 'a' followed by é puts é's bytes at positions 1024 and 1025, and a cut at
  // 1024 would split it, so 1023 bytes remain. With 1022 'a', é ends exactly at byte 1024, so all
  // 1024 bytes stay.
  const std::vector<Case> cases = {
      {"short", "abc", 3},
      {"exactly 1024", std::string(1024, 'a'), 1024},
      {"longer", std::string(1500, 'a'), 1024},
      {"a character split by the cut", std::string(1023, 'a') + e + "zz", 1023},
      {"a character ending at the cut", std::string(1022, 'a') + e + "zz", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = cutMessage(c.in);
    EXPECT_EQ(got.size(), c.wantSize);
    EXPECT_EQ(got, c.in.substr(0, c.wantSize));
  }
}

// ---- The schedule pass ------------------------------------------------------------

TEST_F(AgentTest, ClosedCycleIsNeverStartedAgain) {
  // The first pass starts the day cycle of 2025-12-03 and writes it into the ledger file, closing
  // that cycle.
  serve(daily());
  auto a = newAgent();
  a->scheduleOnce(Context::Background());
  EXPECT_EQ(starts(), std::vector<std::string>{"day  2025-12-03"});
  EXPECT_EQ(readFile(path("ledger.json")), R"({"day":"2025-12-03"})");

  clock_.Advance(1min);
  // A minute later the same cycle is still due by the clock, but the ledger says it is closed, so
  // nothing starts.
  a->scheduleOnce(Context::Background());
  EXPECT_EQ(starts().size(), 1u);

  // Nor after a restart, which reads the ledger again.
  auto again = newAgent();
  // A fresh agent reads the closed date from the ledger file and likewise starts nothing.
  again->scheduleOnce(Context::Background());
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(AgentTest, MissedCyclesAndTheExecutionWindow) {
  // The machine was off at 22:00 on December 2 and 3; it is the 4th, 10:00.
  struct Case {
    std::string name;
    std::int64_t window;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no window: left", 0, {}},
      {"a window: the server decides, older first", 2, {"day  2025-12-02", "day  2025-12-03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("ledger.json"));
    server_.Clear();
    // Each case removes the ledger, clears the recorded server calls and resets the clock, so no
    // case sees another's state.
    clock_.Set(dec(4, 10, 0));
    serve(daily(c.window));
    // The server no longer wants the older one; the newer one runs.
    server_.start = [](const std::string&, const std::string&, const std::string& date) {
      if (date == "2025-12-02") {
        return Result<server::StartResult>(waitingJob("too late", true));
      }
      return Result<server::StartResult>(startedJob("job-9", "/r"));
    };
    auto a = newAgent();
    a->scheduleOnce(Context::Background());
    EXPECT_EQ(starts(), c.want);
    if (!c.want.empty()) {
      // The ledger keeps one date per kind, the newest closed one, so only 2025-12-03 remains.
      EXPECT_EQ(AgentPeer(*a).ledger().dates, (std::map<std::string, std::string>{{"day", "2025-12-03"}}));
      EXPECT_EQ(log_->Count("job day: the cycle of 2025-12-02 is closed (too late)"), 1);
    }
  }
}

TEST_F(AgentTest, RetryHoldFromTheServer) {
  // 22:10 in Rome is 21:10 UTC; the hold is logged in UTC.
  clock_.Set(dec(3, 21, 10));
  serve(daily(), "Europe/Rome");
  mode("fail");
  // The failed job's end answer is not final and asks for a retry after 20 minutes. 21:10 plus 20
  // minutes gives the logged 21:30 UTC, and a cycle that failed is not closed in the ledger.
  server_.end = [](const std::string&, const std::string& status) {
    if (status == "ok") return Result<server::EndResult>(server::EndResult{.Known = true});
    return Result<server::EndResult>(
        server::EndResult{.Final = false, .RetryAfterMinutes = 20, .Known = true});
  };
  auto a = newAgent();
  a->scheduleOnce(Context::Background());
  EXPECT_EQ(starts(), std::vector<std::string>{"day  2025-12-03"});
  EXPECT_EQ(log_->Count("job day failed: the server tries it again, not before 21:30 UTC"), 1)
      << log_->Joined();
  EXPECT_TRUE(AgentPeer(*a).ledger().dates.empty());

  // Passes at 21:11 and 21:29 fall inside the hold, so neither starts the job.
  for (auto step : {1min, 18min}) {
    clock_.Advance(step);
    a->scheduleOnce(Context::Background());
    EXPECT_EQ(starts().size(), 1u) << "held back";
  }
  clock_.Advance(1min);  // 20 minutes after the failure
  mode("ok");
  a->scheduleOnce(Context::Background());
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(AgentPeer(*a).ledger().dates.at("day"), "2025-12-03");
  // After the successful rerun at 21:30 the cycle is closed, and the expired hold is removed from
  // backoff.
  EXPECT_TRUE(AgentPeer(*a).backoff().empty()) << "the passed hold is forgotten";
}

TEST_F(AgentTest, FailureWithoutHoldIsRetriedAtTheNextPass) {
  serve(daily());
  // The password fetch fails after the job has started, and the server gives no hold for it, so
  // the pass a minute later starts the same cycle again. No "server tries it again" line is
  // logged.
  server_.password = [] { return Result<std::string>(Error::New("password: 502 Bad Gateway")); };
  auto a = newAgent();
  a->scheduleOnce(Context::Background());
  clock_.Advance(1min);
  a->scheduleOnce(Context::Background());
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(log_->Count("failed: the server tries it again"), 0);
}

TEST_F(AgentTest, ScheduleFetch) {
  auto a = newAgent();
  {
    // The agent's fields are seeded while holding its mu(), so the later passes start from known
    // values.
    MutexLock l(AgentPeer(*a).mu());
    AgentPeer(*a).backupPaths() = {"/old"};
    AgentPeer(*a).maxDuration() = 1h;
  }

  // A failed fetch is logged and changes nothing.
  server_.schedule = [] {
    return Result<server::ScheduleAnswer>(Error::New("schedule: 503 Service Unavailable"));
  };
  a->scheduleOnce(Context::Background());
  // The logged line names the write-server's URL ahead of the fetch error's own text.
  EXPECT_EQ(log_->Lines(),
            std::vector<std::string>{"schedule fetch failed (cannot reach write-server "
                                     "https://ws.test): schedule: 503 Service Unavailable"});
  // ... and is not logged once the agent stops.
  auto [stopped, stop] = WithCancel(Context::Background());
  stop();
  log_->Clear();
  a->scheduleOnce(stopped);
  EXPECT_TRUE(log_->Lines().empty());

  // An answer without a schedule changes nothing either.
  server_.schedule = [] {
    server::ScheduleAnswer ans;
    ans.Sources.Paths = {"/new"};
    return Result<server::ScheduleAnswer>(ans);
  };
  a->scheduleOnce(Context::Background());
  // An answer with paths but no schedule settings leaves the old paths in place.
  EXPECT_EQ(AgentPeer(*a).backupPaths(), std::vector<std::string>{"/old"});

  schedule::Settings s = daily();
  s.BackupTime = "never";
  s.MaxDurationHours = 6;
  // A full answer replaces the paths, the excludes and the maximum duration, with 6 hours becoming
  // 6h. BackupTime "never" keeps any job from running.
  serve(s, "UTC", {"/a", "/b"}, {"/a/tmp"});
  a->scheduleOnce(Context::Background());
  EXPECT_EQ(AgentPeer(*a).backupPaths(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(AgentPeer(*a).backupExcludes(), std::vector<std::string>{"/a/tmp"});
  EXPECT_EQ(AgentPeer(*a).maxDuration(), 6h);
}

// A continuous backup is due at once, then 15 minutes after the last success, while a failure
// leaves it due at the next pass. Traced: started at 0, skipped at 10, failed at 15, started at
// 16, skipped at 30 (14 minutes after the success at 16), and started at 31.
TEST_F(AgentTest, ContinuousEveryFifteenMinutes) {
  schedule::Settings s;
  s.BackupTime = "22:00";
  s.ContinuousEnabled = true;
  serve(s);
  auto a = newAgent();
  struct Step {
    Duration advance;
    std::string mode;
    std::size_t wantStarts;
  };
  const std::vector<Step> steps = {
      {0min, "ok", 1},    // due at once after start
      {10min, "ok", 1},   // too soon
      {5min, "fail", 2},  // 15 minutes on: due, and fails
      {1min, "ok", 3},    // a failure keeps it due
      {14min, "ok", 3},   //
      {1min, "ok", 4},    // 15 minutes after the last success
  };
  for (const auto& st : steps) {
    clock_.Advance(st.advance);
    mode(st.mode);
    a->scheduleOnce(Context::Background());
    EXPECT_EQ(starts().size(), st.wantStarts) << FormatDuration(st.advance);
  }
  EXPECT_EQ(starts().back(), "continuous  ");
  // The last start has the continuous kind and an empty date, and it writes no ledger entry.
  EXPECT_TRUE(AgentPeer(*a).ledger().dates.empty()) << "continuous backups have no ledger entry";
}

TEST_F(AgentTest, StoppingAgentStartsNoFurtherCycle) {
  // At 10:00 on the 4th, with a window of 2, both missed cycles would be asked for, oldest first.
  // The start of the older one cancels the context and fails, and the pass then asks for nothing
  // more.
  serve(daily(2));
  clock_.Set(dec(4, 10, 0));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The stop comes while the older cycle is being started.
  server_.start = [&, &cancel = cancel](const std::string&, const std::string&, const std::string&) {
    cancel();
    return Result<server::StartResult>(Error::New("context canceled"));
  };
  auto a = newAgent();
  a->scheduleOnce(ctx);
  EXPECT_EQ(starts(), std::vector<std::string>{"day  2025-12-02"});
}

// The stop that arrives while the schedule is fetched holds back the
// continuous backup as it holds back the cycles.
TEST_F(AgentTest, StoppingAgentStartsNoContinuousBackup) {
  schedule::Settings s = daily(2);
  s.ContinuousEnabled = true;
  serve(s);
  const auto answer = server_.schedule;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The fetch cancels the context but still returns a valid answer. The pass must then start
  // neither a cycle nor the continuous backup, and run restic not at all.
  server_.schedule = [&, cancel = cancel] {
    cancel();
    return answer();
  };
  clock_.Set(dec(4, 10, 0));
  auto a = newAgent();
  a->scheduleOnce(ctx);
  EXPECT_EQ(starts(), std::vector<std::string>{});
  EXPECT_TRUE(resticRuns().empty());
}

// ---- Run --------------------------------------------------------------------------

class RunTest : public AgentTest {
 protected:
  // Options are wired to the test clock, the timing and the fake server. ensureRestic records the
  // configured path and returns restic_, ensureStateDir always succeeds, and startLog records the
  // log path it was given.
  Options options() {
    Options o;
    o.now = clock_.AsClock();
    o.timing = timing_;
    o.api = &server_;
    o.ensureRestic = [this](const Context&, std::string_view configured) {
      ensured_ = std::string(configured);
      return Result<std::string>(restic_);
    };
    o.ensureStateDir = [] { return Error(); };
    o.startLog = [this](const std::string& p) { logStarted_ = p; };
    o.stateFolder = path("state");
    o.agentLog = path("agent.log");
    fs::create_directories(path("state"));
    return o;
  }

  // The sentinel tells "never called" apart from a call with an empty configured path.
  std::string ensured_ = "<not called>";
  std::string logStarted_;
};

// A restic failure comes back unchanged, while a sealing failure is prefixed with "cannot secure"
// and the state folder. Both keep the original error in the chain (Is), and neither starts the
// file log or logs the start line.
TEST_F(RunTest, StartupFailures) {
  const Error resticErr = Error::New("no compatible restic and download failed: offline");
  const Error sealErr = Error::New("\"/base\" is not sealed for the backups: held up");
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
    Error wrapped;
  };
  const std::vector<Case> cases = {
      {"restic",
       [&](Options& o) {
         o.ensureRestic = [&](const Context&, std::string_view) {
           return Result<std::string>(resticErr);
         };
       },
       resticErr.Text(), resticErr},
      {"sealing", [&](Options& o) { o.ensureStateDir = [&] { return sealErr; }; },
       "cannot secure " + path("state") + ": " + sealErr.Text(), sealErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    c.change(o);
    Error err = agent::Run(Context::Background(), cfg_, std::move(o));
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(Is(err, c.wrapped));
    EXPECT_EQ(logStarted_, "") << "nothing is logged to the file before the seal";
    EXPECT_EQ(log_->Count("tavo-agent started"), 0);
  }
}

// restic may be run from the state folder: the folder is sealed first, and
// a seal that fails runs nothing.
TEST_F(RunTest, SealsBeforeLookingForRestic) {
  // Only "seal" is recorded, so a failed seal stops Run before restic is looked for.
  std::vector<std::string> order;
  Options o = options();
  o.ensureStateDir = [&] {
    order.push_back("seal");
    return Error::New("held up");
  };
  o.ensureRestic = [&](const Context&, std::string_view) {
    order.push_back("restic");
    return Result<std::string>(restic_);
  };
  const Error err = agent::Run(Context::Background(), cfg_, std::move(o));
  EXPECT_EQ(err.Text(), "cannot secure " + path("state") + ": held up");
  EXPECT_EQ(order, std::vector<std::string>{"seal"});
}

TEST_F(RunTest, StartsRunsTheLoopsAndStops) {
  struct Case {
    std::string name;
    std::optional<bool> autoUpdate;
    bool wantUpdate;
  };
  for (const Case& c :
       std::vector<Case>{{"updates allowed", std::nullopt, true}, {"updates off", false, false}}) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    server_.Clear();
    // A garbage ledger in the state folder makes Run's first logged line the "unreadable" one.
    writeFile(path("state/ledger.json"), "{garbage");
    cfg_.ResticPath = "/opt/restic";
    cfg_.AutoUpdate = c.autoUpdate;
    serve(daily());

    std::atomic<bool> renewRan{false}, updateRan{false};
    Options o = options();
    // The injected loops mark that they ran, then block until the context passed to them is
    // cancelled.
    o.renewLoop = [&](Agent&, const Context& ctx) {
      renewRan = true;
      Done().Wait(ctx);
    };
    o.updateLoop = [&](Agent&, const Context& ctx) {
      updateRan = true;
      Done().Wait(ctx);
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    Done finished;
    Error result;
    // Run goes on its own thread and closes finished when it returns, so the wait below has a 20 s
    // limit instead of a join that could hang.
    std::thread runner([&, o = std::move(o), ctx = ctx]() mutable {
      result = agent::Run(ctx, cfg_, std::move(o));
      finished.Close();
    });
    // Both loops poll: commands every 20 ms, the schedule every 50 ms, and
    // the schedule loop ran today's cycle.
    EXPECT_TRUE(server_.WaitFor([](const std::vector<Call>& calls) {
      return countOf(calls, "Commands") >= 3 && countOf(calls, "EndJob") >= 1;
    }));
    cancel();
    ASSERT_TRUE(finished.WaitFor(20s)) << "Run did not return";
    runner.join();
    EXPECT_FALSE(result) << result.Text();

    // Run passes cfg_.ResticPath to ensureRestic and reports the path that call returned in its
    // start line.
    EXPECT_EQ(ensured_, "/opt/restic");
    EXPECT_EQ(logStarted_, path("agent.log"));
    EXPECT_TRUE(renewRan);
    // The update loop runs when AutoUpdate is unset and not when it is false.
    EXPECT_EQ(updateRan.load(), c.wantUpdate);
    const auto lines = log_->Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(HasPrefix(lines[0], "ledger " + path("state/ledger.json") + " unreadable"))
        << log_->Joined();
    EXPECT_EQ(lines[1],
              "tavo-agent started (client client-1, write-server https://ws.test, restic " +
                  restic_ + ")");
    EXPECT_EQ(lines.back(), "tavo-agent stopped");
    EXPECT_EQ(readFile(path("state/ledger.json")), R"({"day":"2025-12-03"})");
    // The ledger left unreadable before Run now holds today's cycle, and the job record's Last
    // carries the job id that was sent in EndJob's first argument.
    EXPECT_EQ(LoadJobs(path("state/jobs.json")).Last->JobID, server_.Of("EndJob")[0].args[0]);
  }
}

}  // namespace
}  // namespace tavo::agent

namespace tavo::agent {
namespace {

// Run's own update loop: the updater of the configuration, at the timing's
// pace, unless agent.json turns automatic updates off. The release host
// publishes nothing newer, so nothing is ever installed.
TEST_F(RunTest, TheUpdaterChecksUnlessAutoUpdateIsOff) {
  auto appliance = Appliance::Start();
  ASSERT_TRUE(appliance) << appliance.error().Text();
  ASSERT_FALSE(WriteFile((*appliance)->ReleaseDir() + "/manifest.json", "[]"));
  // The updater's client trusts the system's roots: here, the appliance's CA.
  const std::string saved = os::Getenv("SSL_CERT_FILE");
  os::Setenv("SSL_CERT_FILE", (*appliance)->CAPath());
  struct Case {
    std::string name;
    std::optional<bool> autoUpdate;
    bool wantChecks;
  };
  for (const Case& c : std::vector<Case>{{"updates allowed", std::nullopt, true},
                                         {"autoUpdate false", false, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE((*appliance)->ClearRequests());
    log_->Clear();
    server_.Clear();
    cfg_.AutoUpdate = c.autoUpdate;
    cfg_.UpdateManifestURL = (*appliance)->ReleaseURL() + "manifest.json";
    Options o = options();
    // The first check comes at once and then every 100 ms with no random spread, so three manifest
    // requests arrive quickly.
    o.timing.UpdateFirstWait = 0s;
    o.timing.UpdatePeriod = 100ms;
    o.timing.UpdateSpread = 0s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread runner([&, o = std::move(o), ctx = ctx]() mutable {
      EXPECT_FALSE(agent::Run(ctx, cfg_, std::move(o)));
    });
    // Counts the manifest requests seen by the "release" listener; a failed Requests() counts as
    // zero.
    const auto manifestGets = [&] {
      auto r = (*appliance)->Requests();
      int n = 0;
      for (const auto& req : r ? *r : std::vector<RecordedRequest>{}) {
        n += req.listener == "release" && req.path == "/releases/manifest.json";
      }
      return n;
    };
    if (c.wantChecks) {
      EXPECT_TRUE(Eventually([&] { return manifestGets() >= 3; }));
    } else {
      // A second of command polls: time for ten checks, had the loop run.
      EXPECT_TRUE(server_.WaitFor(
          [](const std::vector<Call>& calls) { return countOf(calls, "Commands") >= 50; }));
      EXPECT_EQ(manifestGets(), 0);
    }
    cancel();
    runner.join();
    // An empty manifest gives no "update:" line, and no update folder is made in the state folder.
    EXPECT_EQ(log_->Count("update:"), 0) << "nothing newer is nothing to say\n" << log_->Joined();
    EXPECT_FALSE(fs::exists(path("state/update"))) << "nothing was downloaded";
  }
  // Getenv cannot tell unset from empty, so an empty saved value unsets the variable.
  if (saved.empty()) {
    os::Unsetenv("SSL_CERT_FILE");
  } else {
    os::Setenv("SSL_CERT_FILE", saved);
  }
}

}  // namespace
}  // namespace tavo::agent
