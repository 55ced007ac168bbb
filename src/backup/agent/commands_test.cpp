// The command loop and the four commands, with a stand-in restic and with
// the real one against a local repository.
#include <gtest/gtest.h>

#include "backup/agent/agent.h"
#include "support/agent.h"
#include "common/sync.h"

namespace tavo::agent {
namespace {

using namespace testsupport;
using json = nlohmann::json;
using Params = std::map<std::string, json>;

class CommandTest : public AgentTest {
 protected:
  // Runs one command and returns its one report as {status, result, message}.
  struct Report {
    std::string status;
    nlohmann::ordered_json result;
    std::string message;
  };
  // Calls handleCommand directly under the fixed id "cmd-1", outside the loop, and counts the
  // server's ReportCommand calls before and after. The command handlers promise exactly one report
  // per command, so anything other than one new call is a failure.
  Report run(Agent& a, const std::string& command, const Params& params) {
    const std::size_t before = server_.Of("ReportCommand").size();
    a.handleCommand(Context::Background(), "cmd-1", command, params);
    const auto reports = server_.Of("ReportCommand");
    EXPECT_EQ(reports.size(), before + 1) << "exactly one report per command";
    // With no single new report there is nothing to index safely. An empty Report comes back
    // instead, so the caller's own checks fail on empty fields.
    if (reports.size() != before + 1) return {};
    const Call& c = reports.back();
    EXPECT_EQ(c.args[0], "cmd-1");
    // The recorded call keeps the command id in args[0], the status in args[1] and the message in
    // args[2]. The result travels as the call's body.
    return {c.args[1], c.body, c.args[2]};
  }

  // The name of a staging folder left in the test's folder; "" when none is.
  std::string stagingLeft() const {
    // Only the top level of dir_ is searched. The Restore test checks that the in-place staging
    // folder is made there, beside the destination "inplace". The first match is returned.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (HasPrefix(e.path().filename().string(), "tavo-restore-")) return e.path().string();
    }
    return "";
  }

