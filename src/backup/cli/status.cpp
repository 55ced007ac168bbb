// The status verb: what the agent knows about itself, the job that runs now,
// and, when asked, whether the write-server answers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "backup/cli/cli_internal.h"
#include "backup/server/server.h"
#include "common/crypto.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/version.h"

namespace tavo::cli::internal {

namespace {

using namespace std::chrono_literals;

// The longest the probe's schedule request may take. Once it passes, the context ends and the
// probe reports the request's error.
constexpr auto kProbeLimit = 15s;

// A text of the configuration or of a server, on one line of ours.
std::string shown(std::string_view s) { return EscapeUnprintable(s); }

// Each item is escaped before joining, so a list cannot carry a control character either. An empty
// list yields an empty string.
std::string shownList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(shown(i));
  return Join(out, ", ");
}

// Agent.json could not be read for lack of rights (not: it is missing).
bool permissionDenied(const Error& err) {
  // Both EACCES and EPERM count as lack of rights. The status verb then asks for elevation instead
  // of reporting that the machine is not enrolled.
  const std::error_code c = CodeOf(err);
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted;
}

}  // namespace

// "ok" and "paths" are always written, "paths" even when empty. "error", "schedule", "timezone"
// and "excludes" appear only when set.
nlohmann::ordered_json ToJSON(const ProbeReport& p) {
  nlohmann::ordered_json j = {{"ok", p.OK}};
  if (!p.Error.empty()) j["error"] = p.Error;
  if (p.Schedule) j["schedule"] = schedule::EncodeSettings(*p.Schedule);
  if (!p.Timezone.empty()) j["timezone"] = p.Timezone;
  j["paths"] = p.Paths;
  if (!p.Excludes.empty()) j["excludes"] = p.Excludes;
  return j;
}

// ordered_json keeps keys in insertion order, so the output order is fixed. version, enrolled,
// autoUpdate and jobs are always present, and each text field appears only when non-empty.
nlohmann::ordered_json ToJSON(const StatusReport& r) {
  nlohmann::ordered_json j = {{"version", r.Version}, {"enrolled", r.Enrolled}};
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("clientId", r.ClientID);
  text("hostname", r.Hostname);
  text("server", r.Server);
  text("serverFingerprint", r.ServerFingerprint);
  text("repoUrl", r.RepoURL);
  text("writeBaseUrl", r.WriteBaseURL);
  if (!r.SeededPaths.empty()) j["seededPaths"] = r.SeededPaths;
  j["autoUpdate"] = r.AutoUpdate;
  text("restoreRoot", r.RestoreRoot);
  if (r.Certificate) {
    // Times are written in RFC 3339. A fractional second such as .5 is kept.
    j["certificate"] = {{"notBefore", FormatRFC3339(r.Certificate->NotBefore)},
                        {"notAfter", FormatRFC3339(r.Certificate->NotAfter)},
                        {"serial", r.Certificate->Serial}};
  }
  text("certificateError", r.CertificateError);
  j["jobs"] = agent::ToJSON(r.Jobs);
  if (r.Running) j["running"] = agent::ToJSON(*r.Running);
  if (r.Probe) j["probe"] = ToJSON(*r.Probe);
  return j;
}

// Only the first PEM block is decoded, whatever its type. A file that starts with a key therefore
// fails in ParseDER, even if a certificate follows.
Result<CertificateState> readCertificate(const std::string& path) {
  auto data = os::ReadFile(path);
  if (!data) return data.error();
  auto block = crypto::DecodePEM(*data);
  // This covers a file with no PEM block at all. Read errors are returned unchanged, so callers
  // can still tell a missing file apart.
  if (!block) return Errorf("{} holds no PEM certificate", path);
  auto cert = crypto::Certificate::ParseDER(block->bytes);
  if (!cert) return cert.error();
  return CertificateState{cert->NotBefore(), cert->NotAfter(), cert->SerialHex()};
}

ProbeReport probe(const config::Config& cfg) {
  ProbeReport report;
  auto client = server::Client::New(cfg);
  if (!client) {
    report.Error = client.error().Text();
    return report;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeLimit);
  auto answer = client->Schedule(ctx);
  // cancel runs as soon as the answer is in, releasing the timeout.
  cancel();
  if (!answer) {
    report.Error = answer.error().Text();
    return report;
  }
  // OK is set only after both the client and the schedule request succeeded. Every failure returns
  // earlier, with only Error filled.
  report.OK = true;
  report.Schedule = answer->Settings;
  report.Timezone = answer->TimeZone;
  report.Paths = answer->Sources.Paths;
  report.Excludes = answer->Sources.Excludes;
  return report;
}

// Without a configuration only Version is set and Enrolled stays false. With one, an unreadable
// certificate goes into CertificateError rather than failing the whole report.
StatusReport buildStatus(const std::optional<config::Config>& cfg, const std::string& jobsPath,
                         const std::string& progressPath) {
  StatusReport r;
  r.Version = PublishedVersion();
  if (!cfg) return r;
  r.Enrolled = true;
  r.ClientID = cfg->ClientID;
  r.Hostname = cfg->Hostname;
  r.Server = cfg->ServerURL;
  r.ServerFingerprint = cfg->ServerFingerprint;
  r.RepoURL = cfg->RepoURL;
  r.WriteBaseURL = cfg->WriteBaseURL;
  r.SeededPaths = cfg->BackupPaths;
  r.AutoUpdate = cfg->AutoUpdateEnabled();
  r.RestoreRoot = cfg->RestoreRoot;
  if (auto cert = readCertificate(cfg->CertPath)) {
    r.Certificate = *cert;
  } else {
    r.CertificateError = cert.error().Text();
  }
  r.Jobs = agent::LoadJobs(jobsPath);
  r.Running = agent::LoadProgress(progressPath);
  return r;
}

