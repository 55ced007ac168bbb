#include "backup/cli/cli_internal.h"

#include "backup/agent/agent.h"
#include "backup/config/seal.h"
#include "backup/fleet/fleet.h"
#include "backup/service/service.h"
#include "common/log.h"
#include "common/os.h"

namespace tavo::cli::internal {

Error runForeground(const LoadFunc& load, const RunFunc& run) {
  auto cfg = load();
  if (!cfg) {
    return Error::New(
        fmt::format("not enrolled ({}): run 'tavo-agent install' first", config::ConfigFile()));
  }
  auto [ctx, stop] = notifyInterrupt(Context::Background());
  Error err = run(ctx, *cfg);
  stop();
  return err;
}

namespace {

// Remote assistance beside the run loop in the foreground, as the service
// runs it: once a pass over the base folder allows it, and not at all when
// it is not configured. The latch closes when supervision has ended.
std::shared_ptr<Done> superviseForeground(const Context& ctx, const config::Config& cfg) {
  auto none = std::make_shared<Done>();
  none->Close();
  if (!os::Exists(os::JoinPath(config::BaseDir(), "devices.json"))) return none;
  const config::Seal seal = config::SealBaseDir({"devices"});
  if (!seal.Allows(config::UseRemoteAssistance)) {
    config::LogSeal(seal);
    return none;
  }
  auto exe = os::Executable();
  const std::string installDir = exe ? os::DirName(*exe) : ".";
  return fleet::Supervise(ctx, installDir, config::BaseDir(),
                          fleet::ApplianceHost(cfg.RepoURL, cfg.ServerURL),
                          [](const std::string& msg) { Logf("remote assistance: {}", msg); });
}

// The agent as the service: the service loop with the real supervisor and run loop.
Error runService() {
  service::Handler h;
  h.Supervise = fleet::Supervise;
  h.ApplianceHost = fleet::ApplianceHost;
  h.Run = [](const Context& ctx, const config::Config& cfg) { return agent::Run(ctx, cfg); };
  return service::RunService(h);
}

}  // namespace

Error cmdRun(IO&, const std::vector<std::string>&) {
  // Under systemd the journal reads the standard error stream: it stamps
  // each line itself and takes its priority from the line.
  if (service::StderrIsJournal()) SetStderrStyle(StderrStyle::kJournal);
  if (service::IsService()) return runService();
  return runForeground(config::Load, [](const Context& ctx, const config::Config& cfg) {
    auto [fleetCtx, stopFleet] = WithCancel(ctx);
    const auto fleetDone = superviseForeground(fleetCtx, cfg);
    Error err = agent::Run(ctx, cfg);
    stopFleet();
    fleetDone->Wait();
    return err;
  });
}

}  // namespace tavo::cli::internal