  // The schedule the server answers: the sources only matter here.
  void serveSources(std::vector<std::string> paths, std::vector<std::string> excludes = {}) {
    schedule::Settings s;
    s.BackupTime = "never";
    serve(s, "UTC", std::move(paths), std::move(excludes));
  }
};

// cycleParam matches exactly five lowercase kinds. Anything else falls back to "day": "Week"
// differs from "week" by case, and 7 is not a string, so textParam gives "" for it.
TEST(CycleParam, FiveKindsElseDay) {
  struct Case {
    std::string name;
    Params params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ds", {{"cycle", "ds"}}, "ds"},
      {"day", {{"cycle", "day"}}, "day"},
      {"week", {{"cycle", "week"}}, "week"},
      {"month", {{"cycle", "month"}}, "month"},
      {"continuous", {{"cycle", "continuous"}}, "continuous"},
      {"yearly", {{"cycle", "yearly"}}, "day"},
      {"other case", {{"cycle", "Week"}}, "day"},
      {"absent", {}, "day"},
      {"not a text", {{"cycle", 7}}, "day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cycleParam(c.params), c.want);
  }
  // textParam checks is_string, so an array or a JSON null gives "" rather than throwing from
  // get<std::string>.
  EXPECT_EQ(textParam({{"path", json::array({"x"})}}, "path"), "");
  EXPECT_EQ(textParam({{"path", nullptr}}, "path"), "");
}

// This is handleCommand's last branch: an error report with a null result and the fixed message.
TEST_F(CommandTest, UnknownCommand) {
  auto a = newAgent();
  const Report r = run(*a, "format-disk", {});
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "unknown command");
  EXPECT_TRUE(r.result.is_null());
}

// The poll throttle logs a failure when none has been logged yet, or when more than 60 seconds
// have passed since the last log. Trace: the first failure is logged at t0. After Advance(60s) the
// gap is exactly 60s, which is not greater than 60, so the count stays at 1. One more second makes
// it 61s, and a second line is logged.
TEST_F(CommandTest, LoopLogsFailuresOnceAMinuteAndHandlesInOrder) {
  std::atomic<bool> failing{true};
  std::atomic<int> served{0};
  server_.commands = [&] {
    if (failing)
      return Result<std::vector<server::Command>>(Error::New("commands: 502 Bad Gateway"));
    // The first successful poll hands out the three commands and every later poll returns an empty
    // list. Each command is therefore handled once, even though the loop keeps polling.
    if (served++ > 0) return Result<std::vector<server::Command>>(std::vector<server::Command>{});
    return Result<std::vector<server::Command>>(std::vector<server::Command>{
        {"c1", "nonsense", {}}, {"c2", "listdir", {}}, {"c3", "other", {}}});
  };
  auto a = newAgent();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The loop runs on its own thread with a copy of ctx. cancel() makes ticker.Wait or ctx.Done()
  // end it, and join waits for that.
  std::thread loop([&, ctx = ctx] { a->commandLoop(ctx); });
  // Waits for n more Commands calls than were recorded when polls was called. This proves the loop
  // kept polling through the failures.
  auto polls = [&](int n) {
    const int start = static_cast<int>(server_.Of("Commands").size());
    return server_.WaitFor(
        [&](const std::vector<Call>& c) { return countOf(c, "Commands") >= start + n; });
  };
  const std::string failed =
      "command poll failed (cannot reach write-server https://ws.test): commands: 502 Bad Gateway";
  EXPECT_TRUE(polls(5));
  EXPECT_EQ(log_->Count(failed), 1);
  clock_.Advance(60s);
  EXPECT_TRUE(polls(3));
  EXPECT_EQ(log_->Count(failed), 1) << "not more than 60 seconds";
  clock_.Advance(1s);
  EXPECT_TRUE(polls(3));
  EXPECT_EQ(log_->Count(failed), 2);

  // Clearing the flag lets the next poll succeed. commandLoop then logs the recovery once and
  // resets its own failing flag. c2 is a listdir without a path, so it lists the roots and is
  // reported "done". The two unknown names are reported "error". The reports come in the order the
  // server listed the commands.
  failing = false;
  EXPECT_TRUE(
      server_.WaitFor([](const std::vector<Call>& c) { return countOf(c, "ReportCommand") >= 3; }));
  EXPECT_TRUE(polls(3));
  cancel();
  loop.join();
  EXPECT_EQ(log_->Count("command poll recovered (write-server https://ws.test reachable)"), 1);
  std::vector<std::string> order;
  for (const auto& c : server_.Of("ReportCommand")) order.push_back(c.args[0] + " " + c.args[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"c1 error", "c2 done", "c3 error"}));
}

// A command whose report has not reached the server yet is still pending
// there, and the next poll may list it again: its report is on its way, so
// it is not run a second time.
TEST_F(CommandTest, ACommandWhoseReportIsOnItsWayRunsOnce) {
  // Each loop tick first calls resend and then skips any command whose report is still pending.
  // The command runs once, and its report is retried until the server accepts it.
  mode("ok");
  serveSources({"/src"});
  std::atomic<int> attempts{0};
  std::atomic<bool> delivered{false};
  // The first two attempts are lost on the way; the server lists the
  // command until one arrives.
  server_.reportCommand = [&](const std::string&) {
    // The first attempt comes from the command's own report and the second from a resend; both
    // fail. The third attempt arrives, which is why 3 attempts are expected below.
    if (++attempts <= 2) return Error::New("connection reset by peer");
    delivered = true;
    return Error();
  };
  server_.commands = [&] {
    std::vector<server::Command> pending;
    // This mimics the server, which keeps listing a command until its report arrives. Until then
    // every poll offers c1 again.
    if (!delivered) pending.push_back({"c1", "run-now", {}});
    return Result<std::vector<server::Command>>(pending);
  };
  auto a = newAgent();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { a->commandLoop(ctx); });
  EXPECT_TRUE(server_.WaitFor([&](const std::vector<Call>&) { return delivered.load(); }));
  // Two more polls after delivery give the loop a chance to run c1 again if it had forgotten it.
  // StartJob must still have been called only once, and no report may remain pending.
  const std::size_t polled = server_.Of("Commands").size();
  EXPECT_TRUE(server_.WaitFor([&](const std::vector<Call>& c) {
    return static_cast<std::size_t>(countOf(c, "Commands")) >= polled + 2;
  }));
  cancel();
  loop.join();
  EXPECT_EQ(server_.Of("StartJob").size(), 1u);
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(AgentPeer(*a).pending(), 0u);
}

