// Backup jobs: refusals, outcomes, the time limit, abort, the agent's stop
// and the keepalives.
#include <gtest/gtest.h>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "support/agent.h"
#include "common/os.h"
#include "common/process.h"
#include "common/sync.h"

namespace tavo::agent {
namespace {

using namespace testsupport;

// Fixture for the backup job tests; agentWithPaths gives each test an agent with source paths and
// an exclude already set, so runBackup gets past its source path check and reaches the server and
// restic.
class JobTest : public AgentTest {
 protected:
  // The order matters: Outcomes expects restic to get the exclude first, then "--", then /src/a
  // and /src/b in this order.
  std::unique_ptr<Agent> agentWithPaths() {
    auto a = newAgent();
    AgentPeer(*a).backupPaths() = {"/src/a", "/src/b"};
    AgentPeer(*a).backupExcludes() = {"/src/a/cache"};
    return a;
  }
};

// Each case stops runBackup before restic starts. Every case must leave closed as given,
// retryAfter at zero, at most one log line, StartJob called once or not at all, and no jobs.json.
TEST_F(JobTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Agent&)> setup;
    bool wantClosed;
    std::string wantErr;
    std::string wantLog;  // the one line logged; empty for none
    bool wantStart;
  };
  // The first two cases refuse before any server call, so wantStart is false for them. The others
  // reach StartJob and stop on its answer.
  const std::vector<Case> cases = {
      {"an update is being installed",
       [&](Agent& a) {
         // updatingUntil holds a time in nanoseconds since the epoch of the test clock. A value
         // one minute ahead makes runBackup refuse with "the agent is being updated" and log
         // nothing.
         AgentPeer(a).updatingUntil() = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (clock_.Now() + 1min).time_since_epoch())
                               .count();
       },
       false, "the agent is being updated", "", false},
      {"no source paths", [](Agent& a) { AgentPeer(a).backupPaths().clear(); }, false,
       "no source paths configured", "job day: skipped — no source paths configured", false},
      {"start fails",
       [&](Agent&) {
         server_.start = [](const std::string&, const std::string&, const std::string&) {
           return Result<server::StartResult>(Error::New("start job: 503 Service Unavailable"));
         };
       },
       false, "start job: 503 Service Unavailable",
       "job day: start failed: start job: 503 Service Unavailable", true},
      {"cycle closed on the server",
       [&](Agent&) {
         server_.start = [](const std::string&, const std::string&, const std::string&) {
           return Result<server::StartResult>(waitingJob("done already", true));
         };
       },
       true, "cycle closed", "job day: the cycle of 2025-12-03 is closed (done already)", true},
      {"waiting for storage",
       [&](Agent&) {
         server_.start = [](const std::string&, const std::string&, const std::string&) {
           return Result<server::StartResult>(waitingJob("disk offline", false));
         };
       },
       false, "waiting for storage", "job day: waiting for storage (disk offline)", true},
      // The server's reason cannot add a line of its own to the log.
      {"waiting, the reason forging a line",
       [&](Agent&) {
         // The reason holds a newline followed by text shaped like an outcome line. The expected
         // log keeps it on one line with the newline written as \n, so the log line count stays at
         // one.
         server_.start = [](const std::string&, const std::string&, const std::string&) {
           return Result<server::StartResult>(
               waitingJob("disk\n2025/12/03 22:00:01 job day (job-1): ok, snapshot 1", false));
         };
       },
       false, "waiting for storage",
       "job day: waiting for storage (disk\\n2025/12/03 22:00:01 job day (job-1): ok, snapshot 1)",
       true},
  };
  // Each case resets the server's call list and the log and builds a fresh agent, so counts and
  // files reflect only that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    log_->Clear();
    auto a = agentWithPaths();
    c.setup(*a);
    const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");
    EXPECT_EQ(r.closed, c.wantClosed);
    EXPECT_EQ(r.err.Text(), c.wantErr);
    EXPECT_EQ(r.retryAfter, Duration::zero());
    EXPECT_EQ(log_->Lines(),
              c.wantLog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantLog});
    // A refusal after StartJob must not start the job again. The count is exactly one when
    // reached, zero otherwise.
    EXPECT_EQ(server_.Of("StartJob").size(), c.wantStart ? 1u : 0u);
    EXPECT_TRUE(resticRuns().empty()) << "restic never ran";
    EXPECT_FALSE(fs::exists(path("jobs.json"))) << "a refused job is not recorded";
  }
  // The refusals are the sentinels callers compare with.
  auto a = newAgent();
  // The agent here has no source paths and an empty cycle. Is matches the wrapped error against
  // ErrNoSourcePaths, not its text.
  EXPECT_TRUE(Is(a->runBackup(Context::Background(), "day", "", "").err, ErrNoSourcePaths));
}

