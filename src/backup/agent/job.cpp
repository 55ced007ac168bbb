// One backup job: opened on the write-server, kept alive while restic runs,
// stopped by its time limit, the server or the agent's stop, and always
// reported and recorded once it has a job id.
#include <algorithm>
#include <optional>
#include <thread>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/sync.h"

namespace tavo::agent {

using namespace internal;

namespace {

// An end report whose answer could not be read may not have reached the
// server: it is kept and sent again. A server that had it refuses the second
// one as a job that has ended already.
Error unreadEnd(const server::EndResult& answer) {
  // A readable answer counts as delivered whatever it says, so only an unreadable one becomes an
  // error that makes the caller keep the report.
  if (!answer.Unreadable) return {};
  return Error::New("end job: the server's answer could not be read");
}

// Gives the time as an integer nanosecond count so it can be compared with the atomic
// updatingUntil value.
std::int64_t unixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The job token's time limit: it cancels the job with ErrDurationTimeout
// when the limit passes first. A limit too far away to be reached is none.
class TimeLimit {
 public:
  // A zero or negative limit sets up nothing, so the job runs without a time limit.
  TimeLimit(Duration limit, CancelCauseFunc cancelJob) {
    if (limit <= Duration::zero()) return;
    const auto start = SteadyClock::now();
    // Skips limits that would overflow the steady clock when added to now, for example a limit
    // near Duration::max().
    if (limit >= SteadyClock::time_point::max() - start) return;
    timer_.emplace(WithTimeout(Context::Background(), limit));
    const Context timerCtx = timer_->first;
    // The hook runs on any end of timerCtx, including the destructor's cancel; checking for
    // ErrDeadlineExceeded keeps that cancel from stopping the job.
    hook_.emplace(timerCtx, [timerCtx, cancelJob = std::move(cancelJob)] {
      if (timerCtx.Err() == ErrDeadlineExceeded) cancelJob(ErrDurationTimeout);
    });
  }
  // Ends the timer when the limit was set up, so a job that finished in time is not cancelled
  // later.
  ~TimeLimit() {
    if (timer_) timer_->second();
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  std::optional<std::pair<Context, CancelFunc>> timer_;
  std::optional<OnCancel> hook_;
};

}  // namespace

JobResult Agent::runBackup(const Context& ctx, const std::string& kind,
                           const std::string& storageID, const std::string& date) {
  // Holds mu for the whole job, so runs through this method never overlap.
  MutexLock lock(mu);

  const Time t = clock();
  // While an update is pending, no job starts.
  if (unixNanos(t) < updatingUntil.load()) return {false, {}, ErrUpdating};
  if (backupPaths.empty()) {
    // Logs at most once an hour; the zero Time left by the reset below makes the first occurrence
    // log at once.
    if (t - noPathsLogged > std::chrono::hours(1)) {
      Logf("job {}: skipped — no source paths configured", kind);
      noPathsLogged = t;
    }
    return {false, {}, ErrNoSourcePaths};
  }
  noPathsLogged = Time{};

  auto start = api->StartJob(ctx, kind, storageID, date);
  if (!start) {
    Logf("job {}: start failed: {}", kind, start.error().Text());
    return {false, {}, start.error()};
  }
  // A closed cycle is reported as closed so the caller stops trying it; waiting for storage is not
  // closed and may be retried.
  if (start->Waiting) {
    if (start->Closed) {
      Logf("job {}: the cycle of {} is closed ({})", kind, date, start->Reason);
      return {true, {}, ErrCycleClosed};
    }
    Logf("job {}: waiting for storage ({})", kind, start->Reason);
    return {false, {}, ErrWaitingForStorage};
  }
  const std::string jobID = start->JobID;

  const Time started = clock();
  // The job context is a child of ctx, and its cause tells a time-limit stop apart from a server
  // abort, whose cause is empty.
  const auto job = WithCancelCause(ctx);
  const Context& jobCtx = job.first;
  const CancelCauseFunc& cancelJob = job.second;
  const Duration limit = maxDuration;
  std::optional<JobOutcome> outcome;
  {
    // Scoped to this block so the timer ends before the job context is cancelled below.
    TimeLimit deadline(limit, cancelJob);

    // The keepalives go on while the agent stops, until this job has ended.
    TaskGroup keeper(Context::Background());
    keeper.Go([this, &jobID, &cancelJob](const Context& alive) {
      // A server abort cancels the job with an empty cause, so the check below does not treat it
      // as a timeout.
      keepalive(alive, jobID, [&cancelJob] { cancelJob(Error()); });
      return Error{};
    });

    {
      // Kept while restic runs, for `status`; gone once the job has its outcome.
      std::optional<ProgressFile> progress;
      // The progress file sits beside the jobs file and is written only when a jobs path is
      // configured.
      if (!jobsPath.empty()) {
        progress.emplace(os::JoinPath(os::DirName(jobsPath), kProgressFile),
                         Progress{.Kind = kind, .Cycle = date, .JobID = jobID, .Started = started},
                         [this] { return clock(); });
      }
      // The agent context is passed for the password fetch, failure handling and logging, and the
      // job context for restic itself.
      outcome = backup(ctx, jobCtx, jobID, kind, start->RepoPath,
                       [&progress](const restic::Status& s) {
                         if (progress) progress->Update(s);
                       });
    }
    // Only a failed outcome is relabelled; a job that ends ok just as the limit passes stays ok.
    if (outcome->status != "ok" && Is(jobCtx.Cause(), ErrDurationTimeout)) {
      Logf("job {} ({}): stopped after its maximum duration of {}", kind, jobID,
           FormatDuration(limit));
      outcome->message = "durationTimeout";
      outcome->err = ErrDurationTimeout;
    }
    (void)hooks.Post(ctx, jobID, kind, outcome->status);

    // Keepalives stop only after the post hooks, so the server sees the job alive while they run.
    keeper.Cancel();
    (void)keeper.Wait();
  }
  // Releases the job context once the time limit and keepalives are gone; the empty cause changes
  // no outcome already set.
  cancelJob(Error());

  const JobOutcome& out = *outcome;
  // Every job with an id is reported here; a report that fails is queued for resending by endJob.
  const server::EndResult end =
      endJob(ctx, jobID, out.status, restic::ToJSON(out.stats), out.message);
  // The server gets "ok" for a run with unreadable files, but the local record says "partial".
  const bool partial = out.status == "ok" && !out.stats.Unreadable.empty();
  recordJob(jobsPath, kind, jobID, partial ? "partial" : out.status, out.stats.SnapshotID,
            out.message, started, clock());

  JobResult result;
  // Closed when the backup succeeded or the server says the job is final, even if it failed.
  result.closed = out.status == "ok" || end.Final;
  // A retry delay is set only from an answer the server sent and marked not final, for example 30
  // minutes from RetryAfterMinutes 30.
  if (end.Known && !end.Final) result.retryAfter = std::chrono::minutes(end.RetryAfterMinutes);
  if (out.err) {
    result.err = out.err;
    return result;
  }
  if (partial) {
    Logf("job {} ({}): partial, snapshot {} — some source files could not be read: {}", kind, jobID,
         out.stats.SnapshotID, out.stats.Unreadable);
  } else {
    Logf("job {} ({}): ok, snapshot {}", kind, jobID, out.stats.SnapshotID);
  }
  return result;
}

JobOutcome Agent::backup(const Context& agentCtx, const Context& jobCtx, const std::string& jobID,
                         const std::string& kind, const std::string& repoPath,
                         const std::function<void(const restic::Status&)>& onStatus) {
  // No hook folder is ever configured, so this never fails in practice; a
  // runner that refuses still fails the job rather than skipping its hooks.
  if (auto pre = hooks.Pre(jobCtx, jobID, kind); !pre) {
    return failed(agentCtx, jobID, kind, pre.error(), {});
  }
  // A password failure returns directly, without the stopping note that failed adds.
  auto password = api->Password(agentCtx);
  if (!password) {
    Logf("job {} ({}): password fetch failed: {}", kind, jobID, password.error().Text());
    return {"error", {}, "password fetch failed", password.error()};
  }
  restic::Runner r = runner(repoPath, *password);
  r.OnStatus = onStatus;
  auto [stats, err] = r.Backup(jobCtx, backupPaths, backupExcludes);
  // Stats are passed on even for a failed run, so the end report carries what restic did produce.
  if (err) return failed(agentCtx, jobID, kind, err, stats);
  return {"ok", stats, "", {}};
}

JobOutcome Agent::failed(const Context& ctx, const std::string& jobID, const std::string& kind,
                         Error err, restic::Stats stats) {
  // Once the agent context is done, every failure is marked as an interruption, whatever its own
  // cause.
  if (ctx.Done()) err = Errorf("interrupted, the agent is stopping: {}", err);
  Logf("job {} ({}): {}", kind, jobID, err.Text());
  return {"error", std::move(stats), err.Text(), err};
}

void Agent::keepalive(const Context& ctx, const std::string& jobID,
                      const std::function<void()>& abort) {
  Ticker ticker(timing.KeepalivePeriod);
  bool aborted = false;
  while (ticker.Wait(ctx)) {
    auto answer = api->Keepalive(ctx, jobID);
    // Failed calls and false answers are ignored, abort runs at most once, and the loop keeps
    // sending keepalives until ctx ends.
    if (!answer || !*answer || aborted) continue;
    aborted = true;
    Logf("job {}: abort requested", jobID);
    abort();
  }
}

restic::Runner Agent::runner(const std::string& repoPath, const std::string& password) const {
  // The repository is "rest:" followed by the base URL and repoPath, joined with no separator
  // added.
  return restic::Runner{.Bin = resticBin,
                        .Repo = "rest:" + cfg.WriteBaseURL + repoPath,
                        .CACert = cfg.CAPath,
                        .ClientCert = cfg.TLSClientPath,
                        .Password = password};
}

std::pair<Context, CancelFunc> Agent::detached(const Context& ctx) const {
  // Drops the caller's cancellation but keeps a deadline, StoppingReportLimit once the agent is
  // stopping, so reports still go out during shutdown.
  const Duration limit = ctx.Done() ? timing.StoppingReportLimit : timing.ReportLimit;
  return WithTimeout(WithoutCancel(ctx), limit);
}

server::EndResult Agent::endJob(const Context& ctx, const std::string& jobID,
                                const std::string& status, const nlohmann::ordered_json& stats,
                                const std::string& message) {
  const auto d = detached(ctx);
  auto answer = api->EndJob(d.first, jobID, status, stats, message);
  // The timeout is released right after the call.
  d.second();
  Error err = answer ? unreadEnd(*answer) : answer.error();
  if (err) {
    Logf("job {}: cannot report {} to the server: {}", jobID, Quote(status), err.Text());
    keep({.jobEnd = true, .id = jobID, .status = status, .payload = stats, .message = message},
         err);
    // An empty result leaves runBackup with no retry delay and closes the job only if it
    // succeeded.
    return {};
  }
  return *answer;
}

void Agent::report(const Context& ctx, const std::string& id, const std::string& status,
                   const nlohmann::ordered_json& result, const std::string& message) {
  const auto d = detached(ctx);
  Error err = api->ReportCommand(d.first, id, status, result, message);
  d.second();
  if (err) {
    Logf("command {}: cannot report {} to the server: {}", id, Quote(status), err.Text());
    keep({.jobEnd = false, .id = id, .status = status, .payload = result, .message = message}, err);
  }
}

void Agent::keep(PendingReport r, const Error& err) {
  // Refused reports are dropped, since the server will not take them again.
  if (Is(err, server::ErrRefused)) return;
  MutexLock l(pendingMu);
  // The queue is bounded: when full, the oldest report is logged and given up.
  if (pending.size() >= kMaxPendingReports) {
    const PendingReport& old = pending.front();
    Logf("{} {}: gave up reporting {} to the server", old.jobEnd ? "job" : "command", old.id,
         Quote(old.status));
    pending.pop_front();
  }
  pending.push_back(std::move(r));
}

bool Agent::reportPending(const std::string& commandID) {
  MutexLock l(pendingMu);
  // Only command reports are matched; a job end with the same id never counts.
  return std::any_of(pending.begin(), pending.end(), [&](const PendingReport& r) {
    return !r.jobEnd && r.id == commandID;
  });
}

void Agent::resend(const Context& ctx) {
  // Each report is taken off the queue under the lock and sent without it, so keep can run
  // meanwhile.
  while (!ctx.Done()) {
    PendingReport r;
    {
      MutexLock l(pendingMu);
      if (pending.empty()) return;
      r = std::move(pending.front());
      pending.pop_front();
    }
    const auto d = detached(ctx);
    Error err;
    if (r.jobEnd) {
      auto answer = api->EndJob(d.first, r.id, r.status, r.payload, r.message);
      err = answer ? unreadEnd(*answer) : answer.error();
    } else {
      err = api->ReportCommand(d.first, r.id, r.status, r.payload, r.message);
    }
    d.second();
    const std::string what = fmt::format("{} {}", r.jobEnd ? "job" : "command", r.id);
    if (!err) {
      Logf("{}: reported {} to the server", what, Quote(r.status));
    } else if (Is(err, server::ErrRefused)) {
      // Most likely the server had it: only its answer was lost.
      Logf("{}: the server refused the report {} sent again: {}", what, Quote(r.status), err.Text());
    } else {
      MutexLock l(pendingMu);
      // A report that still fails goes back to the front, keeping the order, and the rest wait for
      // the next call.
      pending.push_front(std::move(r));
      return;  // the server is not back yet: the next poll tries again
    }
  }
}

void Agent::release(const Context& ctx, const std::string& storageID) {
  const auto d = detached(ctx);
  Error err = api->Release(d.first, storageID);
  d.second();
  // A failed release is only logged, never queued for resending.
  if (err) Logf("storage {}: cannot release it: {}", storageID, err.Text());
}

}  // namespace tavo::agent