// The poll itself cancels the context before handing out a command. The loop checks ctx.Done()
// before each command, so c1 is neither handled nor reported.
TEST_F(CommandTest, LoopLeavesCommandsOnceStopping) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  server_.commands = [&, cancel = cancel] {
    cancel();
    return Result<std::vector<server::Command>>(
        std::vector<server::Command>{{"c1", "listdir", {}}});
  };
  auto a = newAgent();
  // This runs on the test thread and returns once the cancelled context is seen.
  a->commandLoop(ctx);
  EXPECT_TRUE(server_.Of("ReportCommand").empty()) << "left pending for the next run";
}

// The symlink "link" points at the folder Src. The listing must leave it out, together with the
// hidden ".git" and the plain file.
TEST_F(CommandTest, ListDir) {
  const std::string d = path("tree");
  fs::create_directories(d + "/.git");
  fs::create_directories(d + "/Src");
  fs::create_directories(d + "/b dir/x");
  writeFile(d + "/file.txt", "x");
  fs::create_directory_symlink(d + "/Src", d + "/link");
  struct Case {
    std::string name;
    Params params;
    std::string wantStatus;
    std::string wantResult;  // compact JSON
    std::string wantMessage;
  };
  // "roots": an empty path lists the roots, which on this POSIX build is just "/". "path not a
  // text": textParam turns the number into "", so the result is the same as for the roots.
  // "cleaned": "d//Src/./../b dir/" goes through cleanPosix to "d/b dir", and that cleaned path is
  // what the report echoes. "missing": listDirs' error text becomes the message and the result is
  // null.
  const std::vector<Case> cases = {
      {"roots", {}, "done", R"({"dirs":["/"],"path":""})", ""},
      {"path not a text", {{"path", 3}}, "done", R"({"dirs":["/"],"path":""})", ""},
      {"folders only, no dot names, no links",
       {{"path", d}},
       "done",
       json({{"dirs", {d + "/Src", d + "/b dir"}}, {"path", d}}).dump(),
       ""},
      {"cleaned",
       {{"path", d + "//Src/./../b dir/"}},
       "done",
       json({{"dirs", {d + "/b dir/x"}}, {"path", d + "/b dir"}}).dump(),
       ""},
      {"empty folder",
       {{"path", d + "/Src"}},
       "done",
       json({{"dirs", json::array()}, {"path", d + "/Src"}}).dump(),
       ""},
      {"missing",
       {{"path", d + "/none"}},
       "error",
       "null",
       "open " + d + "/none: no such file or directory"},
  };
  auto a = newAgent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Report r = run(*a, "listdir", c.params);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.result.dump(), c.wantResult);
    EXPECT_EQ(r.message, c.wantMessage);
  }
  // handleCommand calls refreshPaths only for run-now and estimate, so a listing never asks the
  // server for the schedule.
  EXPECT_TRUE(server_.Of("Schedule").empty()) << "a listing needs no sources";
}

