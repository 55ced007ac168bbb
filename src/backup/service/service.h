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

// How often the loop looks again while something may not run yet, and how
// long a stop waits for the run loop.
inline constexpr std::chrono::seconds kCheckEvery{30};
inline constexpr std::chrono::seconds kStopWait{30};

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

// True when the service manager started this process as the service.
bool IsService();
// Runs the handler as the service "tavo-agent" under the service manager
// until it stops. An error when the service cannot be run, or when it ended
// with a non-zero exit code (so that the process reports it).
Error RunService(Handler& h);

// ---- Registration -------------------------------------------------------------

// CheckInstallPlace for the running program.
Error CheckProgramPlace();

// Registers (or registers anew) and starts the service.
Error Install();
// Stops and removes the service, its event source and the legacy service.
Error Uninstall();
// Stops and removes the device agent's older separate service when present.
Error RemoveLegacyFleetService();

}  // namespace tavo::service
