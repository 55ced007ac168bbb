/*
 * Converts the agent's settings record to and from JSON and fixes the base folder's layout: which
 * names belong there, what each serves, and how temporary files of the secure file replacement are
 * told apart by their writer's process number. Encode writes the keys in a fixed order and leaves
 * optional ones out when unset. DecodeJSON reads the same keys through a chained FieldReader and
 * reports its error at the end. BaseDir reads ProgramData at each call, but the three file paths
 * are computed once and kept, so a later change of the environment moves only BaseDir.
 */
#include "backup/config/config.h"
#include "backup/config/config_internal.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::config {

using namespace internal;

std::string internal::Encode(const Config& cfg) {
  nlohmann::ordered_json j;
  j["serverUrl"] = cfg.ServerURL;
  j["serverFingerprint"] = cfg.ServerFingerprint;
  j["repoUrl"] = cfg.RepoURL;
  j["writeBaseUrl"] = cfg.WriteBaseURL;
  j["clientId"] = cfg.ClientID;
  j["hostname"] = cfg.Hostname;
  j["caPath"] = cfg.CAPath;
  j["certPath"] = cfg.CertPath;
  j["keyPath"] = cfg.KeyPath;
  j["tlsClientPath"] = cfg.TLSClientPath;
  j["resticPath"] = cfg.ResticPath;
  // An empty list is written as null, not as [].
  j["backupPaths"] = cfg.BackupPaths.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(cfg.BackupPaths);
  // autoUpdate is written only when set, so a file without it stays without it after a rewrite,
  // and AutoUpdateEnabled keeps answering true.
  if (cfg.AutoUpdate) j["autoUpdate"] = *cfg.AutoUpdate;
  if (!cfg.UpdateManifestURL.empty()) j["updateManifestUrl"] = cfg.UpdateManifestURL;
  if (!cfg.RestoreRoot.empty()) j["restoreRoot"] = cfg.RestoreRoot;
  // The file always ends in a newline.
  return EncodeIndented(j) + "\n";
}

Error DecodeJSON(const nlohmann::json& j, Config& c) {
  FieldReader r(j);
  r.Read("serverUrl", c.ServerURL)
      .Read("serverFingerprint", c.ServerFingerprint)
      .Read("repoUrl", c.RepoURL)
      .Read("writeBaseUrl", c.WriteBaseURL)
      .Read("clientId", c.ClientID)
      .Read("hostname", c.Hostname)
      .Read("caPath", c.CAPath)
      .Read("certPath", c.CertPath)
      .Read("keyPath", c.KeyPath)
      .Read("tlsClientPath", c.TLSClientPath)
      .Read("resticPath", c.ResticPath)
      .Read("backupPaths", c.BackupPaths)
      .Read("autoUpdate", c.AutoUpdate)
      .Read("updateManifestUrl", c.UpdateManifestURL)
      .Read("restoreRoot", c.RestoreRoot);
  return r.Err();
}

Result<Config> internal::Decode(std::string_view data) {
  Config c;
  // UnmarshalJSON reaches DecodeJSON above; on an error no partly filled config is returned.
  if (Error err = UnmarshalJSON(data, c)) return err;
  return c;
}

Result<Config> Load() {
  auto data = os::ReadFile(ConfigFile());
  // A missing file comes back as the read error itself, which updateOnce turns into "not
  // enrolled".
  if (!data) return data.error();
  return Decode(*data);
}

std::vector<std::string> Words(Use u) {
  // Bits are tested in table order: Words(5), that is backups and the agent log, gives "backups"
  // then "the agent's log".
  static constexpr std::array<std::pair<Use, const char*>, 4> words = {{
      {UseBackups, "backups"},
      {UseRemoteAssistance, "remote assistance"},
      {UseAgentLog, "the agent's log"},
      {UseDevicesLog, "the remote-assistance client's log"},
  }};
  std::vector<std::string> out;
  for (const auto& [bit, word] : words) {
    if (u & bit) out.emplace_back(word);
  }
  return out;
}

std::string internal::windowsBaseDir(std::string_view programData) {
  std::string base = programData.empty() ? std::string("C:\\ProgramData") : std::string(programData);
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  return base + "Tavo\\Agent";
}

