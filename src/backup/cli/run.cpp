#include "backup/cli/run.h"

#include "backup/agent/agent.h"

namespace tavo::cli {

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

Error cmdRun(IO&, const std::vector<std::string>&) {
  return runForeground(config::Load, [](const Context& ctx, const config::Config& cfg) {
    return agent::Run(ctx, cfg);
  });
}

}  // namespace tavo::cli
