// Helpers shared by the agent's tests: a scripted write-server that records
// every call, a settable clock, a log capture, and a restic stand-in whose
// behaviour each test picks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "support/log_capture.h"
#include "support/restic.h"
#include "common/log.h"
#include "common/strings.h"

namespace tavo::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent;
using namespace agent::internal;

// 2025-12-03 (a Wednesday) at hh:mm UTC.
inline Time dec(int day, int hour, int minute) {
  using namespace std::chrono;
  // Builds a UTC time point from day, hour and minute in the fixed year and month; dec(3, 22, 5)
  // is clock_'s starting time, 22:05.
  return sys_days(year(2025) / December / day) + hours(hour) + minutes(minute);
}

// Answers of the write-server, built field by field.
inline server::StartResult startedJob(std::string jobID, std::string repoPath) {
  // Fields that are not set keep StartResult's defaults.
  server::StartResult s;
  s.JobID = std::move(jobID);
  s.RepoPath = std::move(repoPath);
  return s;
}
inline server::StartResult waitingJob(std::string reason, bool closed) {
  // A waiting answer carries no job ID or repository, only the reason and whether it is closed.
  server::StartResult s;
  s.Waiting = true;
  s.Reason = std::move(reason);
  s.Closed = closed;
  return s;
}
inline server::RepoMount repoMount(std::string repoPath, std::string storageID, bool waiting,
                                   std::string reason) {
  server::RepoMount m;
  m.RepoPath = std::move(repoPath);
  m.StorageID = std::move(storageID);
  m.Waiting = waiting;
  m.Reason = std::move(reason);
  return m;
}

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(Time t) : t_(t) {}
  Time Now() const {
    // Every access goes through mu_, because the agent's threads read Now while the test calls Set
    // or Advance.
    std::lock_guard l(mu_);
    return t_;
  }
  void Set(Time t) {
    std::lock_guard l(mu_);
    t_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    // duration_cast truncates d to Time's tick before adding it.
    t_ += std::chrono::duration_cast<Time::duration>(d);
  }
  Clock AsClock() {
    // The lambda captures this, so the FakeClock must outlive every copy of the returned Clock.
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time t_;
};

// One call the agent made on the write-server.
struct Call {
  std::string op;
  std::vector<std::string> args;
  // body is null unless the call sent stats (EndJob) or a result (ReportCommand).
  nlohmann::ordered_json body;       // stats or result
  bool ctxDone = false;              // the token had ended when the call was made
  // Measured against SteadyClock at record time; nullopt when the token has no deadline.
  std::optional<Duration> deadline;  // how far away the token's deadline was
};

// A write-server whose answers the test scripts; every call is recorded.
class FakeServer : public WriteServer {
 public:
  // Each std::function is the scripted answer of one operation; tests assign their own, and Reset
  // restores the defaults below.
  std::function<Result<server::ScheduleAnswer>()> schedule;
  std::function<Result<server::StartResult>(const std::string& kind, const std::string& storage,
                                            const std::string& date)>
      start;
  std::function<Result<bool>(const std::string& jobID)> keepalive;
  std::function<Result<std::string>()> password;
  std::function<Result<server::EndResult>(const std::string& jobID, const std::string& status)> end;
  std::function<Result<std::vector<server::Command>>()> commands;
  std::function<Error(const std::string& id)> reportCommand;
  std::function<Result<server::RepoMount>(const std::string& kind, const std::string& storage)>
      estimate;
  std::function<Result<bool>(const std::string& storage)> mount;
  std::function<Error(const std::string& storage)> release;
  std::function<Result<server::Renewed>(const std::string& csrPEM)> renew;

  FakeServer() { Reset(); }

