/*
 * Finds a restic binary that is new enough and runs it. The search tries the configured path, then
 * the program's own folder, then PATH, then the state folder, and finally downloads a copy. Each
 * successful version check records the version text and any version-dependent options under the
 * binary's path, in two locked maps. Runner builds every command line from the repository and TLS
 * options, those cached extras and the operation, with a child environment stripped of most
 * RESTIC_ variables. Backup and Estimate read restic's JSON lines for progress and the summary,
 * and Restore reports the tail of restic's output on failure. Extras exist only for a path after
 * versionOK has accepted it; until then args adds none.
 */
#include "backup/restic/restic.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "backup/config/config.h"
#include "backup/restic/restic_internal.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::restic {

using internal::childEnv;
using internal::ExcludeArgs;
using internal::extraOptions;
using internal::lastLines;
using internal::Locations;
using internal::statusFromJSON;
using internal::summaryToStats;
using internal::VersionInfo;

namespace {

using namespace std::chrono_literals;

// This bounds `restic version`, so a binary that hangs cannot stall the search.
constexpr auto kVersionTimeout = 30s;
// restic's JSON lines stay far below this; a longer one is refused.
constexpr std::size_t kMaxLine = 8 << 20;
// Only the last lines of restic's error output are ever reported.
constexpr std::size_t kCaptureLimit = 1 << 20;

// Both caches are keyed by the program's path and read by whichever task
// builds a command line.
Synchronized<std::map<std::string, std::string, std::less<>>>& versions() {
  // The map is built on first use. std::less<> lets find take a string_view without building a
  // string.
  static Synchronized<std::map<std::string, std::string, std::less<>>> m;
  return m;
}
Synchronized<std::map<std::string, std::vector<std::string>, std::less<>>>& extras() {
  static Synchronized<std::map<std::string, std::vector<std::string>, std::less<>>> m;
  return m;
}

// A leading decimal number of `s`, advancing it past the digits.
std::optional<int> leadingInt(std::string_view& s) {
  // When there are no digits, s is left as it was. For example, "0.17.3" yields 0 and leaves
  // ".17.3".
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// A JSON number as an integer, truncated toward zero and kept in range.
std::int64_t truncated(const nlohmann::json& v) {
  // Uses the same rules as Value::integer in the line scanner, so both readers produce the same
  // Stats. For example, 2^63 stored unsigned gives INT64_MAX, and -2.7 gives -2.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  double d = std::trunc(v.get<double>());
  // As a double, 9223372036854775807.0 rounds to 2^63, so these bounds catch every value the cast
  // could not represent.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The RESTIC_ variables that a child may inherit: they tune restic but cannot
// change the repository, the password or the TLS settings it uses.
constexpr std::string_view kKeptResticEnv[] = {"RESTIC_CACHE_DIR", "RESTIC_COMPRESSION",
                                               "RESTIC_PACK_SIZE", "RESTIC_READ_CONCURRENCY",
                                               "RESTIC_PROGRESS_FPS"};

}  // namespace

std::vector<std::string_view> internal::fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// ---- Version check ----------------------------------------------------------

std::optional<VersionInfo> internal::parseVersion(std::string_view output) {
  auto f = fields(output);
  // Traced on "restic 0.17.3 ...": f[1] is "0.17.3", major is 0, rest becomes ".17.3", and minor
  // is 17. The text keeps the whole "0.17.3".
  if (f.size() < 2 || f[0] != "restic") return std::nullopt;
  std::string_view rest = f[1];
  auto major = leadingInt(rest);
  // A dot must follow the major number directly, so "restic 1" is refused.
  if (!major || rest.empty() || rest.front() != '.') return std::nullopt;
  rest.remove_prefix(1);
  auto minor = leadingInt(rest);
  if (!minor) return std::nullopt;
  return VersionInfo{std::string(f[1]), *major, *minor};
}

bool internal::versionOK(const Context& ctx, const std::string& path) {
  auto [limited, cancel] = WithTimeout(ctx, kVersionTimeout);
  auto run = [&, &limited = limited]() -> std::optional<std::string> {
    auto proc = Start(limited, {.program = path,
                                .args = {"version"},
                                .stdoutTo = Output::kCapture,
                                .captureLimit = 64 << 10});
    // The run gives stdout only when the process starts and exits successfully; any other outcome
    // counts as no usable restic.
    if (!proc) return std::nullopt;
    auto st = proc->Wait();
    if (!st || !st->Success()) return std::nullopt;
    return proc->CapturedStdout();
  };
  std::optional<std::string> out = run();
  // Calling cancel releases the timeout's context once the check is done, whatever its outcome.
  cancel();
  if (!out) return false;
  auto v = parseVersion(*out);
  if (!v) return false;
  // The version text is recorded even for a binary that is too old, so Version can still report
  // it.
  versions().Lock()->insert_or_assign(path, v->text);
  // From 0.17 onward (major above 0 or minor above 16), --stuck-request-timeout 15m is added. For
  // older versions the entry is erased, so a binary replaced at the same path keeps no stale
  // option.
  if (v->major > 0 || v->minor > 16) {
    extras().Lock()->insert_or_assign(path,
                                      std::vector<std::string>{"--stuck-request-timeout", "15m"});
  } else {
    extras().Lock()->erase(path);
  }
  // Versions from 0.11 upward are accepted: 0.10 fails, while 0.11 and 1.0 pass.
  return v->major >= 1 || (v->major == 0 && v->minor > 10);
}

std::string Version(std::string_view path) {
  auto m = versions().Lock();
  auto it = m->find(path);
  // The result is empty for a path that no check has parsed.
  return it == m->end() ? std::string() : it->second;
}

std::vector<std::string> internal::extraOptions(std::string_view path) {
  auto m = extras().Lock();
  auto it = m->find(path);
  // Returns a copy made under the lock, so the caller never holds it.
  return it == m->end() ? std::vector<std::string>{} : it->second;
}

// ---- Locating -----------------------------------------------------------------

Result<std::string> internal::ensure(const Context& ctx, std::string_view configured,
                                     const Locations& where) {
  // The first candidate that passes versionOK wins. An empty configured path skips this step.
  if (!configured.empty() && versionOK(ctx, std::string(configured))) {
    return std::string(configured);
  }
  if (!where.programDir.empty()) {
    std::string beside = os::JoinPath(where.programDir, kProgram);
    if (versionOK(ctx, beside)) return beside;
  }
  if (auto found = LookPath("restic"); found && versionOK(ctx, *found)) return *found;

  std::string local = os::JoinPath(os::JoinPath(where.stateFolder, "bin"), kProgram);
  if (versionOK(ctx, local)) return local;
  Error err;
  // A client given in where takes precedence over the shared one.
  if (where.client != nullptr) {
    err = download(ctx, *where.client, releaseFolder(ReleaseHost.Get()), local);
  } else if (auto client = sharedClient(); !client) {
    err = client.error();
  } else {
    err = download(ctx, **client, releaseFolder(ReleaseHost.Get()), local);
  }
  if (err) return Errorf("no compatible restic and download failed: {}", err);
  // The downloaded file is checked again, since the download can succeed and still not run here.
  if (!versionOK(ctx, local)) {
    return Errorf("the downloaded restic {} does not run on this machine", local);
  }
  return local;
}

Result<std::string> Ensure(const Context& ctx, std::string_view configured) {
  Locations where{.stateFolder = config::StateFolder()};
  // Without a program folder, the step that looks beside the program is skipped.
  if (auto dir = internal::programDir()) where.programDir = *dir;
  return internal::ensure(ctx, configured, where);
}

// ---- Command lines ------------------------------------------------------------

std::vector<std::string> Runner::args(const std::vector<std::string>& op) const {
  // Global options come first, then the version-dependent extras, then the operation.
  std::vector<std::string> a{"-r", Repo, "--cacert", CACert, "--tls-client-cert", ClientCert};
  for (auto& x : extraOptions(Bin)) a.push_back(std::move(x));
  a.insert(a.end(), op.begin(), op.end());
  return a;
}

std::vector<std::string> internal::childEnv(std::vector<std::string> env,
                                            std::string_view password) {
  // Drops every RESTIC_ variable except the kept ones, so the repository and TLS settings come
  // only from the command line. For example, "restic_repository=x" is dropped because it is
  // compared upper-cased, while "RESTIC_CACHE_DIR=/c" stays. An entry without '=' is judged by its
  // whole text.
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    // Keys compare without case: Windows reads its environment that way.
    if (!HasPrefix(ToUpper(key), "RESTIC_")) return false;
    for (std::string_view kept : kKeptResticEnv) {
      if (EqualFold(key, kept)) return false;
    }
    return true;
  });
  // The password reaches restic through the environment, never through its arguments.
  SetEnvEntry(env, "RESTIC_PASSWORD", password);
  return env;
}

