// The updater bound to the running agent: its configuration, its state
// folder, and an install step that waits for a running job and holds off
// new ones while the installer replaces the program.
#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"

#include "common/log.h"
#include "common/os.h"
#include "common/version.h"

namespace tavo::agent {

update::Updater NewUpdater(const config::Config& cfg, update::InstallFunc install) {
  update::Updater u;
  u.Current = PublishedVersion();
  u.ManifestURL = cfg.UpdateManifestURL;
  u.Dir = os::JoinPath(config::StateFolder(), "update");
  u.Target = [] { return Result<update::Target>(update::PlatformTarget()); };
  u.Install = std::move(install);
  // Without a client every check fails and says why.
  if (auto client = update::DefaultClient()) u.Client = std::move(*client);
  return u;
}

void Agent::updateLoop(const Context& ctx) {
  update::Updater u =
      NewUpdater(cfg, [this](const std::string& installer, const update::Entry& entry) {
        return installUpdate([&] { return update::PlatformInstall(installer, entry); });
      });
  // The state folder this agent was given (config's by default).
  u.Dir = os::JoinPath(os::DirName(jobsPath), "update");
  u.Loop(ctx, timing.UpdateFirstWait, timing.UpdatePeriod, timing.UpdateSpread);
}

}  // namespace tavo::agent