// wantRelease holds only where the mount succeeded and was not waiting. The AtExit that releases
// the storage is created only after those two checks pass. The release names the storage id the
// server answered, "s-est", not the requested "s7".
TEST_F(CommandTest, Estimate) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::function<void()> script;
    std::string mode;
    std::string wantStatus, wantResult, wantMessage;
    bool wantRelease;
  };
  auto estimateFails = [&] {
    server_.estimate = [](const std::string&, const std::string&) {
      // This is a plain error that carries no ErrConflict mark. mountReleasingLeftover returns it
      // unchanged, so there is no release and exactly one Estimate call.
      return Result<server::RepoMount>(Error::New("estimate: 409 Conflict: busy"));
    };
  };
  auto waiting = [&] {
    server_.estimate = [](const std::string&, const std::string&) {
      return Result<server::RepoMount>(repoMount("", "s-est", true, "storage offline"));
    };
  };
  auto passwordFails = [&] {
    server_.password = [] { return Result<std::string>(Error::New("password: 500 oops")); };
  };
  const std::vector<Case> cases = {
      {"no source paths", {}, [] {}, "ok", "error", "null", "no source paths configured", false},
      {"server refuses",
       {"/src"},
       estimateFails,
       "ok",
       "error",
       "null",
       "estimate: 409 Conflict: busy",
       false},
      {"waiting",
       {"/src"},
       waiting,
       "ok",
       "error",
       "null",
       "waiting for storage: storage offline",
       false},
      {"password", {"/src"}, passwordFails, "ok", "error", "null", "password: 500 oops", true},
      {"restic fails",
       {"/src"},
       [] {},
       "fail",
       "error",
       "null",
       "restic backup failed: exit status 1: Fatal: repository is locked",
       true},
      {"done", {"/src"}, [] {}, "ok", "done", R"({"bytes":1234,"filesNew":2})", "", true},
  };
  // Each case resets the recorded calls and the restic argument file, and builds a fresh agent.
  // Nothing from one case carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    fs::remove(path("restic-args"));
    serveSources(c.paths, {"/src/tmp"});
    c.script();
    mode(c.mode);
    auto a = newAgent();
    // The "yearly" cycle is not one of the five kinds, so the server is asked for "day", as the
    // check on the Estimate arguments shows.
    const Report r = run(*a, "estimate", {{"cycle", "yearly"}, {"storageId", "s7"}});
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.result.dump(), c.wantResult);
    EXPECT_EQ(r.message, c.wantMessage);
    const auto releases = server_.Of("Release");
    EXPECT_EQ(releases.size(), c.wantRelease ? 1u : 0u);
    if (c.wantRelease) {
      EXPECT_EQ(releases[0].args, std::vector<std::string>{"s-est"});
      // The release follows the report.
      EXPECT_EQ(server_.Ops().back(), "Release");
    }
    if (!c.paths.empty()) {
      ASSERT_EQ(server_.Of("Estimate").size(), 1u);
      EXPECT_EQ(server_.Of("Estimate")[0].args, (std::vector<std::string>{"day", "s7"}));
    } else {
      // handleEstimate refuses on empty backupPaths before it asks the server anything.
      EXPECT_TRUE(server_.Of("Estimate").empty());
    }
    if (c.name == "done") {
      ASSERT_EQ(resticRuns().size(), 1u);
      // The estimate is a restic backup with --dry-run. Each exclude is passed as its own
      // --exclude, and the source paths come after "--".
      EXPECT_EQ(resticRuns()[0],
                (std::vector<std::string>{"-r", "rest:https://ws.test/est/repo", "--cacert",
                                          cfg_.CAPath, "--tls-client-cert", cfg_.TLSClientPath,
                                          "backup", "--json", "--tag", "tavo-agent", "--dry-run",
                                          "--exclude", "/src/tmp", "--", "/src"}));
    }
  }
}

TEST_F(CommandTest, RunNow) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string wantStatus, wantResult, wantMessage;
  };
  // The returned script replaces the server's start answer with s. waitingJob(…, true) is expected
  // to yield "cycle closed" and false to yield "waiting for storage".
  auto answer = [&](server::StartResult s) {
    return [this, s] {
      server_.start = [s](const std::string&, const std::string&, const std::string&) {
        return Result<server::StartResult>(s);
      };
    };
  };
  const std::vector<Case> cases = {
      {"ran", [] {}, "done", R"({"ran":true})", ""},
      {"closed", answer(waitingJob("", true)), "error", "null", "cycle closed"},
      {"waiting", answer(waitingJob("", false)), "error", "null", "waiting for storage"},
      {"failed", [this] { mode("fail"); }, "error", "null",
       "restic backup failed: exit status 1: Fatal: repository is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    mode("ok");
    serveSources({"/src"});
    c.script();
    auto a = newAgent();
    const Report r = run(*a, "run-now", {{"cycle", "week"}, {"storageId", "s9"}});
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.result.dump(), c.wantResult);
    EXPECT_EQ(r.message, c.wantMessage);
    // Every case starts exactly one job with cycle "week", storage "s9" and an empty last field.
    // This holds even when the job then fails or waits.
    EXPECT_EQ(starts(), std::vector<std::string>{"week s9 "});
    EXPECT_EQ(server_.Ops().front(), "Schedule") << "the sources are refreshed first";
    // The test checks that a run-now leaves the agent's ledger without dates and writes no
    // ledger.json.
    EXPECT_TRUE(AgentPeer(*a).ledger().dates.empty());
    EXPECT_FALSE(fs::exists(path("ledger.json")));
  }
}

