/*
 * Runs the backup service and registers it with the service manager. Execute answers manager
 * requests and re-checks the base directory's seal on a timer. As the seal allows, it starts the
 * agent log, the remote-assistance supervisor and a backup run loop on its own thread. Reporter
 * turns each seal result into lines on stderr or a console callback and into event-log entries,
 * saying repeated warnings once and repeated summaries at most hourly. Registration installs and
 * removes the service through a Manager connection, replacing any earlier registration and
 * removing a legacy fleet service.
 */
#include "backup/service/service.h"

#include <cstdio>
#include <thread>

#include "backup/service/service_internal.h"
#include "platform/logfile/logfile.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::service {

using internal::CheckInstallPlace;
using internal::installDir;
using internal::kAcceptShutdown;
using internal::kAcceptStop;
using internal::newReporter;
using internal::Registration;
using internal::sealWanted;
using internal::statusLine;
using internal::summary;

// ---- Event reporting ---------------------------------------------------------

void Reporter::say(Kind kind, std::string_view text) {
  // In the plain form the line ends in a newline; the console callback gets it without its last
  // character, while stderr gets the whole line and is flushed at once.
  std::string line;
  if (journal) {
    int priority = kPriorityInfo;
    if (kind == Kind::Error) priority = kPriorityError;
    if (kind == Kind::Warning) priority = kPriorityWarning;
    line = JournalText(priority, text);
  } else {
    line = std::string(text) + '\n';
  }
  if (console) {
    console(std::string_view(line).substr(0, line.size() - 1));
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (!el) return;
  // With no event log only the text output above happens; otherwise each kind is reported with its
  // own fixed number beside it.
  switch (kind) {
    case Kind::Error:
      el->Report(kind, 1, text);
      break;
    case Kind::Warning:
      el->Report(kind, 2, text);
      break;
    case Kind::Information:
      el->Report(kind, 3, text);
      break;
  }
}

// Exposed paths and warnings are each said once per Reporter, since `told` remembers every text
// already given; only the summary can be repeated.
void Reporter::seal(const config::Seal& result) {
  for (const std::string& path : result.Exposed) {
    if (!told.insert(path).second) continue;
    say(Kind::Warning,
        fmt::format("{} was readable by other accounts until now: treat the key in it as exposed "
                    "and replace it — enrol the device again, or give the remote-assistance "
                    "client a new identity.",
                    Quote(path)));
  }
  for (const std::string& warning : result.Warnings) {
    if (told.insert(warning).second) say(Kind::Warning, warning);
  }
  const Time t = now ? now() : std::chrono::system_clock::now();
  std::string text = summary(result, base);
  // A repeated non-empty summary is said again only once an hour has passed since it was last
  // said, e.g. said at 10:00, skipped at 10:30, said again at 11:00; an unchanged empty summary is
  // never repeated.
  if (text == last && (text.empty() || t - at < std::chrono::hours(1))) return;
  if (!text.empty()) {
    say(Kind::Error, text);
  } else {
    say(Kind::Information, fmt::format("{} is sealed: everything runs.", base));
  }
  last = std::move(text);
  // `at` moves only when something is said, so the hour counts from the last time the summary was
  // given.
  at = t;
}

namespace internal {

// Builds the Reporter that Execute uses when no NewReporter is supplied; base names the directory
// in its messages.
Reporter newReporter(std::string base) {
  Reporter r;
  // The journal already has every line of the standard error stream; the
  // event log would be a second copy there.
  r.journal = CurrentStderrStyle() == StderrStyle::kJournal;
  if (!r.journal) r.el = openEventLog();
  r.base = std::move(base);
  return r;
}

// An empty result means sealed with nothing held up; seal() and Execute's status line both rely on
// that. Otherwise the first line is a sentence and the lines after it carry the error or the
// reasons.
std::string summary(const config::Seal& result, std::string_view base) {
  const std::string every = FormatDuration(kCheckEvery);
  if (!result.Sealed) {
    return fmt::format(
        "{} is not sealed: neither backups nor remote assistance run, and nothing is written "
        "there, until it is. Tried again every {}.\n{}",
        base, every, result.Err.String());
  }
  if (result.Why.empty()) return {};
  return fmt::format(
      "In {} something is held up — {} wait, everything else runs. Tried again every {}.\n{}", base,
      Join(config::Words(result.Blocked), ", "), every, Join(result.Why, "\n"));
}

// Joins the non-empty lines with "; " and escapes control characters, so "a\nb\tc" becomes "a;
// b\x09c" and fits on one status line.
std::string statusLine(std::string_view summary) {
  std::string out;
  for (const std::string& line : Split(summary, "\n")) {
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        out += fmt::format("\\x{:02x}", u);
      } else {
        out += c;
      }
    }
  }
  return out;
}

}  // namespace internal

