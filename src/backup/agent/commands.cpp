// The operator's commands: polled from the write-server, handled one after
// another, each ended by exactly one report.
#include <optional>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "platform/secfile/secfile.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/sync.h"

namespace tavo::agent {

using namespace internal;

namespace {

using Params = std::map<std::string, nlohmann::json>;

// Runs its function when it goes out of scope.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() {
    if (fn_) fn_();
  }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Asks `mount` for the storage `storageID`. The server refuses to mount a
// storage it still holds mounted for this client (409). Only this agent
// mounts this client's storages, one at a time under its lock, so such a
// storage was left by an earlier run that never released it (stopped dead
// in a command, or its release lost on the way): it is released, and the
// mount asked once more. Without a storage id (the server's choice) there is
// nothing to release.
template <typename Mount>
auto mountReleasingLeftover(const std::string& storageID, const std::function<void()>& release,
                            const Mount& mount) {
  auto r = mount();
  if (r || storageID.empty() || !Is(r.error(), server::ErrConflict)) return r;
  Logf("storage {}: still mounted by an earlier run: released", storageID);
  release();
  return mount();
}

}  // namespace

namespace internal {

std::string textParam(const Params& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

void removeLeftStaging(const std::string& record) {
  auto text = os::ReadFile(record);
  if (!text) {
    if (!IsNotExist(text.error())) Logf("restore: {}", text.error().Text());
    return;
  }
  // Only a folder that a restore made is removed: an absolute path whose
  // last element is "tavo-restore-...".
  const std::string folder = TrimSpace(*text);
  const std::size_t cut = folder.find_last_of("/\\");
  const bool absolute = !folder.empty() && (folder[0] == '/' || HasPrefix(folder.substr(1), ":\\"));
  if (!absolute || cut == std::string::npos ||
      !HasPrefix(std::string_view(folder).substr(cut + 1), "tavo-restore-")) {
    Logf("restore: {} names no staging folder: {}", record, Quote(folder));
  } else if (!os::Lexists(folder)) {
    // Removed already, only the record was left.
  } else if (Error err = os::RemoveAll(folder)) {
    Logf("restore: cannot remove {}, left by a restore that was cut short: {}", folder,
         err.Text());
    return;
  } else {
    Logf("restore: removed {}, left by a restore that was cut short", folder);
  }
  static_cast<void>(os::RemoveAll(record));
}

std::string cycleParam(const Params& params) {
  const std::string kind = textParam(params, "cycle");
  if (kind == "ds" || kind == "day" || kind == "week" || kind == "month" || kind == "continuous") {
    return kind;
  }
  return "day";
}

}  // namespace internal

void Agent::commandLoop(const Context& ctx) {
  Ticker ticker(timing.CommandPeriod);
  bool failing = false;
  std::optional<Time> failureLogged;
  while (ticker.Wait(ctx)) {
    resend(ctx);
    auto commands = api->Commands(ctx);
    if (!commands) {
      if (ctx.Done()) return;
      failing = true;
      const Time t = clock();
      if (!failureLogged || t - *failureLogged > std::chrono::seconds(60)) {
        Logf("command poll failed (cannot reach write-server {}): {}", cfg.WriteBaseURL,
             commands.error().Text());
        failureLogged = t;
      }
      continue;
    }
    if (failing) {
      Logf("command poll recovered (write-server {} reachable)", cfg.WriteBaseURL);
      failing = false;
    }
    for (const server::Command& c : *commands) {
      // Commands left when the agent stops stay pending on the server.
      if (ctx.Done()) return;
      // Handled already: the server lists it until its report, kept here
      // to be sent again, reaches it.
      if (reportPending(c.ID)) continue;
      handleCommand(ctx, c.ID, c.Command, c.Params);
    }
  }
}

void Agent::handleCommand(const Context& ctx, const std::string& id, const std::string& command,
                          const Params& params) {
  if (command == "listdir") {
    handleListDir(ctx, id, params);
  } else if (command == "restore") {
    handleRestore(ctx, id, params);
  } else if (command == "run-now") {
    refreshPaths(ctx);
    handleRunNow(ctx, id, params);
  } else if (command == "estimate") {
    refreshPaths(ctx);
    handleEstimate(ctx, id, params);
  } else {
    report(ctx, id, "error", nullptr, "unknown command");
  }
}

void Agent::handleListDir(const Context& ctx, const std::string& id, const Params& params) {
  const std::string path = textParam(params, "path");
  if (path.empty()) {
    report(ctx, id, "done", {{"dirs", listRoots()}, {"path", ""}}, "");
    return;
  }
  const std::string folder = os::kSeparator == '\\' ? cleanWindows(path) : cleanPosix(path);
  auto dirs = listDirs(folder);
  if (!dirs) {
    report(ctx, id, "error", nullptr, dirs.error().Text());
    return;
  }
  report(ctx, id, "done", {{"dirs", *dirs}, {"path", folder}}, "");
}

void Agent::handleEstimate(const Context& ctx, const std::string& id, const Params& params) {
  MutexLock lock(mu);
  if (backupPaths.empty()) {
    report(ctx, id, "error", nullptr, ErrNoSourcePaths.Text());
    return;
  }
  const std::string storageID = textParam(params, "storageId");
  auto mount = mountReleasingLeftover(
      storageID, [&] { release(ctx, storageID); },
      [&] { return api->Estimate(ctx, cycleParam(params), storageID); });
  if (!mount) {
    report(ctx, id, "error", nullptr, mount.error().Text());
    return;
  }
  if (mount->Waiting) {
    report(ctx, id, "error", nullptr, "waiting for storage: " + mount->Reason);
    return;
  }
  AtExit released([&] { release(ctx, mount->StorageID); });

  auto password = api->Password(ctx);
  if (!password) {
    report(ctx, id, "error", nullptr, password.error().Text());
    return;
  }
  auto [stats, err] = runner(mount->RepoPath, *password).Estimate(ctx, backupPaths, backupExcludes);
  if (err) {
    report(ctx, id, "error", nullptr, err.Text());
    return;
  }
  report(ctx, id, "done", {{"bytes", stats.BytesAdded}, {"filesNew", stats.FilesNew}}, "");
}

void Agent::handleRunNow(const Context& ctx, const std::string& id, const Params& params) {
  JobResult r = runBackup(ctx, cycleParam(params), textParam(params, "storageId"), "");
  if (r.err) {
    report(ctx, id, "error", nullptr, r.err.Text());
    return;
  }
  report(ctx, id, "done", {{"ran", true}}, "");
}

void Agent::handleRestore(const Context& ctx, const std::string& id, const Params& params) {
  const std::string storageID = textParam(params, "storageId");
  const std::string repoName = textParam(params, "repoName");
  const std::string snapshot = textParam(params, "snapshot");
  std::string target = textParam(params, "target");
  if (target.empty()) target = "/";
  std::vector<std::string> includes;
  if (auto it = params.find("paths"); it != params.end() && it->second.is_array()) {
    for (const auto& p : it->second) {
      if (p.is_string()) includes.push_back(resticIncludePath(p.get<std::string>()));
    }
  }

  if (storageID.empty() || repoName.empty() || snapshot.empty()) {
    report(ctx, id, "error", nullptr, "missing storageId/repoName/snapshot");
    return;
  }
  if (!restic::ValidSnapshotID(snapshot)) {
    report(ctx, id, "error", nullptr,
           fmt::format("{}: {}", restic::ErrSnapshotID.Text(), Quote(snapshot)));
    return;
  }
  const std::string outsideRoot =
      "this device accepts restores only into " + cfg.RestoreRoot + " or a folder below it";
  if (!cfg.RestoreRoot.empty() && !ResolvedWithinRoot(cfg.RestoreRoot, target)) {
    report(ctx, id, "error", nullptr, outsideRoot);
    return;
  }

  MutexLock lock(mu);
  auto waiting = mountReleasingLeftover(
      storageID, [&] { release(ctx, storageID); }, [&] { return api->Mount(ctx, storageID); });
  if (!waiting) {
    report(ctx, id, "error", nullptr, waiting.error().Text());
    return;
  }
  if (*waiting) {
    report(ctx, id, "error", nullptr, ErrWaitingForStorage.Text());
    return;
  }
  AtExit released([&] { release(ctx, storageID); });

  auto password = api->Password(ctx);
  if (!password) {
    report(ctx, id, "error", nullptr, password.error().Text());
    return;
  }
  const restic::Runner r = runner("/" + storageID + "/" + repoName, *password);

  // The lock may have waited long behind a job: the target is checked again
  // now, and restic gets the path that passed the check.
  if (!cfg.RestoreRoot.empty()) {
    auto checked = resolveWithinRoot(cfg.RestoreRoot, target);
    if (!checked) {
      report(ctx, id, "error", nullptr, outsideRoot);
      return;
    }
    target = *checked;
  }

  if (target == "/") {
    // Staged on the destination's own file system, so that restored entries
    // move by a rename and keep everything restic gave them.
    auto folder = makeStagingDir(includes);
    if (!folder) {
      report(ctx, id, "error", nullptr, folder.error().Text());
      return;
    }
    // Recorded while it exists: nothing else would find it after a kill.
    const std::string record =
        jobsPath.empty() ? "" : os::JoinPath(os::DirName(jobsPath), kStagingRecord);
    if (!record.empty()) {
      if (Error err = secfile::WriteFile(record, *folder + "\n", 0600)) {
        Logf("restore: cannot record the staging folder {}: {}", *folder, err.Text());
      }
    }
    AtExit removed([&] {
      if (Error err = os::RemoveAll(*folder)) {
        Logf("restore: cannot remove the staging folder: {}", err.Text());
      } else if (!record.empty()) {
        static_cast<void>(os::RemoveAll(record));
      }
    });
    Error err = r.Restore(ctx, snapshot, *folder, includes);
    if (!err) err = relocateInPlace(*folder);
    if (err) {
      report(ctx, id, "error", nullptr, err.Text());
      return;
    }
  } else if (Error err = r.Restore(ctx, snapshot, target, includes)) {
    report(ctx, id, "error", nullptr, err.Text());
    return;
  }
  report(ctx, id, "done", {{"restored", true}}, "");
}

}  // namespace tavo::agent
