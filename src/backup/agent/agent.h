// The backup agent's run loop: what is due and when (the schedule loop and
// its ledger), backup jobs framed by the write-server, the operator's
// commands (browse, estimate, restore, run now) and the local job records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/config/config.h"
#include "backup/server/server.h"
#include "backup/update/update.h"
#include "common/context.h"
#include "common/error.h"

namespace tavo::agent {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
// The source of the current time for the schedule, holds and records.
using Clock = std::function<Time()>;

// Why runBackup did not run a job, and the time limit's cause.
inline const Error ErrUpdating = Error::New("the agent is being updated");
inline const Error ErrNoSourcePaths = Error::New("no source paths configured");
inline const Error ErrCycleClosed = Error::New("cycle closed");
inline const Error ErrWaitingForStorage = Error::New("waiting for storage");
inline const Error ErrDurationTimeout = Error::New("durationTimeout");

// The agent's view of the write-server client, so that tests can stand in
// for the server. Implementations must allow calls from several threads.
class WriteServer {
 public:
  virtual ~WriteServer() = default;
  virtual Result<server::ScheduleAnswer> Schedule(const Context& ctx) = 0;
  virtual Result<server::StartResult> StartJob(const Context& ctx, std::string_view kind,
                                               std::string_view storageID,
                                               std::string_view cycleDate) = 0;
  // The abort flag.
  virtual Result<bool> Keepalive(const Context& ctx, std::string_view jobID) = 0;
  virtual Result<std::string> Password(const Context& ctx) = 0;
  virtual Result<server::EndResult> EndJob(const Context& ctx, std::string_view jobID,
                                           std::string_view status,
                                           const nlohmann::ordered_json& stats,
                                           std::string_view message) = 0;
  virtual Result<std::vector<server::Command>> Commands(const Context& ctx) = 0;
  virtual Error ReportCommand(const Context& ctx, std::string_view id, std::string_view status,
                              const nlohmann::ordered_json& result, std::string_view message) = 0;
  virtual Result<server::RepoMount> Estimate(const Context& ctx, std::string_view kind,
                                             std::string_view storageID) = 0;
  // The waiting flag.
  virtual Result<bool> Mount(const Context& ctx, std::string_view storageID) = 0;
  virtual Error Release(const Context& ctx, std::string_view storageID) = 0;
  virtual Result<server::Renewed> Renew(const Context& ctx, std::string_view csrPEM) = 0;
  virtual void ResetConnections() = 0;
};

// The write-server client behind the agent's view of it.
std::unique_ptr<WriteServer> FromClient(server::Client client);

// ---- Job records (jobs.json) ----------------------------------------------

struct JobRecord {
  std::string Kind;      // "kind"
  std::string JobID;     // "jobId"
  std::string Status;    // "status": "ok", "partial" or "error"
  std::string Snapshot;  // "snapshot", omitted when empty
  std::string Message;   // "message", omitted when empty; at most 1024 bytes
  Time StartedAt{};      // "startedAt"
  Time EndedAt{};        // "endedAt"
  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

struct JobRecords {
  std::optional<JobRecord> Last;    // "last": the most recent job
  std::optional<JobRecord> LastOk;  // "lastOk": the most recent one not in "error"
  friend bool operator==(const JobRecords&, const JobRecords&) = default;
};

// The records in `path`; both absent when the file is missing or unreadable.
JobRecords LoadJobs(const std::string& path);
// The records as jobs.json holds them: "last" and "lastOk", each omitted when absent.
nlohmann::ordered_json ToJSON(const JobRecords& records);
// The record reader behind LoadJobs, found by the JSON helpers.
Error DecodeJSON(const nlohmann::json& j, JobRecord& r);

// ---- The running job's progress (progress.json) ----------------------------

// What a backup job has done so far. The job keeps it in the state folder
// while restic runs, rewritten at most once a second, and removes it when it
// ends; the writer's process is named in it, so that the file of an agent
// that died is not taken for a running job.
struct Progress {
  std::string Kind{};                // "kind"
  std::string Cycle{};               // "cycle": the cycle's date; omitted when empty
  std::string JobID{};               // "jobId"
  Time Started{};                    // "started"
  Time Updated{};                    // "updated"
  double Percent = 0;                // "percent": 0 to 100
  std::int64_t FilesDone = 0;        // "filesDone"
  std::int64_t FilesTotal = 0;       // "filesTotal"
  std::int64_t BytesDone = 0;        // "bytesDone"
  std::int64_t BytesTotal = 0;       // "bytesTotal"
  double BytesPerSecond = 0;         // "bytesPerSecond": since the previous update
  std::optional<Time> EstimatedEnd{};  // "estimatedEnd": omitted when unknown
  std::int64_t Pid = 0;              // "pid": the writer
  std::string PidStart{};            // "pidStart": the writer's start, which a reused pid lacks
  friend bool operator==(const Progress&, const Progress&) = default;
};

// The file's name in the state folder.
inline constexpr std::string_view kProgressFile = "progress.json";

// The progress of the job that runs now; nullopt when the file is missing or
// unreadable, or when the process that wrote it has ended.
std::optional<Progress> LoadProgress(const std::string& path);
// The record without its writer's process: what `status` shows of it.
nlohmann::ordered_json ToJSON(const Progress& p);

// ---- The agent ------------------------------------------------------------

// The periods of the loops, and how long a report to the server may take.
struct Timing {
  Duration SchedulePeriod = std::chrono::seconds(60);
  Duration CommandPeriod = std::chrono::seconds(5);
  Duration KeepalivePeriod = std::chrono::seconds(10);
  // A report sent under a detached token: normally, and once the agent stops.
  Duration ReportLimit = std::chrono::seconds(30);
  Duration StoppingReportLimit = std::chrono::seconds(10);
  // The certificate check: first after this wait, then every period.
  Duration RenewFirstWait = std::chrono::minutes(2);
  Duration RenewPeriod = std::chrono::hours(6);
  // The update loop: its first check, its period, and the random extra
  // (below this) that lengthens each wait.
  Duration UpdateFirstWait = std::chrono::minutes(10);
  Duration UpdatePeriod = std::chrono::hours(6);
  Duration UpdateSpread = std::chrono::minutes(10);
};

// ---- Certificate renewal --------------------------------------------------

// Whether a certificate valid from `notBefore` to `notAfter` is renewed at
// `now`: once a third of its lifetime or less remains (30 days or less when
// it has no positive lifetime).
bool RenewDue(Time notBefore, Time notAfter, Time now);

// Defined in agent_internal.h: other modules only pass it on.
class Agent;
namespace internal {
class IdentityWriter;
}  // namespace internal

// What Run takes from its surroundings; every member has a working default,
// and tests replace them.
struct Options {
  // The clock of the schedule logic; the system clock when empty.
  Clock now;
  Timing timing;
  // A stand-in for the write-server; when null, Run builds the real client
  // from the configuration.
  WriteServer* api = nullptr;
  // restic::Ensure when empty.
  std::function<Result<std::string>(const Context&, std::string_view)> ensureRestic;
  // The sealing pass that must allow backups before anything is written;
  // config::EnsureStateDir when empty.
  std::function<Error()> ensureStateDir;
  // logfile::Start when empty.
  std::function<void(const std::string&)> startLog;
  // The state folder (ledger.json, jobs.json) and the log; config's paths when empty.
  std::string stateFolder;
  std::string agentLog;
  // The certificate-renewal loop and the update loop; each runs as a task of
  // Run until the token ends. The update loop runs only when the
  // configuration allows automatic updates. An absent renewal loop is
  // Agent::renewLoop; an absent update loop is the updater's own
  // (NewUpdater with the agent's installUpdate, at timing's pace).
  std::function<void(Agent&, const Context&)> renewLoop;
  std::function<void(Agent&, const Context&)> updateLoop;
  // How the identity files are replaced; the secure file replacement when
  // null (tests make single steps fail).
  std::shared_ptr<internal::IdentityWriter> identityWriter;
};

// The updater of this configuration: the running program's version, the
// manifest agent.json names (else the built-in one), the state folder's
// "update" folder, this platform's target and the default HTTPS client.
update::Updater NewUpdater(const config::Config& cfg, update::InstallFunc install);

// Prepares everything a job needs and runs the loops until `ctx` is
// cancelled. Returns an error only when start-up fails.
Error Run(const Context& ctx, const config::Config& cfg, Options opts = {});

}  // namespace tavo::agent