// Traces the hourly throttle on the missing-paths line. At 0, 1 and 59 minutes the count stays at
// 1. At 61 minutes, more than an hour after the first line, it becomes 2. At 62 minutes paths are
// present and nothing is logged. At 63 minutes the refusal is logged at once, giving 3, because
// the run with paths ended the streak.
TEST_F(JobTest, MissingPathsAreLoggedOnceAnHour) {
  auto a = newAgent();
  const std::string line = "job continuous: skipped — no source paths configured";
  struct Step {
    Duration advance;
    std::vector<std::string> paths;
    int wantLines;
  };
  const std::vector<Step> steps = {
      {0min, {}, 1},
      {1min, {}, 1},
      {58min, {}, 1},
      {2min, {}, 2},
      // Paths come and go again: the next refusal is logged at once.
      {1min, {"/src"}, 2},
      {1min, {}, 3},
  };
  // Advances are cumulative: each step moves the clock on from where the last one left it.
  for (const auto& st : steps) {
    clock_.Advance(st.advance);
    AgentPeer(*a).backupPaths() = st.paths;
    (void)a->runBackup(Context::Background(), "continuous", "", "");
    EXPECT_EQ(log_->Count(line), st.wantLines) << log_->Joined();
  }
}

// Each case combines a restic mode, the server's answer to EndJob and whether the password fetch
// fails. It checks the JobResult, the EndJob call, the local record, the log and restic's
// arguments.
TEST_F(JobTest, Outcomes) {
  const std::string resticFailure =
      "restic backup failed: exit status 1: Fatal: repository is locked";
  struct Case {
    std::string name;
    std::string mode;  // of the restic stand-in
    server::EndResult end;
    bool passwordFails;
    std::string wantSent, wantMessage, wantLocal, wantErr;
    bool wantClosed;
    Duration wantRetry;
    std::string wantLog;
  };
  // The cases cover several rules. An ok or partial job closes the cycle even when the server's
  // answer is not final. A failure closes it only when the answer is Final. RetryAfterMinutes
  // becomes retryAfter only when the answer is Known: 15 gives 15min, but 0 when Known is false. A
  // partial run is sent as "ok" but recorded locally as "partial".
  const std::vector<Case> cases = {
      {"ok",
       "ok",
       {.Final = false, .Known = true},
       false,
       "ok",
       "",
       "ok",
       "",
       true,
       0min,
       "job day (job-1): ok, snapshot snap-1"},
      {"partial",
       "partial",
       {.Final = false, .Known = true},
       false,
       "ok",
       "",
       "partial",
       "",
       true,
       0min,
       "job day (job-1): partial, snapshot snap-1 — some source files could not be read: error: "
       "open /src/locked: permission denied"},
      {"restic fails, the server settles it",
       "fail",
       {.Final = true, .Known = true},
       false,
       "error",
       resticFailure,
       "error",
       resticFailure,
       true,
       0min,
       "job day (job-1): " + resticFailure},
      {"restic fails, retried later",
       "fail",
       {.Final = false, .RetryAfterMinutes = 15, .Known = true},
       false,
       "error",
       resticFailure,
       "error",
       resticFailure,
       false,
       15min,
       "job day (job-1): " + resticFailure},
      {"restic fails, the answer was unreadable",
       "fail",
       {.Final = false, .RetryAfterMinutes = 15, .Known = false},
       false,
       "error",
       resticFailure,
       "error",
       resticFailure,
       false,
       0min,
       "job day (job-1): " + resticFailure},
      {"password fetch fails",
       "ok",
       {.Final = false, .Known = true},
       true,
       "error",
       "password fetch failed",
       "error",
       "password: 500 oops",
       false,
       0min,
       "job day (job-1): password fetch failed: password: 500 oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    log_->Clear();
    // Removes the record and argument files left by the previous case, so LoadJobs and resticRuns
    // see only this run.
    fs::remove(path("jobs.json"));
    fs::remove(path("restic-args"));
    mode(c.mode);
    // c is captured by reference. This holds because the lambda is used only inside this
    // iteration.
    server_.end = [&](const std::string&, const std::string&) {
      return Result<server::EndResult>(c.end);
    };
    if (c.passwordFails) {
      server_.password = [] { return Result<std::string>(Error::New("password: 500 oops")); };
    }
    auto a = agentWithPaths();
    // The test clock is not advanced during the run, so the recorded StartedAt must equal this
    // instant exactly.
    const Time started = clock_.Now();
    const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");

    EXPECT_EQ(r.closed, c.wantClosed);
    EXPECT_EQ(r.retryAfter, c.wantRetry);
    EXPECT_EQ(r.err.Text(), c.wantErr);

    const auto ends = server_.Of("EndJob");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].args, (std::vector<std::string>{"job-1", c.wantSent, c.wantMessage}));
    // When the password fetch fails, restic never runs. A failed restic run gives no summary. In
    // both cases the stats body sent to the server is all zeros with an empty snapshot id.
    const bool ran = !c.passwordFails;
    const bool summary = ran && c.mode != "fail";
    const nlohmann::ordered_json wantStats = summary
                                                 ? nlohmann::ordered_json{{"files_new", 2},
                                                                          {"files_changed", 1},
                                                                          {"bytes_added", 1234},
                                                                          {"snapshot_id", "snap-1"},
                                                                          {"duration", 0.5}}
                                                 : nlohmann::ordered_json{{"files_new", 0},
                                                                          {"files_changed", 0},
                                                                          {"bytes_added", 0},
                                                                          {"snapshot_id", ""},
                                                                          {"duration", 0}};
    EXPECT_EQ(ends[0].body, wantStats) << ends[0].body.dump();
    // The end report goes out under a context that is not cancelled.
    EXPECT_FALSE(ends[0].ctxDone);

    const JobRecords rec = LoadJobs(path("jobs.json"));
    ASSERT_TRUE(rec.Last);
    EXPECT_EQ(rec.Last->Status, c.wantLocal);
    EXPECT_EQ(rec.Last->Kind, "day");
    EXPECT_EQ(rec.Last->JobID, "job-1");
    EXPECT_EQ(rec.Last->Message, c.wantMessage);
    EXPECT_EQ(rec.Last->StartedAt, started);
    // LastOk is kept only for runs whose local status is not "error", so ok and partial set it.
    EXPECT_EQ(rec.LastOk.has_value(), c.wantLocal != "error");

    if (c.wantLog.empty()) {
      EXPECT_TRUE(log_->Lines().empty()) << log_->Joined();
    } else {
      EXPECT_EQ(log_->Lines(), std::vector<std::string>{c.wantLog});
    }
    // None of the outcomes writes a log line containing "hook".
    EXPECT_EQ(log_->Count("hook"), 0);

    if (ran) {
      ASSERT_EQ(resticRuns().size(), 1u);
      // The expected order: repository and TLS options first, then the backup command with JSON
      // output and the agent's tag, then excludes, then "--" and the source paths.
      EXPECT_EQ(resticRuns()[0],
                (std::vector<std::string>{"-r", "rest:https://ws.test/repo/1", "--cacert",
                                          cfg_.CAPath, "--tls-client-cert", cfg_.TLSClientPath,
                                          "backup", "--json", "--tag", "tavo-agent", "--exclude",
                                          "/src/a/cache", "--", "/src/a", "/src/b"}));
      // The password from the server is written to the restic-password file for restic to read.
      EXPECT_EQ(readFile(path("restic-password")), "secret pw");
    } else {
      EXPECT_TRUE(resticRuns().empty());
    }
  }
}