  // Every answer back to its default, and no calls recorded.
  void Reset() {
    {
      std::lock_guard l(mu_);
      // The calls and the job counter are cleared under mu_; the answers are reassigned after the
      // lock is released.
      calls_.clear();
      jobs_ = 0;
    }
    schedule = [] { return Result<server::ScheduleAnswer>(server::ScheduleAnswer{}); };
    // The default start numbers its jobs: the first call gets job-1 with /repo/1, the second job-2
    // with /repo/2; the counter is under mu_ because the agent's threads may call it, and Reset
    // starts it at 1 again.
    start = [this](const std::string&, const std::string&, const std::string&) {
      std::lock_guard l(mu_);
      ++jobs_;
      return Result<server::StartResult>(
          startedJob("job-" + std::to_string(jobs_), "/repo/" + std::to_string(jobs_)));
    };
    keepalive = [](const std::string&) { return Result<bool>(false); };
    password = [] { return Result<std::string>("secret pw"); };
    end = [](const std::string&, const std::string&) {
      // By default an ended job is not final and is known to the server.
      return Result<server::EndResult>(server::EndResult{.Final = false, .Known = true});
    };
    commands = [] { return Result<std::vector<server::Command>>(std::vector<server::Command>{}); };
    reportCommand = [](const std::string&) { return Error(); };
    estimate = [](const std::string&, const std::string&) {
      return Result<server::RepoMount>(repoMount("/est/repo", "s-est", false, ""));
    };
    mount = [](const std::string&) { return Result<bool>(false); };
    release = [](const std::string&) { return Error(); };
    // Renewal fails unless a test scripts it, so a test that reaches renewal by accident sees an
    // error.
    renew = [](const std::string&) { return Result<server::Renewed>(Error::New("not scripted")); };
  }

