// Remote assistance from the backup agent's side: the device agent's
// settings (devices.json), the command line they become, and the supervisor
// that keeps the device agent running as a child of the service, restarting
// it with a growing delay and stopping it when the service stops.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"

namespace tavo::fleet {

// devices.json: where the device agent dials and whom it expects there.
struct Settings {
  std::string Server;    // host:port, IPv6 hosts in brackets
  std::string ServerID;  // 96 hexadecimal digits
  std::string MeshID;    // 96 hexadecimal digits

  Error Validate() const;
  // The settings with a loopback server host replaced by `applianceHost`
  // (same port), and whether that happened.
  std::pair<Settings, bool> RepairLoopback(std::string_view applianceHost) const;
  // -addr, -serverid and -meshid with their values.
  std::vector<std::string> Args() const;

  bool operator==(const Settings&) const = default;
};

// The record reader behind Read, found by the JSON helpers.
Error DecodeJSON(const nlohmann::json& j, Settings& s);

// The first of the two addresses (the repository's without "rest:") whose
// host is not loopback: that host without port or brackets; else empty.
std::string ApplianceHost(std::string_view repoURL, std::string_view serverURL);

// Remote assistance is simply not set up here: callers test for it by
// identity and stay quiet.
inline const Error ErrNotConfigured = Error::New("remote assistance not configured");

// How the device agent is run.
struct Plan {
  std::string Program;      // the device agent beside the backup agent
  std::string StateFolder;  // "devices" in the base folder
  std::string LogFile;      // "tavo-devices.log" in the base folder
  fleet::Settings Settings;

  // The settings' arguments, then -state and -log.
  std::vector<std::string> Args() const;
};

// The plan, when the program and valid settings are there. ErrNotConfigured
// is wrapped when the program or the settings file is missing.
Result<Plan> Read(const std::string& installDir, const std::string& baseDir);

// Validates and writes devices.json through the secure file replacement.
Error SaveSettings(const std::string& baseDir, std::string server, std::string serverID,
                   std::string meshID);

// ---- the supervisor ---------------------------------------------------------

using LogFunc = std::function<void(const std::string&)>;

// Starts supervising the device agent in a task of its own. The latch closes
// when supervision has ended: at once when there is nothing to run (quietly
// when remote assistance is not configured), else after ctx has ended.
std::shared_ptr<Done> Supervise(const Context& ctx, const std::string& installDir,
                                const std::string& baseDir, const std::string& applianceHost,
                                LogFunc log);

}  // namespace tavo::fleet
