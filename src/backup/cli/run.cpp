#include "backup/cli/cli_internal.h"

#include "backup/agent/agent.h"
#include "backup/fleet/fleet.h"
#include "backup/service/service.h"
#include "common/log.h"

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
    return agent::Run(ctx, cfg);
  });
}

}  // namespace tavo::cli::internal