// With maxDuration at 300ms and a slow run, the job stops with ErrDurationTimeout. That sentinel's
// text, "durationTimeout", is the message sent to the server and stored in jobs.json. The log line
// shows the limit as 300ms.
TEST_F(JobTest, TimeLimitStopsTheJob) {
  mode("slow");
  auto a = agentWithPaths();
  AgentPeer(*a).maxDuration() = 300ms;
  const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");
  EXPECT_TRUE(Is(r.err, ErrDurationTimeout)) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "durationTimeout");
  const auto ends = server_.Of("EndJob");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].args, (std::vector<std::string>{"job-1", "error", "durationTimeout"}));
  EXPECT_EQ(log_->Count("job day (job-1): stopped after its maximum duration of 300ms"), 1)
      << log_->Joined();
  EXPECT_EQ(LoadJobs(path("jobs.json")).Last->Message, "durationTimeout");
}

// Every keepalive answers true, which asks for an abort. Restic must be killed, and the abort must
// be logged once even though later keepalives keep asking. It is a failure, not the duration
// timeout.
TEST_F(JobTest, AbortAnswerStopsResticOnce) {
  mode("slow");
  server_.keepalive = [](const std::string&) { return Result<bool>(true); };
  auto a = agentWithPaths();
  const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(Is(r.err, ErrDurationTimeout));
  const auto ends = server_.Of("EndJob");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].args[1], "error");
  EXPECT_TRUE(HasPrefix(ends[0].args[2], "restic backup failed: signal: killed"))
      << ends[0].args[2];
  EXPECT_EQ(log_->Count("job job-1: abort requested"), 1) << log_->Joined();
  // No keepalive follows the end report.
  const auto calls = server_.Calls();
  bool ended = false;
  // Once EndJob appears in the ordered call list, no later call may be a Keepalive.
  for (const auto& c : calls) {
    if (c.op == "EndJob") ended = true;
    if (ended) {
      EXPECT_NE(c.op, "Keepalive");
    }
  }
}