// The scheduled job runs in "slowok" mode on another thread. Waiting for its Password call means
// it is inside its job when run-now arrives. In the expected order, run-now's refreshPaths
// ("Schedule") comes before the first EndJob, but its StartJob comes after it.
TEST_F(CommandTest, RunNowWaitsForTheRunningJob) {
  serve(daily());
  mode("slowok");
  auto a = newAgent();
  std::thread scheduled([&] { a->scheduleOnce(Context::Background()); });
  ASSERT_TRUE(
      server_.WaitFor([](const std::vector<Call>& c) { return countOf(c, "Password") >= 1; }));
  const Report r = run(*a, "run-now", {});
  scheduled.join();
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.result.dump(), R"({"ran":true})");
  EXPECT_EQ(server_.Ops(),
            (std::vector<std::string>{"Schedule", "StartJob", "Password", "Schedule", "EndJob",
                                      "StartJob", "Password", "EndJob", "ReportCommand"}));
}

// Every refusal here happens before the lock and before any server call. That is why the only
// operation recorded is the report itself.
TEST_F(CommandTest, RestoreRefusals) {
  const std::string root = path("Restore");
  fs::create_directories(root);
  fs::create_directories(path("outside"));
  fs::create_directory_symlink(path("outside"), root + "/link");
  const Params full = {{"storageId", "s1"}, {"repoName", "repoA"}, {"snapshot", "5eed1e55"}};
  // Overlays the given keys on the full, valid parameters, so each case changes one thing.
  auto with = [&](Params extra) {
    Params p = full;
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  };
  const std::string refused =
      "this device accepts restores only into " + root + " or a folder below it";
  struct Case {
    std::string name;
    Params params;
    std::string wantMessage;
  };
  // "snapshot not a text": textParam gives "", which trips the missing-field check first. "next to
  // the root": root+"s" shares the root's prefix but lies beside it. "through a link out of the
  // root": the link's real target is outside the root. "in place": no target means "/", which is
  // outside any root. "a snapshot shaped like an option": the target is the root itself, and
  // ValidSnapshotID refuses first, with the quoted snapshot in the message.
  const std::vector<Case> cases = {
      {"no repository",
       {{"storageId", "s1"}, {"snapshot", "5eed1e55"}},
       "missing storageId/repoName/snapshot"},
      {"no storage",
       {{"repoName", "r"}, {"snapshot", "5eed1e55"}},
       "missing storageId/repoName/snapshot"},
      {"snapshot not a text", with({{"snapshot", 12}}), "missing storageId/repoName/snapshot"},
      {"next to the root", with({{"target", root + "s"}}), refused},
      {"through a link out of the root", with({{"target", root + "/link/job1"}}), refused},
      {"in place", full, refused},
      {"relative", with({{"target", "Restore/job1"}}), refused},
      {"a snapshot shaped like an option",
       with({{"snapshot", "--password-command=touch x"}, {"target", root}}),
       "not a restic snapshot id: \"--password-command=touch x\""},
  };
  // This is set only after the cases are built. One agent serves all of them, so the root applies
  // to each.
  cfg_.RestoreRoot = root;
  auto a = newAgent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    const Report r = run(*a, "restore", c.params);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, c.wantMessage);
    EXPECT_EQ(server_.Ops(), std::vector<std::string>{"ReportCommand"}) << "nothing else asked";
  }
  EXPECT_TRUE(resticRuns().empty());
}