std::string internal::posixBaseDir(std::string_view programData) {
  if (programData.empty()) return "/var/lib/tavo/agent";
  // The Linux layout, with its own separator whatever system builds it.
  std::string dir(programData);
  // dir is not empty here, so back() is defined: /srv gives /srv/Tavo/Agent.
  if (dir.back() != '/') dir += '/';
  return dir + "Tavo/Agent";
}

std::string BaseDir() {
#ifdef _WIN32
  return windowsBaseDir(os::Getenv("ProgramData"));
#else
  return posixBaseDir(os::Getenv("ProgramData"));
#endif
}

namespace {
struct Paths {
  std::string configFile, stateFolder, agentLog;
};
const Paths& paths() {
  // The lambda runs once, on the first call of any of the three accessors; later calls return the
  // same strings, so references to them stay valid.
  static const Paths p = [] {
    std::string base = BaseDir();
    return Paths{os::JoinPath(base, "agent.json"), os::JoinPath(base, "state"),
                 os::JoinPath(base, "agent.log")};
  }();
  return p;
}
}  // namespace

const std::string& ConfigFile() { return paths().configFile; }
const std::string& StateFolder() { return paths().stateFolder; }
const std::string& AgentLog() { return paths().agentLog; }

namespace {
// Each name serves one use; knownEntries matches these names without regard to case.
constexpr std::array<std::pair<std::string_view, Use>, 8> kKnownEntries = {{
    {"agent.json", UseBackups},
    {"state", UseBackups},
    {"devices.json", UseRemoteAssistance},
    {"devices", UseRemoteAssistance},
    {"agent.log", UseAgentLog},
    {"agent.log.1", UseAgentLog},
    {"tavo-devices.log", UseDevicesLog},
    {"tavo-devices.log.1", UseDevicesLog},
}};
}  // namespace

std::vector<std::string> internal::knownNames() {
  std::vector<std::string> names;
  for (const auto& [entry, use] : kKnownEntries) names.emplace_back(entry);
  return names;
}

std::optional<Use> internal::knownEntries(std::string_view name) {
  for (const auto& [entry, use] : kKnownEntries) {
    if (EqualFold(entry, name)) return use;
  }
  return std::nullopt;
}

bool internal::isLog(std::string_view name) {
  return EqualFold(name, "agent.log") || EqualFold(name, "tavo-devices.log");
}

// Matches names ending in .key or .pem in any case, e.g. Client.PEM.
bool internal::isKey(std::string_view name) {
  std::string lower = ToLower(std::string(name));
  return lower.size() >= 4 && (HasSuffix(lower, ".key") || HasSuffix(lower, ".pem"));
}

namespace {
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

namespace {
// The process number in a temporary name of the secure file replacement.
std::optional<long long> writerOf(std::string_view name) {
  // Takes the last ".tmp-" and then requires digits, a dash and digits to the end:
  // agent.json.tmp-1234-7 gives 1234, while .tmp-12, .tmp-12-x and .tmp-1-2-3 give nothing.
  auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid = rest.substr(0, dash), counter = rest.substr(dash + 1);
  if (!allDigits(pid) || !allDigits(counter)) return std::nullopt;
  long long n = 0;
  // Digits alone can still overflow; a process number too big for long long gives nothing.
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
  if (ec != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
  return n;
}
}  // namespace

// Like isLeftover, but with the process number supplied by the caller.
bool internal::isLeftoverOf(std::string_view name, long long self) {
  const auto writer = writerOf(name);
  return writer && *writer != self;
}

bool internal::isLeftover(std::string_view name) {
  // The process's identifier only for names of that form: a pass asks of
  // every name.
  const auto writer = writerOf(name);
  return writer && *writer != os::ProcessID();
}

// The counterpart of isLeftover: a temporary name written by this very process.
bool internal::isOwnTemp(std::string_view name) {
  const auto writer = writerOf(name);
  return writer && *writer == os::ProcessID();
}

std::string WriteBaseFromRepoURL(std::string_view repoURL) {
  if (HasPrefix(repoURL, "rest:")) repoURL.remove_prefix(5);
  while (!repoURL.empty() && repoURL.back() == '/') repoURL.remove_suffix(1);
  return std::string(repoURL);
}

}  // namespace tavo::config