// In slowok mode restic runs long enough for at least two keepalives. Each carries only the job
// id.
TEST_F(JobTest, KeepalivesWhileResticRuns) {
  mode("slowok");
  auto a = agentWithPaths();
  const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");
  EXPECT_FALSE(r.err) << r.err.Text();
  const auto keepalives = server_.Of("Keepalive");
  EXPECT_GE(keepalives.size(), 2u) << "every 50 ms during 400 ms";
  for (const auto& k : keepalives) EXPECT_EQ(k.args, std::vector<std::string>{"job-1"});
  // Ops lists no Keepalive entries here even though at least two were made. StartJob, Password and
  // EndJob must come in this order, and EndJob must be the very last call.
  EXPECT_EQ(server_.Ops(), (std::vector<std::string>{"StartJob", "Password", "EndJob"}));
  EXPECT_EQ(server_.Calls().back().op, "EndJob");
}

TEST_F(JobTest, InterruptedJobIsStillReportedAndRecorded) {
  // StoppingReportLimit caps the end report sent after the agent's context is cancelled. The
  // deadline checks below rely on it being 10s.
  timing_.StoppingReportLimit = 10s;
  mode("slow");
  auto a = agentWithPaths();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread polls every 5ms, for at most 2000 polls (about 10 s), until restic has run, then
  // cancels. Cancelling earlier would interrupt the job before restic starts.
  std::thread stopper([&, cancel = cancel] {
    // Stop once restic runs.
    for (int i = 0; i < 2000 && resticRuns().empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  const JobResult r = a->runBackup(ctx, "day", "", "2025-12-03");
  stopper.join();

  ASSERT_TRUE(r.err);
  // The cancel reaches restic as a kill. The error, the message sent to the server and the log
  // line all start with the "agent is stopping" prefix wrapped around restic's failure.
  const std::string want =
      "interrupted, the agent is stopping: restic backup failed: signal: killed";
  EXPECT_TRUE(HasPrefix(r.err.Text(), want)) << r.err.Text();
  const auto ends = server_.Of("EndJob");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].args[1], "error");
  EXPECT_TRUE(HasPrefix(ends[0].args[2], want));
  // The report goes out under a token of its own, limited to 10 seconds.
  EXPECT_FALSE(ends[0].ctxDone);
  // deadline is the time left on the report's context. It must be above 5s and at most 10s, so it
  // comes from StoppingReportLimit, not the cancelled parent.
  ASSERT_TRUE(ends[0].deadline);
  EXPECT_GT(*ends[0].deadline, 5s);
  EXPECT_LE(*ends[0].deadline, 10s);
  EXPECT_EQ(LoadJobs(path("jobs.json")).Last->Status, "error");
  EXPECT_EQ(log_->Count("job day (job-1): " + want), 1) << log_->Joined();
}

TEST_F(JobTest, ReportFailuresAreLogged) {
  // All three server calls fail. The job itself still succeeds, and each failure yields one log
  // line.
  server_.end = [](const std::string&, const std::string&) {
    return Result<server::EndResult>(Error::New("end job: 500 Internal Server Error"));
  };
  server_.reportCommand = [](const std::string&) { return Error::New("report command: 502"); };
  server_.release = [](const std::string&) { return Error::New("release: 404 Not Found"); };
  auto a = agentWithPaths();
  const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.closed) << "an ok job closes its cycle without the server's answer";
  AgentPeer(*a).report(Context::Background(), "cmd-1", "done", nullptr, "");
  AgentPeer(*a).release(Context::Background(), "s1");
  // The failed end report is logged before the job's outcome line. Command and storage failures
  // name their id and the status they tried to send.
  EXPECT_EQ(log_->Lines(),
            (std::vector<std::string>{
                "job job-1: cannot report \"ok\" to the server: end job: 500 Internal Server Error",
                "job day (job-1): ok, snapshot snap-1",
                "command cmd-1: cannot report \"done\" to the server: report command: 502",
                "storage s1: cannot release it: release: 404 Not Found"}));
}