// ---- The service loop --------------------------------------------------------

namespace {

// Truncates to whole milliseconds and then to 32 bits, the form a status wait hint takes here.
constexpr std::uint32_t millis(SteadyClock::duration d) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The run loop's task: its result is written before the latch closes, and
// read only after it has.
struct AgentTask {
  Done done;
  Error err;
};

// False once the supervisor's done latch is closed.
bool fleetRunning(const std::shared_ptr<Done>& supervisorDone) {
  return supervisorDone && !supervisorDone->Closed();
}

}  // namespace

// Every dependency is a replaceable member, defaulting to the config, logfile and
// install-directory functions.
Handler::Handler()
    : SealBaseDir([](const std::vector<std::string>& names) { return config::SealBaseDir(names); }),
      LogSeal(config::LogSeal),
      StartLog(logfile::Start),
      Load([] { return config::Load(); }),
      BaseDir(config::BaseDir()),
      ConfigFile(config::ConfigFile()),
      AgentLog(config::AgentLog()),
      InstallDir(installDir()) {}

// Empty when the configuration cannot be loaded or no ApplianceHost function is set.
std::string Handler::enrolledApplianceHost() const {
  auto cfg = Load();
  if (!cfg || !ApplianceHost) return {};
  return ApplianceHost(cfg->RepoURL, cfg->ServerURL);
}

// During the stop wait, status queries are still answered and every other request is dropped; it
// returns once the agent is done or StopWait has passed.
void Handler::awaitAgent(const Requests& requests, const Statuses& statuses,
                         const std::function<bool()>& agentDone) const {
  const auto deadline = SteadyClock::now() + StopWait;
  for (;;) {
    if (auto req = requests->PopUntil(deadline, agentDone)) {
      if (req->cmd == Cmd::Interrogate) statuses->Push(req->currentStatus);
      continue;
    }
    if (agentDone()) return;
    if (SteadyClock::now() >= deadline) {
      Logf("the agent did not stop within {}", FormatDuration(StopWait));
      return;
    }
  }
}

