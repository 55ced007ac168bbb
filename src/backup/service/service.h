// The agent as a service of the machine: registering it with the service
// manager (and removing it, and the device agent's older separate service),
// and the service loop that decides, every 30 seconds until everything that
// may run does run, what runs: it seals the base folder and reports the
// outcome without flooding the event log, starts the agent's log, the
// device-agent supervisor and the run loop, and stops them on request.
//
// The loop talks to its dispatcher only through two queues (change requests
// in, status reports out), so the same code runs under the Windows service
// dispatcher and under systemd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/config/config.h"
#include "backup/config/seal.h"
#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"

namespace tavo::service {

// ---- Fixed values of the registration -------------------------------------

inline constexpr std::string_view kName = "tavo-agent";
inline constexpr std::string_view kDisplayName = "TAVO device agent";
inline constexpr std::string_view kDescription = "TAVO Kalix client agent.";
// The device agent's service of older releases, removed when present.
inline constexpr std::string_view kLegacyFleetName = "tavo-devices";

// How often the loop looks again while something may not run yet, and how
// long a stop waits for the run loop.
inline constexpr std::chrono::seconds kCheckEvery{30};
inline constexpr std::chrono::seconds kStopWait{30};
// Status queries while a service stops, and the pause between them.
inline constexpr int kStopQueries = 40;
inline constexpr std::chrono::milliseconds kStopQueryPause{300};

// ---- What the loop and its dispatcher exchange ------------------------------

// The states of a service, numbered as the Windows service manager numbers them.
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// The controls a service accepts, as a bit set.
using Accepted = std::uint32_t;
inline constexpr Accepted kAcceptStop = 1;
inline constexpr Accepted kAcceptShutdown = 4;

// A control sent to the service; values other than these are possible and ignored.
enum class Cmd : std::uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
};

// A status report of the service. `note` says in one line what is held up
// (empty: everything runs); systemd shows it, Windows has no place for it.
struct Status {
  State state = State::Stopped;
  Accepted accepts = 0;
  std::uint32_t waitHint = 0;  // milliseconds
  std::string note;
  friend bool operator==(const Status&, const Status&) = default;
};

// A control, with the status the dispatcher last saw from the service.
struct ChangeRequest {
  Cmd cmd = Cmd::Interrogate;
  Status currentStatus;
};

using Requests = std::shared_ptr<Queue<ChangeRequest>>;
using Statuses = std::shared_ptr<Queue<Status>>;

// ---- Event reporting ---------------------------------------------------------

using Time = std::chrono::system_clock::time_point;

enum class Kind { Error, Warning, Information };

// The event log: Windows' Application log, syslog on Linux.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Report(Kind kind, std::uint32_t eventID, std::string_view text) = 0;
};

// The event log under the source "tavo-agent"; nothing when it cannot be opened.
std::unique_ptr<EventLog> openEventLog();

// Writes the sealing state to the event log without flooding it: each
// exposed key and each warning once per run, a problem at once and then at
// most once an hour while it lasts, and its end once.
struct Reporter {
  std::unique_ptr<EventLog> el;
  std::string last;
  Time at{};
  std::set<std::string> told;

  // The base folder the texts name.
  std::string base;
  // The clock of the hourly repetition; the system clock when empty.
  std::function<Time()> now;
  // Where every line also goes; the standard error stream when empty.
  std::function<void(std::string_view)> console;
  // The standard error stream is the journal: each line goes there once,
  // with its priority, and not to the event log too.
  bool journal = false;

  void seal(const config::Seal& result);
  // One line to the console, then, when the event log is open, an event:
  // IDs 1, 2 and 3 for errors, warnings and information. For the journal the
  // console gets the text with its priority on every line instead.
  void say(Kind kind, std::string_view text);
  void close() { el.reset(); }
};

// A reporter on the event log, for the base folder `base`; on the journal
// alone when the standard error stream is the journal.
Reporter newReporter(std::string base);

// What a seal result means for the service, as one text; empty when
// everything runs.
std::string summary(const config::Seal& result, std::string_view base);
// A summary as one line for the service manager's status: its lines joined
// by "; ", control characters escaped.
std::string statusLine(std::string_view summary);

// True when the standard error stream is systemd's journal (platform file).
bool StderrIsJournal();

// ---- The service loop --------------------------------------------------------

// What the loop starts, as function values so that tests stand in for them.
// The device-agent supervisor: done when supervision has ended.
using SuperviseFunc = std::function<std::shared_ptr<Done>(
    const Context& ctx, const std::string& installDir, const std::string& baseDir,
    const std::string& applianceHost, std::function<void(const std::string&)> log)>;
// The appliance's host from the repository and server addresses of agent.json.
using ApplianceHostFunc =
    std::function<std::string(std::string_view repoURL, std::string_view serverURL)>;
// The agent's run loop: returns when ctx is cancelled, or when start-up fails.
using RunFunc = std::function<Error(const Context& ctx, const config::Config& cfg)>;

// The service handler. The loop's state lives in Execute's locals; the
// members are what it is built from. Supervise, ApplianceHost and Run have no
// default and must be set; the rest default to the real ones.
struct Handler {
  SuperviseFunc Supervise;
  ApplianceHostFunc ApplianceHost;
  RunFunc Run;

  std::function<config::Seal(const std::vector<std::string>& names)> SealBaseDir;
  std::function<void(const config::Seal&)> LogSeal;
  std::function<void(const std::string& path)> StartLog;
  std::function<Result<config::Config>()> Load;
  // newReporter(BaseDir) when empty.
  std::function<Reporter()> NewReporter;

  std::string BaseDir;
  std::string ConfigFile;
  std::string AgentLog;
  std::string InstallDir;

  SteadyClock::duration CheckEvery = kCheckEvery;
  SteadyClock::duration StopWait = kStopWait;

  // A handler on the real seal, log, configuration and event log.
  Handler();

  // Runs the service until a stop or shutdown request (exit code 0), or until
  // the run loop ends on its own or nothing can run (exit code 1). The start
  // arguments are ignored; the flag is the service-specific one, always false.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                         const Requests& requests, const Statuses& statuses);

  // ApplianceHost of agent.json's addresses; empty when it cannot be loaded.
  std::string enrolledApplianceHost() const;
  // Waits up to StopWait for the run loop, answering interrogations meanwhile.
  void awaitAgent(const Requests& requests, const Statuses& statuses,
                  const std::function<bool()>& agentDone) const;
};

// The top-level folders sealing must keep: "state" when agent.json exists,
// "devices" when devices.json exists in the base folder.
std::vector<std::string> sealWanted(const std::string& baseDir, const std::string& configFile);
// The folder of the running program; "." when it cannot be told.
std::string installDir();
// False once the supervisor's done latch is closed.
bool fleetRunning(const std::shared_ptr<Done>& supervisorDone);

// True when the service manager started this process as the service.
bool IsService();
// Runs the handler as the service "tavo-agent" under the service manager
// until it stops. An error when the service cannot be run, or when it ended
// with a non-zero exit code (so that the process reports it).
Error RunService(Handler& h);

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
// CheckInstallPlace for the running program.
Error CheckProgramPlace();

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

// Registers (or registers anew) and starts the service.
Error Install();
// Stops and removes the service, its event source and the legacy service.
Error Uninstall();
// Stops and removes the device agent's older separate service when present.
Error RemoveLegacyFleetService();

}  // namespace tavo::service