// A report that met no answer or a server error is sent again at the next
// command poll, until the server has it; a refusal (4xx) is final, so a
// report whose first answer was lost is not repeated once the server says
// it knows it.
TEST_F(JobTest, UndeliveredReportsAreSentAgain) {
  // Traces for the cases: a transport or 5xx failure is retried on the first resend, giving 2
  // attempts of each. A refusal is final at once, giving 1 of each. A lost answer followed by a
  // refusal ends after 2. A report that still fails is tried 3 times, while the command's report
  // waits behind it after 1 attempt, leaving 2 pending.
  struct Case {
    std::string name;
    Error first;      // the answer to the first attempt of both reports
    Error second;     // the answer to the next attempt
    int wantEnds;     // attempts of the end report, after two resends
    int wantResults;  // of the command's; it waits behind an end report that still fails
    std::size_t wantLeft;
  };
  const std::vector<Case> cases = {
      {"transport failure, then delivered", Error::New("connection reset by peer"), Error(), 2, 2, 0},
      {"server error, then delivered", Error::New("end job: 503 Service Unavailable"), Error(), 2,
       2, 0},
      {"refused at once", Error::Wrap("end job: 409 Conflict", {server::ErrRefused}), Error(), 1,
       1, 0},
      {"lost answer, then the server knows it", Error::New("request time limit exceeded"),
       Error::Wrap("report command: 404 Not Found", {server::ErrRefused}), 2, 2, 0},
      {"still failing", Error::New("connection refused"), Error::New("connection refused"), 3, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    int ends = 0, results = 0;
    // The first attempt gets c.first and every later one c.second. A call without an error is
    // answered as final and known.
    server_.end = [&](const std::string&, const std::string&) -> Result<server::EndResult> {
      const Error e = ++ends == 1 ? c.first : c.second;
      if (e) return e;
      return server::EndResult{.Final = true, .Known = true};
    };
    // The command report uses the same first and later answers, counted on its own.
    server_.reportCommand = [&](const std::string&) { return ++results == 1 ? c.first : c.second; };
    auto a = agentWithPaths();
    EXPECT_FALSE(a->runBackup(Context::Background(), "day", "", "2025-12-03").err);
    // This report has a JSON body, and the resends below must carry it.
    AgentPeer(*a).report(Context::Background(), "cmd-1", "done", nlohmann::ordered_json{{"ran", true}},
                         "");
    AgentPeer(*a).resend(Context::Background());
    AgentPeer(*a).resend(Context::Background());
    EXPECT_EQ(ends, c.wantEnds);
    EXPECT_EQ(results, c.wantResults);
    EXPECT_EQ(AgentPeer(*a).pending(), c.wantLeft);
    // Every attempt carries the same report.
    for (const auto& call : server_.Of("EndJob")) {
      EXPECT_EQ(call.args, server_.Of("EndJob")[0].args);
      EXPECT_EQ(call.body, server_.Of("EndJob")[0].body);
    }
  }
}

// An end report answered with a body that cannot be read (a proxy's page,
// a cut answer) may never have reached the server: it is sent again, and a
// server that had it says so by refusing the second one.
TEST_F(JobTest, UnreadableEndAnswersAreSentAgain) {
  // In both cases the first EndJob answer is unreadable, so the report stays pending after the
  // run. One resend must then clear it, whether the server refuses it as already known or accepts
  // it.
  struct Case {
    std::string name;
    Result<server::EndResult> second;
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"the server had it",
       Error::Wrap("end job: 409 Conflict: job job-1 has ended already", {server::ErrRefused}),
       "job job-1: the server refused the report \"ok\" sent again: end job: 409 Conflict: job "
       "job-1 has ended already"},
      {"the server had not", server::EndResult{.Final = true, .Known = true},
       "job job-1: reported \"ok\" to the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    log_->Clear();
    int ends = 0;
    server_.end = [&](const std::string&, const std::string&) -> Result<server::EndResult> {
      // Only the first call answers Unreadable. Any later call returns the case's second answer.
      if (++ends == 1) return server::EndResult{.Unreadable = true};
      return c.second;
    };
    auto a = agentWithPaths();
    const JobResult r = a->runBackup(Context::Background(), "day", "", "2025-12-03");
    EXPECT_FALSE(r.err);
    // The job is ok, so the cycle closes even though the end answer could not be read.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(AgentPeer(*a).pending(), 1u);
    EXPECT_EQ(log_->Count("job job-1: cannot report \"ok\" to the server: end job: the server's "
                          "answer could not be read"),
              1)
        << log_->Joined();
    AgentPeer(*a).resend(Context::Background());
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(AgentPeer(*a).pending(), 0u);
    EXPECT_EQ(log_->Count(c.wantLog), 1) << log_->Joined();
  }
}

TEST_F(JobTest, PendingReportsAreBounded) {
  // Every command report fails, so each one stays pending until the bound pushes the oldest out.
  server_.reportCommand = [](const std::string&) { return Error::New("connection refused"); };
  auto a = newAgent();
  // Three more reports than kMaxPendingReports. The queue must hold exactly the bound, and the
  // oldest, cmd-0, must be given up with one log line.
  for (std::size_t i = 0; i < kMaxPendingReports + 3; ++i) {
    AgentPeer(*a).report(Context::Background(), fmt::format("cmd-{}", i), "done", nullptr, "");
  }
  EXPECT_EQ(AgentPeer(*a).pending(), kMaxPendingReports);
  EXPECT_EQ(log_->Count("command cmd-0: gave up reporting \"done\" to the server"), 1)
      << log_->Joined();
}

TEST_F(JobTest, DetachedTokens) {
  auto a = newAgent();
  auto [live, cancel] = WithCancel(Context::Background());
  // A token taken while live runs keeps its own deadline of more than 25s and is not done when
  // live is cancelled.
  auto d1 = AgentPeer(*a).detached(live);
  cancel();
  EXPECT_FALSE(d1.first.Done()) << "a report outlives the agent's stop";
  ASSERT_TRUE(d1.first.Deadline());
  EXPECT_GT(*d1.first.Deadline() - SteadyClock::now(), 25s);
  // A token taken after live is cancelled gets a deadline of at most 10s.
  auto d2 = AgentPeer(*a).detached(live);
  EXPECT_FALSE(d2.first.Done());
  EXPECT_LE(*d2.first.Deadline() - SteadyClock::now(), 10s);
  // Each detached call returns a token and its cancel function. Both are called so nothing is left
  // running.
  d1.second();
  d2.second();
}

TEST_F(JobTest, InstallUpdateHoldsOffBackups) {
  auto a = agentWithPaths();
  // An installer that fails to start returns its error, and updatingUntil stays 0, so backups are
  // not held off.
  EXPECT_EQ(a->installUpdate([] { return Error::New("installer failed"); }).Text(),
            "installer failed");
  EXPECT_EQ(AgentPeer(*a).updatingUntil().load(), 0) << "a failed installer start holds nothing";

  // After an installer start, backups are refused with ErrUpdating for 15 minutes. They are still
  // refused at 14 minutes and allowed again at 15.
  EXPECT_FALSE(a->installUpdate([] { return Error(); }));
  EXPECT_TRUE(Is(a->runBackup(Context::Background(), "day", "", "").err, ErrUpdating));
  clock_.Advance(14min);
  EXPECT_TRUE(Is(a->runBackup(Context::Background(), "day", "", "").err, ErrUpdating));
  clock_.Advance(1min);
  EXPECT_FALSE(a->runBackup(Context::Background(), "day", "", "").err);

  // The installer waits for a running job.
  mode("slowok");
  std::atomic<bool> installed{false};
  // This job runs on its own thread. Earlier in the test a job already ran, so a StartJob count of
  // 2 means this one has started.
  std::thread job([&] { (void)a->runBackup(Context::Background(), "day", "", ""); });
  ASSERT_TRUE(
      server_.WaitFor([](const std::vector<Call>& c) { return countOf(c, "StartJob") >= 2; }));
  EXPECT_FALSE(a->installUpdate([&] {
    // installed becomes true only if this job's EndJob, the second in the call list, was already
    // sent when the installer ran.
    installed = !server_.Of("EndJob").empty() && server_.Of("EndJob").size() == 2;
    return Error();
  }));
  job.join();
  EXPECT_TRUE(installed) << "the installer started only after the job had ended";
}


// ---- The running job's progress file ------------------------------------------

// The progress file's record, whoever wrote it; empty when it cannot be read.
Progress progressIn(const std::string& file) {
  auto data = os::ReadFile(file);
  if (!data) return {};
  // decodeProgress returns nothing for data it cannot decode. A default Progress then stands for
  // an unreadable file.
  auto p = decodeProgress(*data);
  return p ? *p : Progress{};
}

// Traces the throttle and the rate. First status: 10% and 100 bytes in 2 s gives 50 B/s, and 900
// bytes left takes 18s. Half a second later nothing is written. One second after the first write,
// 300 bytes moved in 1 s gives 300 B/s, and 600 left takes 2s. Two seconds later, 100 bytes in 2 s
// gives 50, but restic's 30s beats 500/50=10s. Then no bytes move, so there is no rate and no
// estimate. Then 0.12345 becomes 12.3.
TEST_F(JobTest, ProgressFileThrottledAndComputed) {
  const std::string file = path("progress.json");
  const Time t0 = clock_.Now();
  struct Step {
    std::string name;
    Duration advance;
    restic::Status status;
    bool wantWritten;
    double wantPercent;
    double wantRate;
    std::optional<Duration> wantLeft;  // from the write to the estimated end
  };
  const std::vector<Step> steps = {
      {"the first line at once, restic's average as the rate",
       0s,
       {.Fraction = 0.1, .BytesDone = 100, .BytesTotal = 1000, .SecondsElapsed = 2},
       true, 10, 50, 18s},
      {"within the second: not written",
       500ms,
       {.Fraction = 0.2, .BytesDone = 200, .BytesTotal = 1000},
       false, 10, 50, 18s},
      {"a second after the last write: the rate since",
       500ms,
       {.Fraction = 0.4, .BytesDone = 400, .BytesTotal = 1000},
       true, 40, 300, 2s},
      {"restic's own estimate wins",
       2s,
       {.Fraction = 0.5, .BytesDone = 500, .BytesTotal = 1000, .SecondsRemaining = 30},
       true, 50, 50, 30s},
      {"no bytes moved: no rate, no estimate",
       1s,
       {.Fraction = 0.5, .BytesDone = 500, .BytesTotal = 1000},
       true, 50, 0, std::nullopt},
      {"fractions rounded to a tenth of a percent",
       1s,
       {.Fraction = 0.12345, .FilesDone = 3, .FilesTotal = 9, .BytesDone = 500},
       true, 12.3, 0, std::nullopt},
  };
  {
    // The file is written only on updates, never by the constructor. The scope's end destroys pf,
    // which removes the file.
    ProgressFile pf(file, {.Kind = "day", .Cycle = "2025-12-03", .JobID = "job-7", .Started = t0},
                    clock_.AsClock());
    EXPECT_FALSE(fs::exists(file)) << "nothing before the first status line";
    Time lastWrite{};
    for (const auto& st : steps) {
      SCOPED_TRACE(st.name);
      clock_.Advance(st.advance);
      pf.Update(st.status);
      // Updated must equal the time of the last actual write, so a skipped update leaves the
      // previous record in place.
      if (st.wantWritten) lastWrite = clock_.Now();
      const Progress p = progressIn(file);
      EXPECT_EQ(p.Updated, lastWrite);
      EXPECT_EQ(p.Kind, "day");
      EXPECT_EQ(p.Cycle, "2025-12-03");
      EXPECT_EQ(p.JobID, "job-7");
      EXPECT_EQ(p.Started, t0);
      EXPECT_DOUBLE_EQ(p.Percent, st.wantPercent);
      EXPECT_DOUBLE_EQ(p.BytesPerSecond, st.wantRate);
      if (st.wantLeft) {
        ASSERT_TRUE(p.EstimatedEnd);
        EXPECT_EQ(*p.EstimatedEnd, lastWrite + *st.wantLeft);
      } else {
        EXPECT_FALSE(p.EstimatedEnd);
      }
      if (st.wantWritten) {
        // Counters are checked only on steps that wrote, because a skipped step's status never
        // reaches the file.
        EXPECT_EQ(p.FilesDone, st.status.FilesDone);
        EXPECT_EQ(p.FilesTotal, st.status.FilesTotal);
        EXPECT_EQ(p.BytesDone, st.status.BytesDone);
        EXPECT_EQ(p.BytesTotal, st.status.BytesTotal);
      }
    }
    // This process wrote it, so it runs.
    auto live = LoadProgress(file);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->Pid, os::ProcessID());
    EXPECT_EQ(live->PidStart, processStartMark(os::ProcessID()));
    EXPECT_EQ(live->JobID, "job-7");
  }
  EXPECT_FALSE(fs::exists(file)) << "removed when the job ends";
}