// In-place cases stage the restore and then relocateInPlace moves it back, turning "old" into
// "restored". A restore into a folder leaves the original file alone. The paths list holds the
// number 5, which handleRestore drops as it is not a string, leaving two includes.
TEST_F(CommandTest, Restore) {
  const std::string inplace = path("inplace/a.txt");
  struct Case {
    std::string name;
    std::string target;
    std::function<void()> script;
    std::string mode;
    std::string wantStatus, wantMessage;
    bool wantRelease;
    std::string wantInPlace;  // the content of the original file afterwards
  };
  auto mountFails = [&] {
    server_.mount = [](const std::string&) { return Result<bool>(Error::New("mount: 503 x")); };
  };
  // A true answer from the mount means the storage is waiting. handleRestore reports
  // ErrWaitingForStorage and never sets up a release.
  auto mountWaits = [&] { server_.mount = [](const std::string&) { return Result<bool>(true); }; };
  auto passwordFails = [&] {
    server_.password = [] { return Result<std::string>(Error::New("password: 500 oops")); };
  };
  const std::string failure = "restic restore failed: exit status 1: Fatal: wrong password";
  const std::vector<Case> cases = {
      {"mount fails", "", mountFails, "restore", "error", "mount: 503 x", false, "old"},
      {"storage not ready", "", mountWaits, "restore", "error", "waiting for storage", false,
       "old"},
      {"password", "", passwordFails, "restore", "error", "password: 500 oops", true, "old"},
      {"in place fails", "", [] {}, "restorefail", "error", failure, true, "old"},
      {"in place", "", [] {}, "restore", "done", "", true, "restored"},
      {"in place, explicitly", "/", [] {}, "restore", "done", "", true, "restored"},
      {"into a folder fails", path("out"), [] {}, "restorefail", "error", failure, true, "old"},
      {"into a folder", path("out"), [] {}, "restore", "done", "", true, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    fs::remove(path("restic-args"));
    fs::remove_all(path("out"));
    writeFile(inplace, "old");
    mode(c.mode);
    c.script();
    auto a = newAgent();
    Params p = {{"storageId", "s1"},
                {"repoName", "repoA"},
                {"snapshot", "5eed1e55"},
                {"paths", json::array({path("inplace"), 5, path("inplace/sub")})}};
    if (!c.target.empty()) p["target"] = c.target;
    const Report r = run(*a, "restore", p);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.message, c.wantMessage);
    EXPECT_EQ(r.result.dump(), c.wantStatus == "done" ? R"({"restored":true})" : "null");
    EXPECT_EQ(server_.Of("Release").size(), c.wantRelease ? 1u : 0u);
    if (c.wantRelease) {
      EXPECT_EQ(server_.Ops().back(), "Release");
    }
    EXPECT_EQ(readFile(inplace), c.wantInPlace);
    // The staging folder is removed by its AtExit even when restic or the relocation fails. It
    // must never remain in dir_.
    EXPECT_EQ(stagingLeft(), "") << "the staging folder is gone";

    const auto runs = resticRuns();
    // After a password failure the storage is released but restic never runs. That case expects no
    // run, just like the cases that never mounted.
    if (c.wantRelease && c.name != "password") {
      ASSERT_EQ(runs.size(), 1u);
      const std::vector<std::string>& args = runs[0];
      // The 15 arguments are: -r and the URL, --cacert and its file, --tls-client-cert and its
      // file, restore, --target and the target, two --include pairs, "--" and the snapshot id.
      ASSERT_EQ(args.size(), 15u) << Join(args, " ");
      EXPECT_EQ(args[1], "rest:https://ws.test/s1/repoA");
      EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 8),
                (std::vector<std::string>{"restore", "--target"}));
      if (c.target.empty() || c.target == "/") {
        // Beside the top destination (the folder "inplace"), on its file system.
        EXPECT_TRUE(HasPrefix(args[8], path("tavo-restore-"))) << args[8];
        EXPECT_EQ(fs::path(args[8]).parent_path(), dir_) << args[8];
      } else {
        EXPECT_EQ(args[8], c.target);
      }
      EXPECT_EQ(std::vector<std::string>(args.begin() + 9, args.end()),
                (std::vector<std::string>{"--include", path("inplace"), "--include",
                                          path("inplace/sub"), "--", "5eed1e55"}));
    } else {
      EXPECT_TRUE(runs.empty());
    }
    if (c.name == "into a folder") {
      // restic restores the absolute path of the original file below the target. The result is
      // therefore read from out followed by that full path.
      EXPECT_EQ(readFile(path("out") + inplace), "restored");
    }
  }
}

