// What only the service's own files and its tests reach: the registration's
// fixed values, the event log, the texts of the seal report, the loop's
// helpers and the service manager behind registering and removing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/config/seal.h"
#include "backup/service/service.h"
#include "common/error.h"
#include "common/sync.h"

namespace tavo::service::internal {

// ---- Fixed values of the registration -------------------------------------

inline constexpr std::string_view kName = "tavo-agent";
inline constexpr std::string_view kDisplayName = "TAVO device agent";
inline constexpr std::string_view kDescription = "TAVO Kalix client agent.";
// The device agent's service of older releases, removed when present.
inline constexpr std::string_view kLegacyFleetName = "tavo-devices";

// ---- What the loop and its dispatcher exchange ------------------------------

// The bits of Accepted.
inline constexpr Accepted kAcceptStop = 1;
inline constexpr Accepted kAcceptShutdown = 4;

// ---- Event reporting ---------------------------------------------------------

// The event log under the source "tavo-agent"; nothing when it cannot be opened.
std::unique_ptr<EventLog> openEventLog();

// A reporter on the event log, for the base folder `base`; on the journal
// alone when the standard error stream is the journal.
Reporter newReporter(std::string base);

// What a seal result means for the service, as one text; empty when
// everything runs.
std::string summary(const config::Seal& result, std::string_view base);
// A summary as one line for the service manager's status: its lines joined
// by "; ", control characters escaped.
std::string statusLine(std::string_view summary);

// ---- The service loop --------------------------------------------------------

// The top-level folders sealing must keep: "state" when agent.json exists,
// "devices" when devices.json exists in the base folder.
std::vector<std::string> sealWanted(const std::string& baseDir, const std::string& configFile);
// The folder of the running program; "." when it cannot be told.
std::string installDir();

// ---- Registration -------------------------------------------------------------

// The service manager, as registering and removing services needs it.
// Service names are given without any platform suffix.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<bool> Exists(std::string_view name) = 0;
  // Asks the service to stop and does not wait.
  virtual Error Stop(std::string_view name) = 0;
  virtual Result<State> Query(std::string_view name) = 0;
  virtual Error Delete(std::string_view name) = 0;
  // Whether Create would take `program` and this installation's settings;
  // asked before an older registration is removed.
  virtual Error CanCreate(std::string_view program) = 0;
  // Registers "tavo-agent" with the fixed values, running `program` "run".
  virtual Error Create(std::string_view program) = 0;
  virtual Error SetRecovery() = 0;
  virtual Error AddEventSource() = 0;
  virtual Error RemoveEventSource() = 0;
  virtual Error Start(std::string_view name) = 0;
};

// The machine's service manager.
Result<std::unique_ptr<Manager>> Connect();

using SleepFunc = std::function<void(SteadyClock::duration)>;

// Queries the service up to kStopQueries times, kStopQueryPause apart, until
// it is stopped or the query fails.
void waitStopped(Manager& m, std::string_view name, const SleepFunc& sleep);

// Refuses a program that accounts other than the administrators could
// change, or replace through one of its folders, and so the programs
// started from beside it: a service runs them with the system's rights.
// The error says where to put the program instead. (Platform file.)
Error CheckInstallPlace(const std::string& program);

// Registering and removing the service, built from its surroundings; every
// member defaults to the real one.
struct Registration {
  std::function<Result<std::unique_ptr<Manager>>()> Connect;
  std::function<Result<std::string>()> Executable;
  std::function<Error(const std::string& program)> CheckPlace;
  std::function<config::Seal(const std::vector<std::string>& names)> SealBaseDir;
  std::function<void(const config::Seal&)> LogSeal;
  SleepFunc Sleep;
  std::string BaseDir;
  std::string ConfigFile;

  Registration();

  Error Install();
  Error Uninstall();
  Error RemoveLegacyFleetService();
};

}  // namespace tavo::service::internal
