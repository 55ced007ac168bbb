// What the agent module shares between its files and with its tests: the
// agent itself, the ledger, the job records' writer, and the command and
// path helpers of browse and restore.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/config/seal.h"
#include "backup/hooks/hooks.h"
#include "backup/restic/restic.h"
#include "backup/schedule/schedule.h"
#include "common/crypto.h"
#include "common/sync.h"
#include "platform/secfile/secfile.h"

namespace tavo::agent {

namespace internal {

// The time at `key` of a record: an RFC 3339 text, empty for none.
Error decodeTime(const nlohmann::json& obj, std::string_view key, Time& out);

// The records of a jobs.json text; both absent when it does not decode.
JobRecords decodeJobs(std::string_view text);
// jobs.json's content: indented by two blanks, ending in a line feed.
std::string encodeJobs(const JobRecords& records);
// The job's message as recorded: its first 1024 bytes, without a character
// that the cut would split.
std::string cutMessage(std::string_view message);

// Rewrites `path` with this job as the last one (and as the last good one
// unless its status is "error"). Does nothing for an empty path; a failed
// write is only logged.
void recordJob(const std::string& path, std::string_view kind, std::string_view jobID,
               std::string_view status, std::string_view snapshot, std::string_view message,
               Time started, Time ended);

// ---- The running job's progress ---------------------------------------------

// progress.json's content: the record with its writer, indented by two blanks.
std::string encodeProgress(const Progress& p);
// The record in a progress file, whoever wrote it.
Result<Progress> decodeProgress(std::string_view text);

// What distinguishes a process from a later one with the same pid: on Linux
// the boot and its start time since the boot. Empty when there is no such
// process. (Platform file.)
std::string processStartMark(std::int64_t pid);

// Keeps the progress file of one job: written from restic's status lines at
// most once per `every` of the clock, the first one at once, and removed
// when this goes. A failed write is logged once and not retried.
class ProgressFile {
 public:
  ProgressFile(std::string path, Progress job, Clock clock,
               Duration every = std::chrono::seconds(1));
  ~ProgressFile();
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;

  void Update(const restic::Status& s);

 private:
  const std::string path_;
  Progress p_;
  const Clock clock_;
  const Duration every_;
  bool written_ = false;
  bool failed_ = false;
};

// ---- The ledger (ledger.json) ---------------------------------------------

// Kind of cycle to the date of the last closed cycle of that kind: every
// cycle of the kind up to that date is closed. Dates compare as text.
struct Ledger {
  std::string path;
  std::map<std::string, std::string> dates;

