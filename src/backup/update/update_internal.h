// The updater's steps as its tests reach them: versions, the signature
// against a given key, the manifest, the download, the attempt record, the
// random spread and the installer's command lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/update/update.h"

namespace tavo::update::internal {

// How long a version handed to the installer is not tried again while the
// old program still runs.
inline constexpr Duration kRetryAfter = std::chrono::hours(24);
// The manifest is read up to this many bytes.
inline constexpr std::size_t kManifestLimit = 4 << 20;
// An installer's size lies in [1, kMaxSize].
inline constexpr std::int64_t kMaxSize = 300 << 20;
// The updater's client gives a request this long.
inline constexpr std::chrono::seconds kRequestLimit{600};

// The three numbers of a version text; none when the text is not one:
// white space trimmed, one leading lower-case "v" dropped, exactly three
// non-negative decimal integers separated by dots.
std::optional<std::array<std::int64_t, 3>> parseVersion(std::string_view text);

// Verify against `publicKey` (32 raw bytes).
Error verifyWith(const Entry& e, std::string_view publicKey);
// The release key's 32 bytes from its Base64 text.
Result<std::string> decodeKey(std::string_view text);
// The release key built into the program; empty when it does not decode.
const std::string& releaseKey();

// The manifest at `url`, decoded.
Result<std::vector<Entry>> manifest(const Context& ctx, http::Client& client,
                                    const std::string& url);
// Decodes a manifest's bytes (a JSON array of entries).
Result<std::vector<Entry>> parseManifest(std::string_view body);

// The error of a file name that is not a plain name of its own, else nothing.
Error checkFileName(std::string_view name);
// The installer's address: the manifest's up to its last "/", and the name.
std::string fileURL(std::string_view manifestURL, std::string_view file);
// Downloads the entry's file next to `manifestURL` into `dir` (through a
// ".part" file) and returns its path there.
Result<std::string> download(const Context& ctx, http::Client& client,
                             const std::string& manifestURL, const std::string& dir,
                             const Entry& e);

// attempt.json: the version last handed to the installer, and when.
struct Attempt {
  std::string Version;
  Time At{};
};
std::string encodeAttempt(const Attempt& a);
// The attempt recorded in `dir`; none when the file is missing or unreadable.
std::optional<Attempt> readAttempt(const std::string& dir);
// The attempt of an attempt.json text; none when it does not decode.
std::optional<Attempt> decodeAttempt(std::string_view text);
// The error that refuses retrying the attempt's version at `now`, else nothing.
Error retryHold(const Attempt& a, const std::string& version, Time now);

// Go's Duration.Round: to the nearest multiple of `m`, halves away from zero.
Duration roundDuration(Duration d, Duration m);
// A uniformly random duration in [0, max); 0 when max is not positive.
Duration spread(Duration max);

// ---- Starting the installer -----------------------------------------------

// One way of starting the installer.
struct Launch {
  std::vector<std::string> argv;  // the program (a path) and its arguments
  std::vector<std::string> env;   // "KEY=value" entries added to this process's
  // A launcher that queues the installer elsewhere and ends at once: run to
  // its end, and its exit status says whether the start succeeded.
  bool launcher = false;
  // The started program leaves this process's session (a new session of its
  // own); on Windows, the job object this process belongs to.
  bool newSession = false;
};

// The detached start and the fallback for the installer at `path`: through
// `systemdRun` when it is not empty (a transient unit outside the service),
// else `dpkg` in a session of its own; then `dpkg` without detaching.
std::pair<Launch, Launch> installLaunches(const std::string& dpkg, const std::string& systemdRun,
                                          const std::string& path);
// The installer program at `path` run silently ("/S"): first breaking away
// from the service's job (newSession), then within it (Windows).
std::pair<Launch, Launch> installerLaunches(const std::string& path);
// Runs `first`; when it fails, `second`, whose error is returned if it fails too.
Error startEither(const Launch& first, const Launch& second);
// Starts one launch and returns without waiting for the installer (platform
// file): a launcher is waited for, anything else is started as an orphan
// that this process never has to reap.
Error start(const Launch& l);
// True when systemd runs this machine (platform file).
bool underSystemd();

// Creates `dir` and its missing parents, owner-only (platform file).
Error makeDir(const std::string& dir);

}  // namespace tavo::update::internal