// A file whose writer is gone (a crashed agent) is no running job, also when
// its pid was given to another process since.
TEST_F(JobTest, StaleProgressFileIsNotRunning) {
  // A short-lived child gives a pid whose process is known to be gone. Its mark is taken before
  // Wait reaps it, while the mark still exists. Once the child is reaped, the mark is empty.
  ProcessSpec spec;
  spec.program = "/bin/true";
  auto gone = Start(Context::Background(), std::move(spec));
  ASSERT_TRUE(gone) << gone.error().Text();
  const std::int64_t gonePid = gone->Pid();
  const std::string goneMark = processStartMark(gonePid);
  ASSERT_FALSE(goneMark.empty()) << "a child not yet reaped still has its start";
  ASSERT_TRUE(gone->Wait());
  EXPECT_EQ(processStartMark(gonePid), "");

  const std::int64_t self = os::ProcessID();
  const std::string mark = processStartMark(self);
  ASSERT_FALSE(mark.empty());
  EXPECT_EQ(processStartMark(self), mark) << "the mark does not change while the process lives";
  // Pid 0 and negative pids have no start mark.
  EXPECT_EQ(processStartMark(0), "");
  EXPECT_EQ(processStartMark(-1), "");

  // Builds the encoded record of a job at 42% naming the given writer pid and start mark.
  auto with = [](std::int64_t pid, std::string start) {
    Progress p{.Kind = "day", .JobID = "job-1", .Percent = 42};
    p.Pid = pid;
    p.PidStart = std::move(start);
    return encodeProgress(p);
  };
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    bool wantRunning;
  } cases[] = {
      {"its writer lives", with(self, mark), true},
      {"its writer has ended", with(gonePid, goneMark), false},
      {"the pid now belongs to another process", with(self, mark + "0"), false},
      {"no writer named", with(0, ""), false},
      {"no start named", with(self, ""), false},
      {"not JSON", std::string("{\"kind\":"), false},
      {"a wrong type", std::string(R"({"pid":"1","pidStart":"x"})"), false},
      {"no file", std::nullopt, false},
  };
  const std::string file = path("progress.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file and writes only the content it gives.
    fs::remove(file);
    if (c.content) writeFile(file, *c.content);
    auto p = LoadProgress(file);
    EXPECT_EQ(p.has_value(), c.wantRunning);
    if (p) {
      EXPECT_DOUBLE_EQ(p->Percent, 42);
    }
  }
}