  // Records `date` for `kind` when it is later than what is recorded, and saves.
  void close(std::string_view kind, std::string_view date);
  // Writes the whole ledger; a failure is only logged, the memory keeps it.
  void save() const;
  // True when the cycle of `kind` on `date` is closed.
  bool closed(std::string_view kind, std::string_view date) const;
};

// The ledger at `path` (ledger.json in the state folder). A missing,
// unreadable or undecodable file gives an empty ledger; the last two are logged.
Ledger loadLedger(const std::string& path);
// Compact JSON with sorted keys and no line end.
std::string encodeLedger(const Ledger& l);

// How long backups are held off after an installer was started.
inline constexpr Duration kUpdateHold = std::chrono::minutes(15);
// Continuous backups run at most this often.
inline constexpr Duration kContinuousEvery = std::chrono::minutes(15);

// What backup returns and the rest of the job completes.
struct JobOutcome {
  std::string status;  // "ok" or "error"
  restic::Stats stats;
  std::string message;
  Error err;
};

// A report to the server that did not get through: the end of a job or the
// result of a command, sent again until the server has it.
struct PendingReport {
  bool jobEnd = false;  // else a command result
  std::string id;       // the job's or the command's
  std::string status;
  nlohmann::ordered_json payload;  // the statistics, or the result
  std::string message;
};

// At most this many reports wait; beyond it the oldest is given up.
inline constexpr std::size_t kMaxPendingReports = 256;

// What runBackup tells its caller.
struct JobResult {
  bool closed = false;  // the cycle needs no further attempt
  Duration retryAfter{0};
  Error err;
};

// ---- Commands and paths ---------------------------------------------------

// The kind a command asks for: one of the five kinds exactly, else "day".
std::string cycleParam(const std::map<std::string, nlohmann::json>& params);
// A parameter that should be a text; empty when missing or of another type.
std::string textParam(const std::map<std::string, nlohmann::json>& params, const std::string& key);

// The folders a listing without a path offers: the drives that answer on
// Windows, the file-system root elsewhere.
std::vector<std::string> listRoots();

// The folders directly in `folder` (not links, not names beginning with "."),
// as full paths sorted as bytes; the listing's error otherwise.
Result<std::vector<std::string>> listDirs(const std::string& folder);

// A restore's include path in restic's form for the running system.
std::string resticIncludePath(std::string_view path);
// Windows paths in restic's form: C:\Users\anna is /C/Users/anna.
std::string windowsIncludePath(std::string_view path);

// Whether `path` is `root` or below it, both absolute and cleaned, compared
// byte for byte, in the running system's path rules.
bool WithinRoot(std::string_view root, std::string_view path);
bool withinRootWindows(std::string_view root, std::string_view path);
bool withinRootPosix(std::string_view root, std::string_view path);
// The same after resolving links: the root's real path, and the real path of
// the target's nearest existing ancestor.
bool ResolvedWithinRoot(std::string_view root, std::string_view target);
// The target as ResolvedWithinRoot checked it (its nearest existing ancestor
// replaced by that ancestor's real path); none when the check fails.
std::optional<std::string> resolveWithinRoot(std::string_view root, std::string_view target);

// Lexical cleaning of paths: "." and ".." resolved, separators collapsed.
std::string cleanPosix(std::string_view path);
std::string cleanWindows(std::string_view path);
// The length of the leading drive ("C:") or share ("\\host\share").
std::size_t volumeNameLen(std::string_view path);

// Windows snapshots restored to "/" hold one folder per drive letter:
// "C/Users/anna/a.txt" belongs at C:\Users\anna\a.txt. None for what is
// not below such a folder.
std::optional<std::string> windowsDriveDestination(std::string_view relative, bool folder);

// Moves everything below `folder` onto the same relative paths below the
// existing folder `destination`, in lexical order; the first error stops it.
// Nothing is followed on either side: a folder of the destination that is a
// link is refused, and every name is created, replaced or removed relative
// to a folder opened without links. A missing folder is moved whole; a file,
// link or special file replaces what is there. Where a move is impossible
// (another file system) the entry is re-created as what it is, with the
// owner, group, mode and times restic gave it, set-id bits only with the
// original owner (platform file).
Error relocateTree(const std::string& folder, const std::string& destination);
Error relocateWindowsDriveTree(const std::string& folder);
// The in-place relocation of the running system.
Error relocateInPlace(const std::string& folder);
// Copies the entry `source`, whatever it is and without following it, over
// `destination`, keeping what relocateTree keeps (platform file).
Error copyFile(const std::string& source, const std::string& destination);
// A new private folder "<prefix>..." in `parent`.
Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix);

// The deepest folder that every include path of an in-place restore lies in
// (restic's patterns cut before their first wildcard); "/" without includes.
std::string topDestination(const std::vector<std::string>& includes);
// Where an in-place restore is staged: a new private folder
// "tavo-restore-..." beside the top destination, on its file system, in a
// folder that no other account can change (platform file).
Result<std::string> makeStagingDir(const std::vector<std::string>& includes);
// The file in the state folder that names the staging folder while a
// restore uses it, so that a start after a restore cut short (the agent
// killed, the machine off) removes what is left of it.
inline constexpr std::string_view kStagingRecord = "restore-staging";
// Removes the staging folder that `record` names, then the record; the
// record stays when the folder could not be removed, for the next start.
void removeLeftStaging(const std::string& record);

// ---- Certificate renewal ----------------------------------------------------

// The certificate of the first PEM block of the file, which must be a
// "CERTIFICATE" ("<path> holds no certificate" otherwise); a read error as it is.
Result<crypto::Certificate> readCertificate(const std::string& path);
// The server's new certificate once it passed the checks, in their order;
// else the reason to refuse it.
Result<crypto::Certificate> checkRenewed(std::string_view certPEM, std::string_view keyPEM,
                                         const crypto::Certificate& current);

// The record of a renewal being installed, kept beside the key file until
// every identity file holds the new certificate; empty without a key file.
std::string pendingPath(const config::Config& cfg);

// One identity file with its new content, in the order the files are swapped in.
struct IdentityFile {
  std::string path;
  std::string content;
  unsigned perm;
};

// How the identity files are replaced: each new file is staged whole, then
// swapped in. The defaults are the secure file replacement; tests fail steps.
class IdentityWriter {
 public:
  virtual ~IdentityWriter() = default;
  virtual Result<secfile::File> stage(const std::string& path, std::string_view data,
                                      unsigned perm);
  virtual Error swap(secfile::File& f, const std::string& path);
  // A whole file written in one step (the record), and a file removed.
  virtual Error write(const std::string& path, std::string_view data);
  virtual Error remove(const std::string& path);
};

// Brings the identity files into agreement: of the unfinished renewal, the
// combined file and the certificate file with the key file, those that hold
// a certificate with its own key are candidates; the one valid longest (the
// files in use on a tie) is written to every file that holds another, and
// the record of the renewal goes. What was done is logged; when everything
// agrees nothing is written or logged.
// An unfinished enrolment's record also brings its agent.json, written to
// `configPath` (ConfigFile() when empty); `configRewritten`, when given, is
// then set (the configuration in use is out of date).
Error repairIdentity(const config::Config& cfg, IdentityWriter& w,
                     bool* configRewritten = nullptr, const std::string& configPath = {});
// The identity files (`files`: the key `keyPEM`, the certificate `certPEM`,
// the CA `caPEM` and the combined file) and agent.json of a new enrolment,
// as one change: all are staged, then a record of the whole (the identity with the agent.json
// text) is written in one step, then each is swapped in and the record
// removed. A failure before the record changes nothing; from the record on,
// what a kill leaves is finished by repairIdentity at the next start.
// `staged` is the new agent.json (config::StageSave); it is swapped in last,
// or discarded.
Error installEnrolment(const config::Config& cfg, std::string_view keyPEM,
                       std::string_view certPEM, std::string_view caPEM,
                       const std::vector<IdentityFile>& files, IdentityWriter& w,
                       config::StagedConfig& staged);
// Whether repairIdentity has anything to do.
bool identityNeedsRepair(const config::Config& cfg);

// The variable that moves the certificate check earlier: a number of
// seconds (1 to 21600) for the check period, which also caps the first wait.
inline constexpr std::string_view kRenewCheckVariable = "TAVO_RENEW_CHECK_SECONDS";
Result<Timing> withRenewCheck(Timing t, std::string_view value);

class AgentPeer;

}  // namespace internal