// The arguments are ignored. The result is always false with code 0 after a stop or shutdown
// request, or 1 when the agent or the supervisor ended by itself.
std::pair<bool, std::uint32_t> Handler::Execute(const std::vector<std::string>&,
                                                const Requests& requests,
                                                const Statuses& statuses) {
  statuses->Push({State::StartPending, 0, 0, {}});
  statuses->Push({State::Running, kAcceptStop | kAcceptShutdown, 0, {}});
  Reporter events = NewReporter ? NewReporter() : newReporter(BaseDir);
  // The timer starts due, so the first seal check runs at once.
  std::optional<SteadyClock::time_point> timer = SteadyClock::now();

  bool logStarted = false;
  std::string note;  // the held-up summary last given to the dispatcher
  bool backupPossible = true;
  bool remoteOnlyTold = false;
  std::shared_ptr<Done> supervisorDone;
  CancelFunc stopSupervisor = [] {};
  std::shared_ptr<AgentTask> agent;
  std::thread agentThread;
  CancelFunc stopAgent = [] {};

  const auto agentDone = [&agent] { return agent && agent->done.Closed(); };
  // Cancels the supervisor and waits for it before dealing with the agent thread; clearing the
  // timer stops further checks.
  const auto leave = [&](std::uint32_t code) {
    timer.reset();
    stopSupervisor();
    if (supervisorDone) supervisorDone->Wait();
    // A run loop that has finished is joined: its thread still holds the TLS
    // library's per-thread state, which must be gone before the library is
    // cleaned up at exit. One that ignored its stop is left behind.
    if (agentThread.joinable()) {
      if (agentDone()) {
        agentThread.join();
      } else {
        agentThread.detach();
      }
    }
    events.close();
    return std::pair<bool, std::uint32_t>{false, code};
  };

  for (;;) {
    // Waits for a request, the timer, or the agent finishing; an empty timer means no check is
    // due.
    if (auto req = requests->PopUntil(timer, agentDone)) {
      switch (req->cmd) {
        case Cmd::Stop:
        case Cmd::Shutdown:
          statuses->Push({State::StopPending, 0, millis(StopWait), {}});
          stopAgent();
          stopSupervisor();
          if (agent) awaitAgent(requests, statuses, agentDone);
          return leave(0);
        case Cmd::Interrogate:
          statuses->Push(req->currentStatus);
          continue;
        default:
          continue;
      }
    }
    if (agentDone()) {
      // The run loop only returns by itself when it could not start.
      if (agent->err) Logf("the agent stopped: {}", agent->err.Text());
      statuses->Push({State::StopPending, 0, 0, {}});
      return leave(1);
    }
    // A wake-up before the timer is due, or with no timer, goes back to waiting.
    if (!timer || SteadyClock::now() < *timer) continue;

    // A check: what may run now?
    const config::Seal seal = SealBaseDir(sealWanted(BaseDir, ConfigFile));
    events.seal(seal);
    // Where the service manager shows a status, it says why backups wait.
    if (std::string now = statusLine(summary(seal, BaseDir)); now != note) {
      note = std::move(now);
      statuses->Push({State::Running, kAcceptStop | kAcceptShutdown, 0, note});
    }
    // The agent log is started once, the first time the seal allows it.
    if (!logStarted && seal.Allows(config::UseAgentLog)) {
      StartLog(AgentLog);
      logStarted = true;
    }
    if (seal.Sealed) LogSeal(seal);

    // The supervisor is started at most once: supervisorDone is never reset, so an ended
    // supervisor is not restarted here.
    if (!supervisorDone && seal.Allows(config::UseRemoteAssistance)) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      supervisorDone =
          Supervise(ctx, InstallDir, BaseDir, enrolledApplianceHost(),
                    [](const std::string& msg) { Logf("remote assistance: {}", msg); });
      stopSupervisor = cancel;
    }

    if (!agent && backupPossible && seal.Allows(config::UseBackups)) {
      auto cfg = Load();
      // A missing configuration means not enrolled for backup, and backups are then never tried
      // again; other read errors are retried at the next check.
      if (!cfg && IsNotExist(cfg.error())) {
        backupPossible = false;
      } else if (!cfg) {
        Logf("cannot read {}: {} (tried again in {})", ConfigFile, cfg.error().Text(),
             FormatDuration(CheckEvery));
      } else {
        auto [ctx, cancel] = WithCancel(Context::Background());
        auto task = std::make_shared<AgentTask>();
        // A weak reference, so the thread does not keep the queue alive; Notify wakes PopUntil so
        // agentDone is seen without waiting for the timer.
        std::weak_ptr<Queue<ChangeRequest>> wake = requests;
        // A run loop that ignores its stop must not keep the service from
        // reporting stopped: the thread holds only what it shares.
        agentThread = std::thread([task, ctx = ctx, cfg = std::move(*cfg), run = Run, wake] {
          task->err = run(ctx, cfg);
          task->done.Close();
          if (auto q = wake.lock()) q->Notify();
        });
        agent = std::move(task);
        stopAgent = cancel;
      }
    }

    // With backups impossible the service lives for remote assistance alone, so the supervisor
    // ending ends the service with code 1.
    if (!backupPossible && supervisorDone) {
      if (!fleetRunning(supervisorDone)) {
        statuses->Push({State::StopPending, 0, 0, {}});
        return leave(1);
      }
      if (!remoteOnlyTold) {
        remoteOnlyTold = true;
        Log("not enrolled for backup: running for remote assistance only");
      }
    }

    // Checks go on every CheckEvery while the log, the supervisor or a possible agent is still not
    // started; once all are up the timer is cleared and the loop only waits for requests or the
    // agent.
    if (!logStarted || !supervisorDone || (backupPossible && !agent)) {
      timer = SteadyClock::now() + CheckEvery;
    } else {
      timer.reset();
    }
  }
}

namespace internal {

// Only files that exist are asked to be sealed; with neither present the list is empty.
std::vector<std::string> sealWanted(const std::string& baseDir, const std::string& configFile) {
  std::vector<std::string> names;
  if (os::Exists(configFile)) names.emplace_back("state");
  if (os::Exists(os::JoinPath(baseDir, "devices.json"))) names.emplace_back("devices");
  return names;
}

// Falls back to "." when the executable's path cannot be found or has no directory part.
std::string installDir() {
  auto exe = os::Executable();
  if (!exe) return ".";
  std::string dir = os::DirName(*exe);
  return dir.empty() ? std::string(".") : dir;
}

}  // namespace internal