ProcessSpec Runner::cmd(const std::vector<std::string>& op) const {
  return {.program = Bin, .args = args(op), .env = childEnv(Environ(), Password)};
}

// ---- Backup, estimate, restore ------------------------------------------------

Stats internal::summaryToStats(const nlohmann::json& summary) {
  Stats s;
  auto number = [&](std::string_view key) -> const nlohmann::json* {
    auto it = summary.find(key);
    return it != summary.end() && it->is_number() ? &*it : nullptr;
  };
  // Fields that are missing or not numbers keep the Stats defaults.
  if (auto* v = number("files_new")) s.FilesNew = truncated(*v);
  if (auto* v = number("files_changed")) s.FilesChanged = truncated(*v);
  if (auto* v = number("data_added")) s.BytesAdded = truncated(*v);
  if (auto* v = number("total_duration")) s.Duration = v->get<double>();
  if (auto it = summary.find("snapshot_id"); it != summary.end() && it->is_string()) {
    s.SnapshotID = it->get<std::string>();
  }
  return s;
}

Status internal::statusFromJSON(const nlohmann::json& status) {
  auto number = [&](std::string_view key) -> std::optional<double> {
    auto it = status.find(key);
    if (it == status.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto count = [&](std::string_view key) -> std::int64_t {
    auto it = status.find(key);
    if (it == status.end() || !it->is_number()) return 0;
    return std::max<std::int64_t>(0, truncated(*it));
  };
  Status s;
  // percent_done is clamped to the range 0 to 1: 1.2 becomes 1.0, and an absent value becomes 0.
  s.Fraction = std::clamp(number("percent_done").value_or(0), 0.0, 1.0);
  s.FilesDone = count("files_done");
  s.FilesTotal = count("total_files");
  s.BytesDone = count("bytes_done");
  s.BytesTotal = count("total_bytes");
  s.SecondsElapsed = std::max(0.0, number("seconds_elapsed").value_or(0));
  // SecondsRemaining is set only when the value is present, finite and not negative.
  if (auto left = number("seconds_remaining"); left && *left >= 0) s.SecondsRemaining = *left;
  return s;
}

// Reaches the same outcome as scanLine, but through a whole parsed document. The trimmed line must
// start with '{', parse as an object and carry a string message_type. A summary replaces stats
// wholly, and a status goes to onStatus only when one is set.
void internal::jsonLine(std::string_view line, Stats& stats,
                        const std::function<void(const Status&)>& onStatus) {
  std::string text = TrimSpace(line);
  if (!HasPrefix(text, "{")) return;
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_object()) return;
  auto type = doc->find("message_type");
  if (type == doc->end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "summary") {
    stats = summaryToStats(*doc);
  } else if (kind == "status" && onStatus) {
    onStatus(statusFromJSON(*doc));
  }
}

nlohmann::ordered_json ToJSON(const Stats& s) {
  // The key names differ from restic's own, for example bytes_added where restic writes
  // data_added.
  return {{"files_new", s.FilesNew},
          {"files_changed", s.FilesChanged},
          {"bytes_added", s.BytesAdded},
          {"snapshot_id", s.SnapshotID},
          {"duration", s.Duration}};
}

std::pair<Stats, Error> Runner::backupJSON(const Context& ctx,
                                           const std::vector<std::string>& paths,
                                           const std::vector<std::string>& excludes,
                                           bool dryRun) const {
  std::vector<std::string> op{"backup", "--json", "--tag", "tavo-agent"};
  if (dryRun) op.push_back("--dry-run");
  for (auto& x : ExcludeArgs(excludes)) op.push_back(std::move(x));
  // restic reads options anywhere on its line: the source paths come after
  // "--", so that none of them is ever taken for one.
  op.push_back("--");
  op.insert(op.end(), paths.begin(), paths.end());

  ProcessSpec spec = cmd(op);
  spec.stdoutTo = Output::kPipe;
  spec.stderrTo = Output::kCapture;
  spec.captureLimit = kCaptureLimit;
  // stdout is piped and read line by line. stderr is captured up to kCaptureLimit for error
  // messages.
  auto proc = Start(ctx, std::move(spec));
  if (!proc) return {Stats{}, proc.error()};

  Stats stats;
  Error readErr;
  for (;;) {
    // ReadLine gives an error, an empty value at the end of output, or a line. kMaxLine is passed
    // as the longest line it takes.
    auto line = proc->ReadLine(kMaxLine);
    if (!line) {
      readErr = line.error();
      break;
    }
    if (!*line) break;
    // Each summary line replaces stats, so the last one wins.
    internal::scanLine(**line, stats, OnStatus);
  }
  // Wait also drains whatever output is left unread.
  auto status = proc->Wait();
  // A read error takes precedence over the exit status; the stats read so far are still returned.
  if (readErr) return {stats, Errorf("reading restic output: {}", readErr)};
  if (!status) {
    return {stats, Errorf("restic backup failed: {}: {}", status.error().Text(),
                          lastLines(proc->CapturedStderr(), 3))};
  }
  if (status->Success()) return {stats, Error()};
  std::string tail = lastLines(proc->CapturedStderr(), 3);
  // Exit code 3 means restic made the snapshot but could not read some source files. It counts as
  // success, with the stderr tail kept in Unreadable.
  if (status->code == 3) {
    stats.Unreadable = tail.empty() ? "restic exited 3 without naming them" : tail;
    return {stats, Error()};
  }
  return {stats, Errorf("restic backup failed: {}: {}", status->String(), tail)};
}

std::pair<Stats, Error> Runner::Backup(const Context& ctx, const std::vector<std::string>& paths,
                                       const std::vector<std::string>& excludes) const {
  return backupJSON(ctx, paths, excludes, false);
}

std::pair<Stats, Error> Runner::Estimate(const Context& ctx, const std::vector<std::string>& paths,
                                         const std::vector<std::string>& excludes) const {
  return backupJSON(ctx, paths, excludes, true);
}

Error Runner::Restore(const Context& ctx, std::string_view snapshot, std::string_view target,
                      const std::vector<std::string>& includes) const {
  // The snapshot is checked before anything runs, and the error wraps ErrSnapshotID so that
  // callers can match it.
  if (!ValidSnapshotID(snapshot)) {
    return Error::Wrap(fmt::format("{}: {}", ErrSnapshotID.Text(), Quote(snapshot)),
                       {ErrSnapshotID});
  }
  // Option values follow their option, and the snapshot comes after "--":
  // nothing from the server is ever read as an option.
  std::vector<std::string> op{"restore", "--target", std::string(target)};
  for (const auto& p : includes) {
    op.push_back("--include");
    op.push_back(p);
  }
  op.push_back("--");
  op.push_back(std::string(snapshot));
  ProcessSpec spec = cmd(op);
  spec.stdoutTo = Output::kCapture;
  // stderr is merged into stdout, so the single capture holds restic's messages for the failure
  // tail.
  spec.stderrTo = Output::kStdout;
  spec.captureLimit = kCaptureLimit;
  auto proc = Start(ctx, std::move(spec));
  if (!proc) return Errorf("restic restore failed: {}: ", proc.error().Text());
  auto status = proc->Wait();
  std::string why;
  if (!status) {
    why = status.error().Text();
  } else if (!status->Success()) {
    why = status->String();
  } else {
    return {};
  }
  return Errorf("restic restore failed: {}: {}", why, lastLines(proc->CapturedStdout(), 3));
}

// Accepts "latest" or 1 to 64 lowercase hexadecimal characters. "ABC" and a 65-character ID are
// refused.
bool ValidSnapshotID(std::string_view id) {
  if (id == "latest") return true;
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Exclusions ---------------------------------------------------------------

namespace {

// Escapes wildcard characters so that restic matches the pattern literally.
std::string literalPattern(std::string_view p, bool windows) {
  // Each wildcard becomes a one-character class. For example, "a*b?" becomes "a[*]b[?]", and "["
  // becomes "[[]".
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    switch (c) {
      case '*':
        out += "[*]";
        break;
      case '?':
        out += "[?]";
        break;
      case '[':
        out += "[[]";
        break;
      case '\\':
        // A path separator on Windows; restic's escape character elsewhere.
        out += windows ? "\\" : "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

namespace internal {

std::vector<std::string> ExcludeArgs(const std::vector<std::string>& patterns) {
  return excludeArgs(patterns, kWindows);
}

std::vector<std::string> excludeArgs(const std::vector<std::string>& patterns, bool windows) {
  std::vector<std::string> out;
  for (const auto& raw : patterns) {
    // Surrounding space and trailing separators are removed, and patterns left empty add nothing.
    // Windows uses --iexclude, which matches without regard to case.
    std::string p = trimSeparator(TrimSpace(raw));
    if (p.empty()) continue;
    out.push_back(windows ? "--iexclude" : "--exclude");
    out.push_back(literalPattern(p, windows));
  }
  return out;
}

std::string trimSeparator(std::string_view p) {
  // A lone separator stays, because the loop needs more than one byte. A drive root of three bytes
  // also stays: "C:\" plus one more backslash loses only that extra one. "/data//" becomes
  // "/data".
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) {
    if (p.size() == 3 && p[1] == ':') break;
    p.remove_suffix(1);
  }
  return std::string(p);
}

// ---- Messages -----------------------------------------------------------------

std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Removes CSI sequences such as colour codes. An ESC '[' that no letter ends is not skipped,
    // and its ESC is then dropped as a control byte.
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // ESC [ digits, semicolons and question marks, then one letter.
      std::size_t j = i + 2;
      while (j < text.size() &&
             ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) {
        ++j;
      }
      if (j < text.size() &&
          ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        i = j;
        continue;
      }
    }
    auto u = static_cast<unsigned char>(c);
    // Control bytes other than newline and tab are dropped, and so is DEL.
    if ((u < 32 && c != '\n' && c != '\t') || u == 127) continue;
    out += c;
  }
  return TrimSpace(out);
}

std::string lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = Split(plainText(text), "\n");
  // Keeps the last n lines, joined with spaces. With five lines "a" to "e" and n of 3, the result
  // is "c d e".
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return Join(lines, " ");
}

}  // namespace internal

}  // namespace tavo::restic
