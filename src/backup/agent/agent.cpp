/*
 * Starts the backup agent and runs its schedule. Run seals the state folder, repairs the identity,
 * builds the write-server client unless one is given, finds restic and starts the log, then builds
 * an Agent and runs the update, renewal and schedule loops as tasks while the command loop runs on
 * the calling thread until the token ends. Each schedule tick fetches the server's answer, stores
 * the source paths and duration limit under `mu`, then runs the continuous backup and every due
 * cycle that the ledger has not closed and the backoff map does not hold back.
 */
#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"

#include <thread>

#include "backup/config/seal.h"
#include "platform/logfile/logfile.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/sync.h"

namespace tavo::agent {

using namespace internal;

namespace {

// The write-server client as the agent sees it.
class ClientServer final : public WriteServer {
 public:
  // Each override passes its arguments on to the owned client unchanged.
  explicit ClientServer(server::Client c) : c_(std::move(c)) {}

  Result<server::ScheduleAnswer> Schedule(const Context& ctx) override { return c_.Schedule(ctx); }
  Result<server::StartResult> StartJob(const Context& ctx, std::string_view kind,
                                       std::string_view storageID,
                                       std::string_view cycleDate) override {
    return c_.StartJob(ctx, kind, storageID, cycleDate);
  }
  Result<bool> Keepalive(const Context& ctx, std::string_view jobID) override {
    return c_.Keepalive(ctx, jobID);
  }
  Result<std::string> Password(const Context& ctx) override { return c_.Password(ctx); }
  Result<server::EndResult> EndJob(const Context& ctx, std::string_view jobID,
                                   std::string_view status, const nlohmann::ordered_json& stats,
                                   std::string_view message) override {
    return c_.EndJob(ctx, jobID, status, stats, message);
  }
  Result<std::vector<server::Command>> Commands(const Context& ctx) override {
    return c_.Commands(ctx);
  }
  Error ReportCommand(const Context& ctx, std::string_view id, std::string_view status,
                      const nlohmann::ordered_json& result, std::string_view message) override {
    return c_.ReportCommand(ctx, id, status, result, message);
  }
  Result<server::RepoMount> Estimate(const Context& ctx, std::string_view kind,
                                     std::string_view storageID) override {
    return c_.Estimate(ctx, kind, storageID);
  }
  Result<bool> Mount(const Context& ctx, std::string_view storageID) override {
    return c_.Mount(ctx, storageID);
  }
  Error Release(const Context& ctx, std::string_view storageID) override {
    return c_.Release(ctx, storageID);
  }
  Result<server::Renewed> Renew(const Context& ctx, std::string_view csrPEM) override {
    return c_.Renew(ctx, csrPEM);
  }
  void ResetConnections() override { c_.ResetConnections(); }

  // Run uses this to hand the client restic's version, which is only possible when Run built the
  // client itself.
  server::Client& client() { return c_; }

