// The backup agent's settings record (agent.json) and the layout of the
// base folder that holds everything the agent owns.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::config {

struct Config {
  std::string ServerURL;
  std::string ServerFingerprint;
  std::string RepoURL;
  std::string WriteBaseURL;
  std::string ClientID;
  std::string Hostname;
  std::string CAPath;
  std::string CertPath;
  std::string KeyPath;
  std::string TLSClientPath;
  std::string ResticPath;
  std::vector<std::string> BackupPaths;
  // Set only by an administrator editing the file.
  std::optional<bool> AutoUpdate;
  std::string UpdateManifestURL;
  std::string RestoreRoot;

  // True unless autoUpdate is present and false.
  bool AutoUpdateEnabled() const { return AutoUpdate.value_or(true); }

  bool operator==(const Config&) const = default;
};

// agent.json's content: two-blank indentation and a final line feed.
std::string Encode(const Config& cfg);
// Decodes agent.json; unknown keys are ignored and missing ones read as empty.
Result<Config> Decode(std::string_view data);
// The record reader behind Decode, found by the JSON helpers.
Error DecodeJSON(const nlohmann::json& j, Config& c);

// Reads and decodes ConfigFile(); the read or decoding error unchanged.
Result<Config> Load();

// What an entry of the base folder serves, as a bit set.
using Use = unsigned;
inline constexpr Use UseBackups = 1;
inline constexpr Use UseRemoteAssistance = 2;
inline constexpr Use UseAgentLog = 4;
inline constexpr Use UseDevicesLog = 8;

// The words that name each use in `u`, in the order of the bits.
std::vector<std::string> Words(Use u);

// The base folder, read from the environment at each call.
std::string BaseDir();
// The Windows rule: "<ProgramData or C:\ProgramData>\Tavo\Agent".
std::string windowsBaseDir(std::string_view programData);
// The Linux rule: "$ProgramData/Tavo/Agent" when set, else /var/lib/tavo/agent.
std::string posixBaseDir(std::string_view programData);

// Paths fixed from BaseDir() the first time any of them is asked for.
const std::string& ConfigFile();
const std::string& StateFolder();
const std::string& AgentLog();

// The use of a top-level entry of the base folder the agent owns, or nothing
// for a name that is not the agent's. Names compare without regard to case.
std::optional<Use> knownEntries(std::string_view name);
// The top-level names the agent owns, in the table's order.
std::vector<std::string> knownNames();

// The live log files, which are set aside rather than rebuilt.
bool isLog(std::string_view name);
// Files that hold a private key.
bool isKey(std::string_view name);
// A temporary file of an unfinished secure write by another process.
bool isLeftover(std::string_view name);
// The same, judged as if the running process had the identifier `self`.
bool isLeftoverOf(std::string_view name, long long self);
// A temporary file of a secure write by the running process itself: kept
// while the write holds it, removed once a failed write left it behind.
bool isOwnTemp(std::string_view name);

// The write-server base: the repository address without "rest:" and without
// trailing slashes.
std::string WriteBaseFromRepoURL(std::string_view repoURL);

}  // namespace tavo::config
