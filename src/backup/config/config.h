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

// The record reader behind Decode, found by the JSON helpers.
Error DecodeJSON(const nlohmann::json& j, Config& c);

// Reads and decodes agent.json (ConfigFile()); the read or decoding error unchanged.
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

// Paths fixed from BaseDir() the first time any of them is asked for.
const std::string& ConfigFile();
const std::string& StateFolder();
const std::string& AgentLog();

// The write-server base: the repository address without "rest:" and without
// trailing slashes.
std::string WriteBaseFromRepoURL(std::string_view repoURL);

}  // namespace tavo::config
