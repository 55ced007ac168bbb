// restic, the outside backup program, run as a child process: finding a
// usable copy (or downloading the pinned release), checking its version,
// building its command lines, streaming its JSON output for the final summary
// and turning its failures into short readable messages.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/process.h"

namespace tavo::restic {

// A snapshot that Restore refuses: restic's form is "latest" or up to 64
// lower-case hexadecimal digits (an id or a prefix of one).
inline const Error ErrSnapshotID = Error::New("not a restic snapshot id");
bool ValidSnapshotID(std::string_view id);

// The outcome of a backup or estimate; sent inside the job's end report
// (without Unreadable).
struct Stats {
  std::int64_t FilesNew = 0;
  std::int64_t FilesChanged = 0;
  std::int64_t BytesAdded = 0;
  std::string SnapshotID{};
  double Duration = 0;  // seconds
  // What restic said about unreadable source files when it exited with 3.
  std::string Unreadable{};

  bool operator==(const Stats&) const = default;
};

// {"files_new", "files_changed", "bytes_added", "snapshot_id", "duration"}.
nlohmann::ordered_json ToJSON(const Stats& s);

// How far a running backup has come, from one of restic's status lines.
// Counts are never negative; totals grow while restic is still scanning.
struct Status {
  double Fraction = 0;  // 0 to 1
  std::int64_t FilesDone = 0;
  std::int64_t FilesTotal = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  double SecondsElapsed = 0;
  // restic's own estimate of the time left; negative when it gave none.
  double SecondsRemaining = -1;

  bool operator==(const Status&) const = default;
};

// One repository access, built fresh for every job or command.
struct Runner {
  std::string Bin{};
  std::string Repo{};
  std::string CACert{};
  std::string ClientCert{};
  // Reaches restic only through RESTIC_PASSWORD in its environment.
  std::string Password{};
  // Called from Backup and Estimate with each status line restic prints.
  std::function<void(const Status&)> OnStatus{};

  // A backup of `paths`, leaving out `excludes`. Statistics gathered so far
  // come back with an error too. restic's exit code 3 (some files unreadable)
  // is a success with Stats::Unreadable set.
  [[nodiscard]] std::pair<Stats, Error> Backup(const Context& ctx,
                                               const std::vector<std::string>& paths,
                                               const std::vector<std::string>& excludes) const;
  // The same run with "--dry-run": what a backup would add.
  [[nodiscard]] std::pair<Stats, Error> Estimate(const Context& ctx,
                                                 const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& excludes) const;
  // Restores `snapshot` into `target`, limited to `includes` when any. A
  // snapshot not in restic's form fails with ErrSnapshotID and runs nothing.
  Error Restore(const Context& ctx, std::string_view snapshot, std::string_view target,
                const std::vector<std::string>& includes) const;

  // The whole argument list: repository and TLS options, the extra options
  // cached for Bin, then `op`.
  std::vector<std::string> args(const std::vector<std::string>& op) const;
  // The child to start: Bin with args(op) and childEnv of this process's
  // environment. Streams are left for the caller to choose.
  ProcessSpec cmd(const std::vector<std::string>& op) const;
  // Backup and estimate: runs restic with --json and keeps the last summary.
  std::pair<Stats, Error> backupJSON(const Context& ctx, const std::vector<std::string>& paths,
                                     const std::vector<std::string>& excludes, bool dryRun) const;
};

// The path of a usable restic: `configured` when it passes the version check,
// else the program beside this one, else one found in PATH, else the copy in
// the state folder's "bin", downloaded there when it is missing or unusable.
Result<std::string> Ensure(const Context& ctx, std::string_view configured);

// The version text last read from that program ("0.17.3"), or "" when it
// never passed the version check.
std::string Version(std::string_view path);

}  // namespace tavo::restic