// One run of the agent: the loops Run starts and the steps they take. Its
// state is private; tests reach it through internal::AgentPeer.
class Agent {
 public:
  // Loads the ledger and names the job records in Options::stateFolder
  // (config's state folder when empty).
  Agent(config::Config cfg, WriteServer& api, std::string resticBin, Options opts = {});

  // ---- Run loop and scheduler
  void scheduleLoop(const Context& ctx);
  void scheduleOnce(const Context& ctx);
  // Replaces the source paths and exclusions from a fresh schedule; a failure
  // changes nothing and is not logged.
  void refreshPaths(const Context& ctx);
  // The updater's install step: waits for a running job, starts the
  // installer and holds off backups for a while when it started.
  Error installUpdate(const std::function<Error()>& platformInstall);
  // The update loop Run starts when none is given: the updater made by
  // NewUpdater, installing through installUpdate (update.cpp).
  void updateLoop(const Context& ctx);
  Time clock() const;

  // ---- Backup job
  internal::JobResult runBackup(const Context& ctx, const std::string& kind,
                                const std::string& storageID, const std::string& date);

  // ---- Commands
  void commandLoop(const Context& ctx);
  void handleCommand(const Context& ctx, const std::string& id, const std::string& command,
                     const std::map<std::string, nlohmann::json>& params);

  // ---- Certificate renewal
  void renewLoop(const Context& ctx);
  // Nothing when no renewal was due or it succeeded.
  Error renewIfDue(const Context& ctx);
  // Replaces the identity files with the new key, certificate and CA.
  Error installCertificate(const std::string& keyPEM, const std::string& certPEM,
                           const std::string& caPEM) TAVO_REQUIRES(mu);

 private:
  friend class internal::AgentPeer;

  bool heldBack(const std::string& key);
  void tried(std::string_view name, const std::string& key, bool closed, Duration retryAfter,
             const Error& err);
  // Removes the "day" entry when the "ds" cycle has just been turned on.
  void forgetDailyOfDs(const schedule::Settings& settings);