// The value is divided by 1024 until it drops below 1024 or reaches EiB. For example, 1536 becomes
// 1.5 and shows as "1.5 KiB".
std::string humanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // NaN, infinity and negative values all show as "0 B".
  if (!std::isfinite(bytes) || bytes < 0) bytes = 0;
  std::size_t unit = 0;
  // unit + 1 < size stops at EiB, so 2^63 shows as "8.0 EiB" instead of running past the table.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  // Whole bytes are floored, so 1023.9 shows as "1023 B" and never as a rounded "1024 B".
  if (unit == 0) return fmt::format("{:.0f} B", std::floor(bytes));
  // One decimal while it says something; rounding may carry to the next ten.
  if (std::round(bytes * 10) / 10 < 10) return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
  return fmt::format("{:.0f} {}", bytes, kUnits[unit]);
}

// Negative values clamp to 0s. Up to 59 seconds are shown exactly. Beyond that, minutes are
// rounded to nearest: 149 gives (149+30)/60 = 2, 150 gives 3, and 3570 gives 60 minutes, shown as
// "1h0m".
std::string humanLeft(std::chrono::seconds left) {
  const auto s = std::max<std::int64_t>(0, left.count());
  if (s < 60) return fmt::format("{}s", s);
  const std::int64_t minutes = (s + 30) / 60;
  if (minutes < 60) return fmt::format("{}m", minutes);
  return fmt::format("{}h{}m", minutes / 60, minutes % 60);
}

// The percentage is clamped to 0..100 and floored, so 42.7 shows 42. The rate appears only when
// positive. The time left is EstimatedEnd minus now, rounded up to whole seconds.
std::string runningLine(const agent::Progress& p, Time now) {
  const double percent = std::clamp(p.Percent, 0.0, 100.0);
  std::string line = fmt::format("running: backup {}, {}% ({} of {})", shown(p.Kind),
                                 static_cast<int>(std::floor(percent)),
                                 humanBytes(static_cast<double>(p.BytesDone)),
                                 humanBytes(static_cast<double>(p.BytesTotal)));
  if (p.BytesPerSecond > 0) line += fmt::format(", {}/s", humanBytes(p.BytesPerSecond));
  if (p.EstimatedEnd) {
    line += fmt::format(", about {} left", humanLeft(std::chrono::ceil<std::chrono::seconds>(
                                               *p.EstimatedEnd - now)));
  }
  return line;
}

// The first seven lines always come from cfg. The certificate, running, last-job and write-server
// lines appear only when the report has them. Every outside text passes through shown.
std::string statusText(const StatusReport& r, const config::Config& cfg, Time now) {
  std::string out = fmt::format(
      "enrolled: yes\nclientId: {}\nhostname: {}\nserver: {}\nrepo: {}\nrestic: {}\n"
      "paths: {} (seeded at enrolment; the server's list is authoritative)\n",
      shown(cfg.ClientID), shown(cfg.Hostname), shown(cfg.ServerURL), shown(cfg.RepoURL),
      shown(cfg.ResticPath), shownList(cfg.BackupPaths));
  if (r.Certificate) {
    out += fmt::format("certificate: valid until {}\n", FormatRFC3339(r.Certificate->NotAfter));
  }
  if (r.Running) out += runningLine(*r.Running, now) + "\n";
  if (const auto& last = r.Jobs.Last) {
    out += fmt::format("last job: {} {}, {}\n", shown(last->Kind), shown(last->Status),
                       FormatRFC3339(last->EndedAt));
  }
  if (r.Probe) {
    if (r.Probe->OK) {
      out += fmt::format("write-server: reachable, paths {}\n", shownList(r.Probe->Paths));
      if (!r.Probe->Excludes.empty()) {
        out += fmt::format("  left out: {}\n", shownList(r.Probe->Excludes));
      }
    } else {
      out += fmt::format("write-server: {}\n", shown(r.Probe->Error));
    }
  }
  return out;
}

// A missing or unreadable configuration counts as not enrolled, except a permission error, which
// stops with a request for elevation. The probe runs only when enrolled and asked for. JSON is
// printed before the not-enrolled check, so --json always answers with a report.
Error cmdStatus(IO& io, const std::vector<std::string>& rest) {
  const Flags flags = parseFlags(rest);
  std::optional<config::Config> cfg;
  if (auto loaded = config::Load()) {
    cfg = std::move(*loaded);
  } else if (permissionDenied(loaded.error())) {
    return Errorf("cannot read {}: run this as an administrator (an elevated prompt on Windows)",
                  config::ConfigFile());
  }
  const std::string& state = config::StateFolder();
  StatusReport r = buildStatus(cfg, os::JoinPath(state, "jobs.json"),
                               os::JoinPath(state, agent::kProgressFile));
  if (cfg && truthy(flag(flags, "probe"))) r.Probe = probe(*cfg);
  if (truthy(flag(flags, "json"))) return printJSON(io, ToJSON(r));
  if (!cfg) {
    io.out << "status: not enrolled\n" << std::flush;
    return {};
  }
  io.out << statusText(r, *cfg, std::chrono::system_clock::now()) << std::flush;
  return {};
}

}  // namespace tavo::cli::internal