// ---- Registration -------------------------------------------------------------

namespace {

// Status queries while a service stops, and the pause between them.
constexpr int kStopQueries = 40;
constexpr std::chrono::milliseconds kStopQueryPause{300};

}  // namespace

namespace internal {

// At most 40 queries 300 ms apart, about 12 seconds; it returns early when the query fails or the
// service is stopped, and silently when time runs out.
void waitStopped(Manager& m, std::string_view name, const SleepFunc& sleep) {
  for (int i = 0; i < kStopQueries; ++i) {
    auto state = m.Query(name);
    if (!state || *state == State::Stopped) return;
    sleep(kStopQueryPause);
  }
}

// As with Handler, each dependency can be replaced; the defaults reach the real service manager,
// file system and clock.
Registration::Registration()
    : Connect(internal::Connect),
      Executable(os::Executable),
      CheckPlace(CheckInstallPlace),
      SealBaseDir([](const std::vector<std::string>& names) { return config::SealBaseDir(names); }),
      LogSeal(config::LogSeal),
      Sleep([](SteadyClock::duration d) { std::this_thread::sleep_for(d); }),
      BaseDir(config::BaseDir()),
      ConfigFile(config::ConfigFile()) {}

Error Registration::Install() {
  auto program = Executable();
  if (!program) return program.error();
  // The program's place is checked before the service manager is touched at all.
  if (Error err = CheckPlace(*program)) return err;
  auto m = Connect();
  if (!m) return m.error();
  Manager& scm = **m;
  // A registration that cannot be made must not cost the one there is.
  if (Error err = scm.CanCreate(*program)) return err;

  // Whatever was there before goes first; it may be half broken, so nothing
  // here is fatal.
  if (auto there = scm.Exists(kName); there && *there) {
    (void)scm.Stop(kName);
    waitStopped(scm, kName, Sleep);
    (void)scm.Delete(kName);
    // A pause after deletion before the service is created again under the same name.
    Sleep(std::chrono::seconds(1));
  }

  if (Error err = scm.Create(*program)) return err;
  (void)scm.SetRecovery();
  (void)scm.AddEventSource();  // already registered by an earlier install

  const config::Seal seal = SealBaseDir(sealWanted(BaseDir, ConfigFile));
  LogSeal(seal);
  // A seal that is incomplete only draws a warning; the service still installs and holds up what
  // it must at run time.
  if (!seal.Sealed || seal.Blocked != 0) {
    Logf(
        "warning: {} is not fully sealed yet: the service holds up what it must, and says so in "
        "the event log, until it is",
        BaseDir);
  }

  if (Error err = scm.Start(kName)) return err;
  // Legacy removal runs only after the new service has started, and its failure does not fail the
  // install.
  if (Error err = RemoveLegacyFleetService()) {
    Logf("warning: could not remove the legacy {} service: {}", kLegacyFleetName, err.Text());
  }
  return {};
}

Error Registration::Uninstall() {
  auto m = Connect();
  if (!m) return m.error();
  Manager& scm = **m;
  // The legacy service is removed first; its error is returned only when the main service is
  // absent or removed without error.
  Error legacy = RemoveLegacyFleetService();
  auto there = scm.Exists(kName);
  if (!there) return there.error();
  if (!*there) return legacy;
  (void)scm.Stop(kName);
  waitStopped(scm, kName, Sleep);
  if (Error err = scm.Delete(kName)) return err;
  (void)scm.RemoveEventSource();
  return legacy;
}

// Opens its own manager connection, so it works alone as well as from Install and Uninstall.
Error Registration::RemoveLegacyFleetService() {
  auto m = Connect();
  if (!m) return m.error();
  Manager& scm = **m;
  auto there = scm.Exists(kLegacyFleetName);
  if (!there) return there.error();
  if (!*there) return {};
  (void)scm.Stop(kLegacyFleetName);
  waitStopped(scm, kLegacyFleetName, Sleep);
  return scm.Delete(kLegacyFleetName);
}

}  // namespace internal

// Checks the running program's own location with the same check Install uses.
Error CheckProgramPlace() {
  auto program = os::Executable();
  if (!program) return program.error();
  return CheckInstallPlace(*program);
}

// Each call builds a fresh Registration with the default dependencies.
Error Install() { return Registration().Install(); }
Error Uninstall() { return Registration().Uninstall(); }
Error RemoveLegacyFleetService() { return Registration().RemoveLegacyFleetService(); }

}  // namespace tavo::service