  Result<server::ScheduleAnswer> Schedule(const Context& ctx) override {
    // Each override records the call first and then asks the scripted answer, so a call shows up
    // in Calls and wakes WaitFor even when its answer is an error.
    record(ctx, "Schedule", {});
    return schedule();
  }
  Result<server::StartResult> StartJob(const Context& ctx, std::string_view kind,
                                       std::string_view storageID,
                                       std::string_view cycleDate) override {
    record(ctx, "StartJob", {std::string(kind), std::string(storageID), std::string(cycleDate)});
    return start(std::string(kind), std::string(storageID), std::string(cycleDate));
  }
  Result<bool> Keepalive(const Context& ctx, std::string_view jobID) override {
    record(ctx, "Keepalive", {std::string(jobID)});
    return keepalive(std::string(jobID));
  }
  Result<std::string> Password(const Context& ctx) override {
    record(ctx, "Password", {});
    return password();
  }
  Result<server::EndResult> EndJob(const Context& ctx, std::string_view jobID,
                                   std::string_view status, const nlohmann::ordered_json& stats,
                                   std::string_view message) override {
    // The message is recorded with the arguments and the stats as the body; the scripted end only
    // sees the job ID and status.
    record(ctx, "EndJob", {std::string(jobID), std::string(status), std::string(message)}, stats);
    return end(std::string(jobID), std::string(status));
  }
  Result<std::vector<server::Command>> Commands(const Context& ctx) override {
    record(ctx, "Commands", {});
    return commands();
  }
  Error ReportCommand(const Context& ctx, std::string_view id, std::string_view status,
                      const nlohmann::ordered_json& result, std::string_view message) override {
    record(ctx, "ReportCommand", {std::string(id), std::string(status), std::string(message)},
           result);
    return reportCommand(std::string(id));
  }
  Result<server::RepoMount> Estimate(const Context& ctx, std::string_view kind,
                                     std::string_view storageID) override {
    record(ctx, "Estimate", {std::string(kind), std::string(storageID)});
    return estimate(std::string(kind), std::string(storageID));
  }
  Result<bool> Mount(const Context& ctx, std::string_view storageID) override {
    record(ctx, "Mount", {std::string(storageID)});
    return mount(std::string(storageID));
  }
  Error Release(const Context& ctx, std::string_view storageID) override {
    record(ctx, "Release", {std::string(storageID)});
    return release(std::string(storageID));
  }
  Result<server::Renewed> Renew(const Context& ctx, std::string_view csrPEM) override {
    record(ctx, "Renew", {std::string(csrPEM)});
    return renew(std::string(csrPEM));
  }
  // ResetConnections has no scripted answer and records under a background context, so its ctxDone
  // is false and it has no deadline.
  void ResetConnections() override { record(Context::Background(), "ResetConnections", {}); }

  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    // Returns a copy, so callers can iterate it while the agent keeps recording.
    return calls_;
  }
  // The calls of one operation, in order.
  std::vector<Call> Of(std::string_view op) const {
    std::vector<Call> out;
    // Of and Ops each work on one snapshot from Calls.
    for (auto& c : Calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // The operations called, in order, leaving out the polls.
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      // Commands and Keepalive repeat on timers, so leaving them out gives a stable sequence of
      // the other operations.
      if (c.op != "Commands" && c.op != "Keepalive") out.push_back(c.op);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Waits until `pred` holds for the recorded calls (at most 20 seconds).
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred) {
    std::unique_lock l(mu_);
    // The predicate is checked under mu_ at once and again after each notify from record; the
    // result is false after 20 seconds. Because mu_ is held, pred must use its argument and not
    // call Calls, Of or Ops, which lock mu_ again.
    return cv_.wait_for(l, 20s, [&] { return pred(calls_); });
  }

 private:
  void record(const Context& ctx, std::string op, std::vector<std::string> args,
              nlohmann::ordered_json body = nullptr) {
    // ctx.Done() is sampled when the call is made, not later.
    Call c{std::move(op), std::move(args), std::move(body), ctx.Done(), std::nullopt};
    if (auto d = ctx.Deadline()) c.deadline = *d - SteadyClock::now();
    {
      std::lock_guard l(mu_);
      calls_.push_back(std::move(c));
    }
    // Notifying after the lock is released lets WaitFor's waiter recheck without blocking on mu_.
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int jobs_ = 0;
};

// countOf takes a vector such as the one a WaitFor predicate receives, so it can run inside the
// predicate without locking.
inline int countOf(const std::vector<Call>& calls, std::string_view op) {
  int n = 0;
  for (const auto& c : calls) n += c.op == op ? 1 : 0;
  return n;
}

// A folder per test with an agent whose server, clock and restic stand in.
class AgentTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The order matters: log capture first, then config paths inside the temporary folder, then
    // the restic script as the default, which useRealRestic can replace.
    TempDirTest::SetUp();
    log_ = std::make_unique<LogCapture>();
    cfg_.ClientID = "client-1";
    cfg_.WriteBaseURL = "https://ws.test";
    cfg_.CAPath = path("ca.crt");
    cfg_.TLSClientPath = path("client.pem");
    useStandIn();
  }
  void TearDown() override {
    // The log capture is dropped before the base class tears down the temporary folder.
    log_.reset();
    TempDirTest::TearDown();
  }

  // The real restic on a local repository "repo" (password "secret pw"): the
  // agent names a REST repository, and a stand-in points restic at the local
  // one and passes everything else through.
  void useRealRestic() {
    auto bin = LookPath("restic");
    ASSERT_TRUE(bin) << "restic must be installed";
    // The restic cache goes into the temporary folder.
    os::Setenv("RESTIC_CACHE_DIR", path("cache"));
    TestCert cert;
    ASSERT_TRUE(makeCert(dir_.string(), cert));
    cfg_.CAPath = cert.cert;
    cfg_.TLSClientPath = cert.both;
    // The local repository is initialised with "secret pw", the password FakeServer's default
    // password answer returns.
    ASSERT_TRUE(run(*bin, {"init", "-r", path("repo")}, {"RESTIC_PASSWORD=secret pw"}));
    // shift 2 drops the first two arguments the agent passes, which this script takes to be the
    // repository, and puts -r with the local repository in their place.
    restic_ = script("restic-local", "shift 2\nexec " + *bin + " -r " + path("repo") + " \"$@\"");
  }

  // A restic stand-in: records its arguments and password, then acts as
  // the file "restic-mode" says (ok, partial, fail, slow, slowok, restore,
  // restorefail, restoreprivate; progress: a status line, then another once
  // the file "go" exists, then the summary once "go2" exists).
  void useStandIn() {
    const std::string d = dir_.string();
    // Each run appends its arguments one per line, followed by the end marker that resticRuns
    // splits on; target is the argument after --target. A missing or unknown mode prints the
    // summary and exits 0, and in progress mode each wait gives up after 400 × 0.05 s = 20 s.
    restic_ = script("restic", R"(
printf '%s\n' "$@" >> ")" + d + R"(/restic-args"
echo "<end of run>" >> ")" + d + R"(/restic-args"
printf '%s' "$RESTIC_PASSWORD" > ")" +
                                   d + R"(/restic-password"
mode=$(cat ")" + d + R"(/restic-mode" 2>/dev/null)
summary='{"message_type":"summary","files_new":2,"files_changed":1,"data_added":1234,"total_duration":0.5,"snapshot_id":"snap-1"}'
target=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--target" ]; then target="$a"; fi
  prev="$a"
done
case "$mode" in
  fail) echo "Fatal: repository is locked" >&2; exit 1 ;;
  partial) echo "$summary"; echo "error: open /src/locked: permission denied" >&2; exit 3 ;;
  slow) exec sleep 30 ;;
  slowok) sleep 0.4; echo "$summary" ;;
  progress)
    for step in 0.25:go 0.5:go2; do
      echo "{\"message_type\":\"status\",\"percent_done\":${step%%:*},\"total_files\":4,\"files_done\":1,\"total_bytes\":4000,\"bytes_done\":1000}"
      i=0
      while [ ! -e ")" + d + R"(/${step#*:}" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
    done
    echo "$summary" ;;
  restoreprivate)
    p="$target)" + d + R"(/inplace/private"
    mkdir -p "$p"
    printf 'secret' > "$p/secret.txt"
    chmod 0644 "$p/secret.txt"
    chown -R 65534:65534 "$p"
    chmod 0700 "$p" ;;
  restore|restorefail)
    mkdir -p "$target)" + d + R"(/inplace"
    printf 'restored' > "$target)" +
                                   d + R"(/inplace/a.txt"
    if [ "$mode" = restorefail ]; then echo "Fatal: wrong password" >&2; exit 1; fi ;;
  *) echo "$summary" ;;
