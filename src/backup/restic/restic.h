// restic, the outside backup program, run as a child process: finding a
// usable copy (or downloading the pinned release), checking its version,
// building its command lines, streaming its JSON output for the final summary
// and turning its failures into short readable messages.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "common/process.h"
#include "common/sync.h"

namespace tavo::restic {

// Whether this build follows Windows conventions (program names, case-blind
// exclusions, the zip release) or POSIX ones.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The program's file name on the running system.
inline constexpr std::string_view kProgram = kWindows ? "restic.exe" : "restic";

// The release downloaded when no usable restic is found.
inline constexpr std::string_view kPinnedVersion = "0.17.3";
inline constexpr std::string_view kPinnedArch = "amd64";

// Scheme and host that publish restic's releases. A setting, so that tests
// (or a mirror) can serve the download from elsewhere.
inline constexpr std::string_view kDefaultReleaseHost = "https://github.com";
inline Synchronized<std::string> ReleaseHost{std::string(kDefaultReleaseHost)};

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

// One repository access, built fresh for every job or command.
struct Runner {
  std::string Bin{};
  std::string Repo{};
  std::string CACert{};
  std::string ClientCert{};
  // Reaches restic only through RESTIC_PASSWORD in its environment.
  std::string Password{};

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

// The exclusion options for the running system.
std::vector<std::string> ExcludeArgs(const std::vector<std::string>& patterns);

// The last `n` lines of `text`, cleaned by plainText and joined by blanks.
std::string lastLines(std::string_view text, std::size_t n);

// ---- Internals, exposed for tests ------------------------------------------

// What Ensure looks at besides the configured path and PATH.
struct Locations {
  std::string programDir{};   // the folder of the running program; empty to skip it
  std::string stateFolder{};  // the copy lives in <stateFolder>/bin
  // The download client; nullptr means the shared one, which trusts the
  // system's roots.
  http::Client* client = nullptr;
};
Result<std::string> ensure(const Context& ctx, std::string_view configured, const Locations& where);

// Runs `path version` (30 seconds at most) and caches its version text and
// extra options. True for restic 0.11 or newer.
bool versionOK(const Context& ctx, const std::string& path);

// The version fields of `restic version` output; nullopt when it is not one.
struct VersionInfo {
  std::string text;  // the second field, as printed
  int major = 0;
  int minor = 0;
};
std::optional<VersionInfo> parseVersion(std::string_view output);

// The extra options cached for that program (the stuck-request time limit on
// restic 0.17 and newer).
std::vector<std::string> extraOptions(std::string_view path);

// The release folder on `host`, e.g. https://host/restic/restic/releases/download/v0.17.3.
std::string releaseFolder(std::string_view host);
// The release asset: the zip on Windows, the bzip2-compressed program elsewhere.
std::string archiveName(bool windows);
// The expected SHA-256 of `archive` according to a SHA256SUMS text.
Result<std::string> expectedDigest(std::string_view sums, std::string_view archive);
// The program inside a release asset of that system's kind.
Result<std::string> extractProgram(std::string_view archive, bool windows);
// Fetches the pinned release from `folder` through `client`, checks its
// digest and writes the program to `dest` through the secure file replacement.
Error download(const Context& ctx, http::Client& client, std::string_view folder,
               const std::string& dest);
// The one download client: the system's roots, proxies from the environment,
// redirects followed, 10 minutes per request.
Result<http::Client*> sharedClient();

// The RESTIC_ variables that a child may inherit: they tune restic but cannot
// change the repository, the password or the TLS settings it uses.
inline constexpr std::string_view kKeptResticEnv[] = {"RESTIC_CACHE_DIR", "RESTIC_COMPRESSION",
                                                      "RESTIC_PACK_SIZE", "RESTIC_READ_CONCURRENCY",
                                                      "RESTIC_PROGRESS_FPS"};
// restic's environment: `env` without any other RESTIC_ variable (restic
// prefers a password command or file to RESTIC_PASSWORD, and takes its
// repository and certificates from others), plus RESTIC_PASSWORD.
std::vector<std::string> childEnv(std::vector<std::string> env, std::string_view password);

// Exclusion options for a Windows or a POSIX restic.
std::vector<std::string> excludeArgs(const std::vector<std::string>& patterns, bool windows);
// Drops trailing separators, but never turns a drive root like C:\ into C:.
std::string trimSeparator(std::string_view pattern);
// Escapes wildcard characters so that restic matches the pattern literally.
std::string literalPattern(std::string_view pattern, bool windows);

// The parts of `s` between runs of white space (Go's strings.Fields, ASCII).
std::vector<std::string_view> fields(std::string_view s);

// Terminal escape sequences and control characters removed, trimmed.
std::string plainText(std::string_view text);

// Statistics from a restic summary object.
Stats summaryToStats(const nlohmann::json& summary);

// The folder that holds the running program (platform file).
Result<std::string> programDir();

}  // namespace tavo::restic
