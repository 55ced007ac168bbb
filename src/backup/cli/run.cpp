#include "backup/cli/cli_internal.h"

#include "backup/agent/agent.h"
#include "backup/config/seal.h"
#include "backup/fleet/fleet.h"
#include "backup/service/service.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"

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

Error applyUpdateTiming(std::string_view text, agent::Timing& timing) {
  const Error bad = Errorf("{} {}: want whole seconds as first,period,spread (period at least 1)",
                           kUpdateTimingVariable, Quote(text));
  const auto parts = Split(text, ",");
  if (parts.size() != 3) return bad;
  std::int64_t secs[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string p = TrimSpace(parts[i]);
    if (p.empty() || p.size() > 9) return bad;
    secs[i] = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return bad;
      secs[i] = secs[i] * 10 + (c - '0');
    }
  }
  if (secs[1] < 1) return bad;
  timing.UpdateFirstWait = std::chrono::seconds(secs[0]);
  timing.UpdatePeriod = std::chrono::seconds(secs[1]);
  timing.UpdateSpread = std::chrono::seconds(secs[2]);
  return {};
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

// The run loop's options: the defaults, with the update loop's timing from
// the environment when it names one.
agent::Options runOptions() {
  agent::Options o;
  const std::string timing = os::Getenv(std::string(kUpdateTimingVariable));
  if (!timing.empty()) {
    if (Error err = applyUpdateTiming(timing, o.timing)) {
      Logf("warning: {}; the update loop keeps its usual timing", err.Text());
    }
  }
  return o;
}

// The agent as the service: the service loop with the real supervisor and run loop.
Error runService() {
  service::Handler h;
  h.Supervise = fleet::Supervise;
  h.ApplianceHost = fleet::ApplianceHost;
  h.Run = [](const Context& ctx, const config::Config& cfg) {
    return agent::Run(ctx, cfg, runOptions());
  };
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
    Error err = agent::Run(ctx, cfg, runOptions());
    stopFleet();
    fleetDone->Wait();
    return err;
  });
}

}  // namespace tavo::cli::internal