esac)");
  }

  // The script reads restic-mode on every run, so a change applies to the next restic run.
  void mode(const std::string& m) { writeFile(path("restic-mode"), m); }

  // The argument lists of every restic run so far.
  std::vector<std::vector<std::string>> resticRuns() const {
    // runs starts with one open list; every marker closes the current list and opens another. For
    // "backup\n/src\n<end of run>\n" the loop gives [[backup, /src], []], and pop_back removes the
    // unfinished empty list. Empty argument lines are dropped.
    std::vector<std::vector<std::string>> runs(1);
    // No args file means restic has not run yet, so the result is empty.
    if (!fs::exists(path("restic-args"))) return {};
    for (const auto& line : Split(readFile(path("restic-args")), "\n")) {
      if (line == "<end of run>") {
        runs.emplace_back();
      } else if (!line.empty()) {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

  std::unique_ptr<Agent> newAgent() {
    Options o;
    // The agent gets the settable clock, the short timing periods and the temporary folder as its
    // state folder.
    o.now = clock_.AsClock();
    o.timing = timing_;
    o.stateFolder = dir_.string();
    return std::make_unique<Agent>(cfg_, server_, restic_, std::move(o));
  }

  // Schedule answers with these settings, zone and sources.
  void serve(const schedule::Settings& s, std::string zone = "UTC",
             std::vector<std::string> paths = {"/src"}, std::vector<std::string> excludes = {}) {
    // [=] copies s, zone, paths and excludes, so every Schedule call returns the same answer even
    // after serve's arguments are gone.
    server_.schedule = [=] {
      server::ScheduleAnswer a;
      a.Settings = s;
      a.TimeZone = zone;
      a.Sources = {paths, excludes};
      return Result<server::ScheduleAnswer>(a);
    };
  }

  // Every StartJob as "kind storage date".
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    // Each StartJob becomes its kind, storage ID and cycle date joined by single spaces.
    for (const auto& c : server_.Of("StartJob")) out.push_back(Join(c.args, " "));
    return out;
  }

  static schedule::Settings daily(std::int64_t window = 0) {
    schedule::Settings s;
    s.Weekdays = 127;
    // daily() fixes the backup time at 22:00 with the daily alternate enabled; window sets
    // ExecWindowHours and defaults to 0.
    s.BackupTime = "22:00";
    s.DailyAlternateEnabled = true;
    s.ExecWindowHours = window;
    return s;
  }

  config::Config cfg_;
  FakeServer server_;
  // The clock starts at 22:05, five minutes after daily()'s BackupTime.
  FakeClock clock_{dec(3, 22, 5)};
  // The periods are in milliseconds so that the agent's loops turn over quickly in a test; the
  // report limits stay in seconds.
  Timing timing_{.SchedulePeriod = 50ms,
                 .CommandPeriod = 20ms,
                 .KeepalivePeriod = 50ms,
                 .ReportLimit = 30s,
                 .StoppingReportLimit = 10s};
  std::unique_ptr<LogCapture> log_;
  std::string restic_;
};

}  // namespace tavo::testsupport