 private:
  server::Client c_;
};

// "21:35 UTC".
std::string hourMinuteUTC(Time t) {
  CivilTime c = ToCivilUTC(t);
  // A time of 9:05 UTC gives "09:05 UTC".
  return fmt::format("{:02}:{:02} UTC", c.hour, c.minute);
}

}  // namespace

std::unique_ptr<WriteServer> FromClient(server::Client client) {
  return std::make_unique<ClientServer>(std::move(client));
}

// An empty state folder falls back to config::StateFolder() for both ledger.json and jobs.json.
// The ledger is read once, here, and is not re-read later.
Agent::Agent(config::Config c, WriteServer& a, std::string bin, Options opts)
    : cfg(std::move(c)),
      api(&a),
      resticBin(std::move(bin)),
      hooks(tavo::hooks::Runner{}),
      ledger(internal::loadLedger(
          os::JoinPath(opts.stateFolder.empty() ? config::StateFolder() : opts.stateFolder,
                       "ledger.json"))),
      now(std::move(opts.now)),
      jobsPath(os::JoinPath(opts.stateFolder.empty() ? config::StateFolder() : opts.stateFolder,
                            "jobs.json")),
      timing(opts.timing),
      identityWriter(opts.identityWriter ? opts.identityWriter
                                         : std::make_shared<internal::IdentityWriter>()) {}

// Tests inject `now`; without it the system clock is used.
Time Agent::clock() const { return now ? now() : std::chrono::system_clock::now(); }

// ---- Schedule ---------------------------------------------------------------

void Agent::scheduleLoop(const Context& ctx) {
  Ticker ticker(timing.SchedulePeriod);
  while (ticker.Wait(ctx)) scheduleOnce(ctx);
}

void Agent::scheduleOnce(const Context& ctx) {
  auto answer = api->Schedule(ctx);
  if (!answer) {
    // A failure caused by stopping is expected and not logged.
    if (ctx.Done()) return;
    Logf("schedule fetch failed (cannot reach write-server {}): {}", cfg.WriteBaseURL,
         answer.error().Text());
    return;
  }
  // An answer without settings stores nothing, so paths from an earlier answer stay in use.
  if (!answer->Settings) return;
  const schedule::Settings& settings = *answer->Settings;
  {
    // These fields are shared with other threads; refreshPaths writes them under the same lock.
    MutexLock l(mu);
    backupPaths = answer->Sources.Paths;
    backupExcludes = answer->Sources.Excludes;
    maxDuration = settings.MaxDuration();
  }

  // The instant is cast to nanoseconds, then placed in the server's time zone, which decides which
  // cycles are due.
  const auto instant = std::chrono::time_point_cast<Duration>(clock());
  const schedule::Time current = schedule::InZone(instant, answer->TimeZone);

  // A stopping agent starts nothing more, continuous backups included.
  if (ctx.Done()) return;
  // lastContinuous advances only on success, so a failed continuous run is tried again on the next
  // tick unless the server's retry time holds it back.
  if (settings.ContinuousEnabled && clock() - lastContinuous >= kContinuousEvery &&
      !heldBack("continuous")) {
    JobResult r = runBackup(ctx, "continuous", "", "");
    tried("continuous", "continuous", r.closed, r.retryAfter, r.err);
    if (!r.err) lastContinuous = clock();
  }

  // This runs only on the first answer with settings in this process.
  if (!ledgerChecked) {
    forgetDailyOfDs(settings);
    ledgerChecked = true;
  }

  for (const schedule::Cycle& cycle : schedule::DueCycles(current, settings)) {
    // A stopping agent starts nothing more; what is left stays due.
    if (ctx.Done()) return;
    const std::string date = cycle.Day();
    // The backoff key joins kind and day, so a hold covers one cycle only; the continuous job uses
    // "continuous" as its key.
    const std::string key = cycle.Kind + "@" + date;
    if (ledger.closed(cycle.Kind, date) || heldBack(key)) continue;
    // With an execution window the server decides about cycles whose window
    // has passed here; without one they are left.
    if (!cycle.Open && settings.ExecWindowHours <= 0) continue;
    JobResult r = runBackup(ctx, cycle.Kind, "", date);
    tried(cycle.Kind, key, r.closed, r.retryAfter, r.err);
    // Only a closed result enters the ledger; any other result leaves the cycle due on later
    // ticks.
    if (r.closed) ledger.close(cycle.Kind, date);
  }
}

void Agent::refreshPaths(const Context& ctx) {
  auto answer = api->Schedule(ctx);
  if (!answer) return;
  MutexLock l(mu);
  backupPaths = answer->Sources.Paths;
  backupExcludes = answer->Sources.Excludes;
}

// An expired entry stays in the map until tried prunes it; this only compares times.
bool Agent::heldBack(const std::string& key) {
  auto it = backoff.find(key);
  return it != backoff.end() && clock() < it->second;
}

void Agent::tried(std::string_view name, const std::string& key, bool, Duration retryAfter,
                  const Error&) {
  const Time t = clock();
  // Expired holds are dropped on every attempt, which keeps the map from growing with old cycles.
  std::erase_if(backoff, [&](const auto& entry) { return entry.second <= t; });
  // With no retry time, no hold is set. This key's old hold had already expired, because heldBack
  // let it through, so it was just erased.
  if (retryAfter <= Duration::zero()) return;
  // For example, a retry after 90 s at 21:35:00 holds the key until 21:36:30 and logs "21:36 UTC".
  const Time until = t + std::chrono::duration_cast<Time::duration>(retryAfter);
  backoff[key] = until;
  Logf("job {} failed: the server tries it again, not before {}", name, hourMinuteUTC(until));
}

// When the settings run the Ds kind and the ledger has no Ds entry yet, the day-kind entry is
// dropped, so the ledger no longer counts that day as closed. The file is written only when
// something was erased.
void Agent::forgetDailyOfDs(const schedule::Settings& settings) {
  if (!settings.RunsDs()) return;
  if (ledger.dates.contains(std::string(schedule::KindDs))) return;
  if (ledger.dates.erase(std::string(schedule::KindDay)) == 0) return;
  ledger.save();
}

Error Agent::installUpdate(const std::function<Error()>& platformInstall) {
  // The lock is held while the install runs, so nothing under `mu` proceeds during it.
  MutexLock l(mu);
  if (Error err = platformInstall()) return err;
  // The hold is set only after a successful install, and it is stored atomically as nanoseconds
  // since the epoch.
  const Time until = clock() + std::chrono::duration_cast<Time::duration>(kUpdateHold);
  updatingUntil.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
  return {};
}

// ---- Run --------------------------------------------------------------------

Error Run(const Context& ctx, const config::Config& given, Options opts) {
  config::Config cfg = given;
  // The seal comes first: looking for restic runs the copy in the state
  // folder, which only a sealed folder keeps out of other accounts' reach,
  // and a renewal cut short is finished there before the client reads it.
  const std::string stateFolder =
      opts.stateFolder.empty() ? config::StateFolder() : opts.stateFolder;
  // A failed seal stops start-up before anything is written to the folder.
  Error sealed = opts.ensureStateDir ? opts.ensureStateDir() : config::EnsureStateDir();
  if (sealed) return Errorf("cannot secure {}: {}", stateFolder, sealed);
  if (!opts.identityWriter) opts.identityWriter = std::make_shared<internal::IdentityWriter>();
  bool configRewritten = false;
  (void)internal::repairIdentity(cfg, *opts.identityWriter, &configRewritten);
  // An enrolment finished just now brought its own agent.json.
  if (configRewritten) {
    if (auto loaded = config::Load()) {
      cfg = std::move(*loaded);
    } else {
      return Errorf("reading the enrolment's agent.json: {}", loaded.error());
    }
  }

  std::unique_ptr<WriteServer> owned;
  ClientServer* client = nullptr;
  WriteServer* api = opts.api;
  if (api == nullptr) {
    auto c = server::Client::New(cfg);
    if (!c) return c.error();
    auto made = std::make_unique<ClientServer>(std::move(*c));
    client = made.get();
    api = made.get();
    owned = std::move(made);
  }

  auto ensure = opts.ensureRestic ? opts.ensureRestic : restic::Ensure;
  auto bin = ensure(ctx, cfg.ResticPath);
  if (!bin) return bin.error();
  if (client != nullptr) client->client().SetResticVersion(restic::Version(*bin));

  const std::string logPath = opts.agentLog.empty() ? config::AgentLog() : opts.agentLog;
  if (opts.startLog) {
    opts.startLog(logPath);
  } else {
    logfile::Start(logPath);
  }

  // Empty loop options fall back to the Agent's renewal loop and the updater's loop.
  auto renewLoop = std::move(opts.renewLoop);
  if (!renewLoop) renewLoop = [](Agent& a, const Context& c) { a.renewLoop(c); };
  auto updateLoop = std::move(opts.updateLoop);
  if (!updateLoop) updateLoop = [](Agent& a, const Context& c) { a.updateLoop(c); };
  opts.stateFolder = stateFolder;
  // A non-empty value of the variable changes the renewal timing. An invalid value is logged and
  // ignored, so it never stops start-up.
  if (const std::string check = os::Getenv(std::string(kRenewCheckVariable)); !check.empty()) {
    auto t = withRenewCheck(opts.timing, check);
    if (t) {
      opts.timing = *t;
    } else {
      Logf("{} ignored: {}", kRenewCheckVariable, t.error().Text());
    }
  }
  // `opts` is moved only after the state folder and timing are settled, so the Agent sees the
  // resolved values.
  Agent a(cfg, *api, *bin, std::move(opts));

  Logf("tavo-agent started (client {}, write-server {}, restic {})", cfg.ClientID, cfg.WriteBaseURL,
       *bin);
  // A staging record left by an earlier run is removed before any loop can act on it.
  internal::removeLeftStaging(os::JoinPath(stateFolder, internal::kStagingRecord));

  // The loops end only when `ctx` does; none of them fails the others.
  TaskGroup loops(ctx);
  // Each body's end is turned into an empty error, so a loop that returns never cancels the group.
  const auto loop = [&](auto body) {
    loops.Go([body](const Context& c) {
      body(c);
      return Error{};
    });
  };
  if (cfg.AutoUpdateEnabled() && updateLoop) loop([&](const Context& c) { updateLoop(a, c); });
  loop([&](const Context& c) { renewLoop(a, c); });
  loop([&](const Context& c) { a.scheduleLoop(c); });

  // The command loop uses the group's context, so it ends with the other loops; Wait then joins
  // them.
  a.commandLoop(loops.ctx());

  (void)loops.Wait();
  Log("tavo-agent stopped");
  // Once the loops have started, Run always reports success.
  return {};
}

}  // namespace tavo::agent
