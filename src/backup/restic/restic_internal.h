// What only restic's own files, its tests and the fuzz target reach: the
// version check, the release download, the command-line pieces and the
// output parsers.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/restic/restic.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "common/sync.h"

namespace tavo::restic::internal {

// Whether this build follows Windows conventions (program names, case-blind
// exclusions, the zip release) or POSIX ones.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The program's file name on the running system.
inline constexpr std::string_view kProgram = kWindows ? "restic.exe" : "restic";

// Scheme and host that publish restic's releases. A setting, so that tests
// (or a mirror) can serve the download from elsewhere.
inline constexpr std::string_view kDefaultReleaseHost = "https://github.com";
inline Synchronized<std::string> ReleaseHost{std::string(kDefaultReleaseHost)};

// The exclusion options for the running system.
std::vector<std::string> ExcludeArgs(const std::vector<std::string>& patterns);

// The last `n` lines of `text`, cleaned by plainText and joined by blanks.
std::string lastLines(std::string_view text, std::size_t n);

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
// The largest program taken out of a release asset.
inline constexpr std::size_t kMaxProgram = 256 << 20;
// The zip release: the data of the first entry whose name, lowered, ends in
// ".exe" (stored or deflated, its size and checksum checked); the name
// chooses the entry and is used for nothing else.
Result<std::string> programFromZip(std::string_view zip);
// The POSIX release: the bzip2-compressed program (not read on Windows).
Result<std::string> bzip2Program(std::string_view data);
// Fetches the pinned release from `folder` through `client`, checks its
// digest and writes the program to `dest` through the secure file replacement.
Error download(const Context& ctx, http::Client& client, std::string_view folder,
               const std::string& dest);
// The one download client: the system's roots, proxies from the environment,
// redirects followed, 10 minutes per request.
Result<http::Client*> sharedClient();

// restic's environment: `env` without any other RESTIC_ variable (restic
// prefers a password command or file to RESTIC_PASSWORD, and takes its
// repository and certificates from others), plus RESTIC_PASSWORD.
std::vector<std::string> childEnv(std::vector<std::string> env, std::string_view password);

// Exclusion options for a Windows or a POSIX restic.
std::vector<std::string> excludeArgs(const std::vector<std::string>& patterns, bool windows);
// Drops trailing separators, but never turns a drive root like C:\ into C:.
std::string trimSeparator(std::string_view pattern);

// The parts of `s` between runs of white space (Go's strings.Fields, ASCII).
std::vector<std::string_view> fields(std::string_view s);

// Terminal escape sequences and control characters removed, trimmed.
std::string plainText(std::string_view text);

// Statistics from a restic summary object.
Stats summaryToStats(const nlohmann::json& summary);

// Progress from a restic status object: numbers of another type, negative,
// or not finite count as zero (the time left as unknown), the fraction is
// held between 0 and 1.
Status statusFromJSON(const nlohmann::json& status);

// One line of restic's --json output: a summary goes into `stats`, a status
// to `onStatus` (when set); anything else is passed over.
void jsonLine(std::string_view line, Stats& stats,
              const std::function<void(const Status&)>& onStatus);

// The same as jsonLine, on every input, read straight from the bytes: no
// document is built, only the keys a summary or a status needs are kept. What
// the backup reads restic's output with.
void scanLine(std::string_view line, Stats& stats,
              const std::function<void(const Status&)>& onStatus);

// The folder that holds the running program (platform file).
Result<std::string> programDir();

}  // namespace tavo::restic::internal