// A storage the server still holds mounted for this client was left by an
// earlier run (killed mid-restore, or its release lost): it is released and
// mounted again, once; a second refusal is the command's error.
TEST_F(CommandTest, AStorageLeftMountedIsReleasedAndMountedAgain) {
  // Only "held" carries ErrConflict, so only it triggers a release followed by a second mount.
  // "busy" is refused without a retry.
  const Error held = Error::Wrap("mount: 409 Conflict: still mounted",
                                 {server::ErrRefused, server::ErrConflict});
  const Error busy = Error::Wrap("mount: 423 Locked: busy", {server::ErrRefused});
  struct Case {
    std::string name, command;
    std::vector<Error> refusals;  // the first answers, before the server agrees
    std::string wantStatus, wantMessage;
    std::vector<std::string> wantOps;
  };
  const std::vector<Case> cases = {
      {"restore", "restore", {held}, "done", "", {"Mount", "Release", "Mount", "Password", "Release"}},
      {"restore, held again", "restore", {held, held}, "error", held.Text(),
       {"Mount", "Release", "Mount"}},
      {"restore, another refusal", "restore", {busy}, "error", busy.Text(), {"Mount"}},
      {"estimate", "estimate", {held}, "done", "",
       {"Estimate", "Release", "Estimate", "Password", "Release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    serveSources({"/src"}, {});
    mode(c.command == "restore" ? "restore" : "ok");
    auto answers = std::make_shared<std::size_t>(0);
    // The counter sits in a shared_ptr, so the mount and estimate lambdas, which both copy this
    // closure, use one count. The first c.refusals.size() answers are refusals.
    const auto refusal = [answers, c]() -> std::optional<Error> {
      if (*answers >= c.refusals.size()) return std::nullopt;
      return c.refusals[(*answers)++];
    };
    // Refused twice ("held again"), the second refusal is the command's error. Since no mount
    // succeeded, there is only the one release made before the retry.
    server_.mount = [refusal](const std::string&) -> Result<bool> {
      if (auto err = refusal()) return *err;
      return false;
    };
    server_.estimate = [refusal](const std::string&, const std::string& storage)
        -> Result<server::RepoMount> {
      if (auto err = refusal()) return *err;
      // The answer names the requested storage. The release at the end of the estimate therefore
      // also goes to "s7", as the loop below checks.
      return repoMount("/s7/repo", storage, false, "");
    };
    auto a = newAgent();
    const Params p = c.command == "restore"
                         ? Params{{"storageId", "s7"}, {"repoName", "r"}, {"snapshot", "5eed1e55"},
                                  {"target", path("out")}}
                         : Params{{"cycle", "yearly"}, {"storageId", "s7"}};
    const Report r = run(*a, c.command, p);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.message, c.wantMessage);
    std::vector<std::string> ops;
    for (const std::string& op : server_.Ops()) {
      // Only these four operations are kept, so the expected order is not disturbed by schedule or
      // report calls.
      if (op == "Mount" || op == "Estimate" || op == "Release" || op == "Password") ops.push_back(op);
    }
    EXPECT_EQ(ops, c.wantOps);
    for (const auto& call : server_.Of("Release")) EXPECT_EQ(call.args, std::vector<std::string>{"s7"});
  }
}

TEST_F(CommandTest, RestoreRootAcceptsTargetsBelowIt) {
  cfg_.RestoreRoot = path("Restore");
  fs::create_directories(cfg_.RestoreRoot);
  mode("restore");
  auto a = newAgent();
  // Both the root itself and a folder below it that does not exist yet must be accepted.
  for (const std::string& target : {cfg_.RestoreRoot, cfg_.RestoreRoot + "/job1/new"}) {
    SCOPED_TRACE(target);
    const Report r =
        run(*a, "restore",
            {{"storageId", "s1"}, {"repoName", "r"}, {"snapshot", "5eed1e55"}, {"target", target}});
    EXPECT_EQ(r.status, "done") << r.message;
  }
}

// The lock may wait for hours behind a job: the target is checked again
// once it is held, and restic gets the path that passed.
TEST_F(CommandTest, RestoreRootCheckedAgainOnceTheLockIsHeld) {
  const std::string root = path("Restore");
  const std::string outside = path("outside");
  fs::create_directories(root + "/job1");
  fs::create_directories(outside);
  cfg_.RestoreRoot = root;
  mode("restore");
  const Params params = {{"storageId", "s1"},
                         {"repoName", "r"},
                         {"snapshot", "5eed1e55"},
                         {"target", root + "/job1/new"}};
  // The swap comes while the restore waits: here, at the password fetch.
  server_.password = [&] {
    fs::remove_all(root + "/job1");
    fs::create_directory_symlink(outside, root + "/job1");
    return Result<std::string>("pw");
  };
  auto a = newAgent();
  Report r = run(*a, "restore", params);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "this device accepts restores only into " + root + " or a folder below it");
  EXPECT_TRUE(resticRuns().empty());
  EXPECT_TRUE(fs::is_empty(outside)) << "restored through the link";
  // The refusal happens after the mount, so the release made at scope exit still follows the
  // report.
  EXPECT_EQ(server_.Ops().back(), "Release");

  // A link that stays within the root is resolved before restic sees it.
  server_.Reset();
  fs::create_directories(root + "/real");
  // This link stays within the root. resolveWithinRoot returns the resolved path, so restic's
  // target (args[8]) is the canonical root plus "/real/job2", not the link.
  fs::create_directory_symlink(root + "/real", root + "/inside");
  Params inside = params;
  inside["target"] = root + "/inside/job2";
  r = run(*a, "restore", inside);
  ASSERT_EQ(r.status, "done") << r.message;
  ASSERT_EQ(resticRuns().size(), 1u);
  EXPECT_EQ(resticRuns()[0][8], fs::canonical(root).string() + "/real/job2");
}