  // `onStatus` hears restic's progress.
  internal::JobOutcome backup(const Context& agentCtx, const Context& jobCtx,
                              const std::string& jobID, const std::string& kind,
                              const std::string& repoPath,
                              const std::function<void(const restic::Status&)>& onStatus = {})
      TAVO_REQUIRES(mu);
  internal::JobOutcome failed(const Context& ctx, const std::string& jobID,
                              const std::string& kind, Error err, restic::Stats stats);
  void keepalive(const Context& ctx, const std::string& jobID, const std::function<void()>& abort);
  // A token for reports that outlives the agent's stop, with a time limit.
  std::pair<Context, CancelFunc> detached(const Context& ctx) const;
  server::EndResult endJob(const Context& ctx, const std::string& jobID, const std::string& status,
                           const nlohmann::ordered_json& stats, const std::string& message);
  void report(const Context& ctx, const std::string& id, const std::string& status,
              const nlohmann::ordered_json& result, const std::string& message);
  void release(const Context& ctx, const std::string& storageID);
  // Keeps a report whose failure may pass (no answer, or a server error) to
  // be sent again; a refusal (4xx) is final.
  void keep(internal::PendingReport r, const Error& err);
  // Whether the report of the command `commandID` waits to be sent again.
  bool reportPending(const std::string& commandID);
  // Sends the kept reports again, oldest first, until one still fails.
  void resend(const Context& ctx);

  void handleListDir(const Context& ctx, const std::string& id,
                     const std::map<std::string, nlohmann::json>& params);
  void handleEstimate(const Context& ctx, const std::string& id,
                      const std::map<std::string, nlohmann::json>& params);
  void handleRestore(const Context& ctx, const std::string& id,
                     const std::map<std::string, nlohmann::json>& params);
  void handleRunNow(const Context& ctx, const std::string& id,
                    const std::map<std::string, nlohmann::json>& params);
  // A restic runner for the repository at `repoPath` below the write-server.
  restic::Runner runner(const std::string& repoPath, const std::string& password) const;

  const config::Config cfg;
  WriteServer* const api;
  const std::string resticBin;
  const hooks::Runner hooks;  // no hook folder: no hook ever runs

  // Held for the whole of every job, estimate, restore and update
  // installation; guards the four members below it.
  Mutex mu;
  std::vector<std::string> backupPaths TAVO_GUARDED_BY(mu);
  std::vector<std::string> backupExcludes TAVO_GUARDED_BY(mu);
  Time noPathsLogged TAVO_GUARDED_BY(mu){};
  Duration maxDuration TAVO_GUARDED_BY(mu){0};

  // The schedule loop's own state.
  Time lastContinuous{};
  internal::Ledger ledger;
  bool ledgerChecked = false;
  std::map<std::string, Time> backoff;

  Clock now;
  // Unix time in nanoseconds before which no backup starts.
  std::atomic<std::int64_t> updatingUntil{0};
  std::string jobsPath;

  Timing timing;
  const std::shared_ptr<internal::IdentityWriter> identityWriter;

  // Reports waiting to be sent again (the job and the command threads add).
  Mutex pendingMu;
  std::deque<internal::PendingReport> pending TAVO_GUARDED_BY(pendingMu);
};

namespace internal {

// What the tests reach inside an Agent.
class AgentPeer {
 public:
  explicit AgentPeer(Agent& a) : a_(a) {}
  // The guarded members, for a test that holds mu() or has no other thread.
  Mutex& mu() { return a_.mu; }
  std::vector<std::string>& backupPaths() TAVO_NO_THREAD_SAFETY_ANALYSIS { return a_.backupPaths; }
  std::vector<std::string>& backupExcludes() TAVO_NO_THREAD_SAFETY_ANALYSIS {
    return a_.backupExcludes;
  }
  Duration& maxDuration() TAVO_NO_THREAD_SAFETY_ANALYSIS { return a_.maxDuration; }
  Ledger& ledger() { return a_.ledger; }
  bool ledgerChecked() const { return a_.ledgerChecked; }
  std::map<std::string, Time>& backoff() { return a_.backoff; }
  std::atomic<std::int64_t>& updatingUntil() { return a_.updatingUntil; }

  std::pair<Context, CancelFunc> detached(const Context& ctx) const { return a_.detached(ctx); }
  void report(const Context& ctx, const std::string& id, const std::string& status,
              const nlohmann::ordered_json& result, const std::string& message) {
    a_.report(ctx, id, status, result, message);
  }
  void release(const Context& ctx, const std::string& storageID) { a_.release(ctx, storageID); }
  void resend(const Context& ctx) { a_.resend(ctx); }
  std::size_t pending() {
    MutexLock l(a_.pendingMu);
    return a_.pending.size();
  }
  // installCertificate as a renewal calls it: with the agent's lock.
  Error installCertificate(const std::string& keyPEM, const std::string& certPEM,
                           const std::string& caPEM) {
    MutexLock l(a_.mu);
    return a_.installCertificate(keyPEM, certPEM, caPEM);
  }

 private:
  Agent& a_;
};

}  // namespace internal

}  // namespace tavo::agent
