// `tavo-agent update`: one self-update check by hand, installing through the
// platform's installer directly (a running service is not asked).
#include "backup/agent/agent.h"
#include "backup/cli/cli_internal.h"
#include "backup/config/seal.h"
#include "common/strings.h"
#include "common/version.h"

namespace tavo::cli::internal {

Error updateOnce(IO& io, const LoadFunc& load, const std::function<Error()>& ensureStateDir,
                 const UpdateCheck& check) {
  auto cfg = load();
  if (!cfg) return Errorf("not enrolled ({})", config::ConfigFile());
  if (Error err = ensureStateDir()) return err;
  auto version = check(*cfg);
  if (!version) {
    if (!Is(version.error(), update::ErrNoNewerVersion)) return version.error();
    io.out << "tavo-agent " << PublishedVersion() << " is the newest version.\n" << std::flush;
    return {};
  }
  // The version comes from the manifest: shown, never obeyed by the terminal.
  io.out << "Version " << EscapeUnprintable(*version)
         << " handed to the installer; the agent restarts on it.\n"
         << std::flush;
  return {};
}

Error cmdUpdate(IO& io, const std::vector<std::string>&) {
  return updateOnce(
      io, config::Load, [] { return config::EnsureStateDir(); },
      [](const config::Config& cfg) {
        return agent::NewUpdater(cfg, update::PlatformInstall).Check(Context::Background());
      });
}

}  // namespace tavo::cli::internal