// ---- The real restic --------------------------------------------------------------

using testsupport::tree;

TEST_F(CommandTest, BackupAndRestoreWithRealRestic) {
  ASSERT_NO_FATAL_FAILURE(useRealRestic());

  const fs::path src = dir_ / "src";
  writeFile((src / "a.txt").string(), "hello\n");
  writeFile((src / "private.key").string(), "secret\n");
  // The key file is set to owner read and write only. The in-place restore below must bring those
  // permissions back after they are widened.
  fs::permissions(src / "private.key", fs::perms::owner_read | fs::perms::owner_write);
  writeFile((src / "sub" / "deep.bin").string(), std::string(100000, 'z'));
  const auto want = tree(src);

  serveSources({src.string()});
  auto a = newAgent();
  a->refreshPaths(Context::Background());
  const JobResult job = a->runBackup(Context::Background(), "day", "", "2025-12-03");
  ASSERT_FALSE(job.err) << job.err.Text();
  // The snapshot id is read from the job record that runBackup wrote to jobs.json.
  const std::string snapshot = LoadJobs(path("jobs.json")).Last->Snapshot;
  ASSERT_FALSE(snapshot.empty());

  // Into a folder: the tree below it.
  const Params base = {{"storageId", "s1"}, {"repoName", "r"}, {"snapshot", snapshot}};
  Params into = base;
  into["target"] = path("out");
  Report r = run(*a, "restore", into);
  ASSERT_EQ(r.status, "done") << r.message;
  EXPECT_EQ(tree(path("out") + src.string()), want);

  // In place: changed and deleted files come back, with their permissions.
  writeFile((src / "a.txt").string(), "changed");
  fs::remove(src / "sub" / "deep.bin");
  fs::permissions(src / "private.key", fs::perms::all);
  // base has no target, so this is an in-place restore through the staging folder and
  // relocateInPlace.
  r = run(*a, "restore", base);
  ASSERT_EQ(r.status, "done") << r.message;
  EXPECT_EQ(tree(src), want);
  EXPECT_EQ(fs::status(src / "private.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(stagingLeft(), "");

  // A limited restore brings back only what it names.
  fs::remove(src / "a.txt");
  writeFile((src / "sub" / "deep.bin").string(), "changed");
  Params some = base;
  // Only a.txt is included. deep.bin, which was changed after the backup, must keep its new
  // content.
  some["paths"] = json::array({(src / "a.txt").string()});
  r = run(*a, "restore", some);
  ASSERT_EQ(r.status, "done") << r.message;
  EXPECT_EQ(readFile((src / "a.txt").string()), "hello\n");
  EXPECT_EQ(readFile((src / "sub" / "deep.bin").string()), "changed");

  // An estimate of the unchanged source adds little.
  r = run(*a, "estimate", {});
  ASSERT_EQ(r.status, "done") << r.message;
  EXPECT_EQ(r.result["filesNew"], 0);
  // RESTIC_CACHE_DIR is removed from the process environment at the end, so later tests in the
  // same process do not see it.
  os::Unsetenv("RESTIC_CACHE_DIR");
}

}  // namespace
}  // namespace tavo::agent