// While restic runs the job keeps progress.json beside jobs.json, from
// restic's status lines; it is gone once the job is recorded.
TEST_F(JobTest, ProgressWhileResticRuns) {
  auto a = agentWithPaths();
  mode("progress");
  const std::string file = path("progress.json");
  // Polls every 25ms, for up to 400 polls (about 10 s), until the file shows exactly the given
  // percent.
  auto waitFor = [&](double percent) {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(file) && progressIn(file).Percent == percent) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  const Time started = clock_.Now();
  JobResult r;
  // The job runs on its own thread so the test can read progress.json while restic is still
  // running.
  std::thread job([&] { r = a->runBackup(Context::Background(), "day", "", "2025-12-03"); });
  EXPECT_TRUE(waitFor(25)) << readFile(file);
  auto p = LoadProgress(file);
  ASSERT_TRUE(p) << readFile(file);
  EXPECT_EQ(p->Kind, "day");
  EXPECT_EQ(p->Cycle, "2025-12-03");
  EXPECT_EQ(p->JobID, "job-1");
  // Started is the test clock's time when the job began. The clock has not moved yet, so it equals
  // started.
  EXPECT_EQ(p->Started, started);
  EXPECT_EQ(p->BytesDone, 1000);
  EXPECT_EQ(p->BytesTotal, 4000);

  // Moving the clock 2s on puts the next status past the one-second throttle, so it is written
  // rather than skipped.
  clock_.Advance(2s);
  // The test writes "go" and then expects 50%, then writes "go2" and expects the job to end.
  writeFile(path("go"), "");
  EXPECT_TRUE(waitFor(50)) << readFile(file);
  writeFile(path("go2"), "");
  job.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  // After the job ends, progress.json is gone and jobs.json holds the ok result.
  EXPECT_FALSE(fs::exists(file)) << "the ended job leaves no progress behind";
  EXPECT_EQ(LoadJobs(path("jobs.json")).Last->Status, "ok");
}

}  // namespace
}  // namespace tavo::agent
