// The operator's smaller verbs: identity, leave, uninstall, and the remote
// assistance settings.
#include <fmt/format.h>

#include "backup/cli/cli_internal.h"
#include "backup/config/seal.h"
#include "backup/fleet/fleet.h"
#include "backup/server/server.h"
#include "backup/service/service.h"
#include "common/os.h"
#include "common/strings.h"
#include "platform/winfs/winfs.h"

namespace tavo::cli::internal {

namespace {

using namespace std::chrono_literals;

// Bounds the deregistration call, so leave and uninstall go on to the local wipe even when the
// server never answers.
constexpr auto kLeaveLimit = 20s;

}  // namespace

// ---- identity -----------------------------------------------------------------

Error cmdIdentity(IO& io, const std::vector<std::string>& rest) {
  // ServerBase builds the base address from the trimmed --server value; an empty result stops
  // before any network call.
  const Flags flags = parseFlags(rest);
  const std::string base = enroll::ServerBase(TrimSpace(flag(flags, "server")));
  if (base.empty()) return Error::New("a server name is required (--server)");
  auto identity = enroll::FetchIdentity(base);
  if (!identity) return Errorf("cannot reach server {}: {}", base, identity.error());
  // The source address is optional. The JSON form omits it when empty, while the text form still
  // prints a "source:" line with an empty value.
  const std::string source = sourceIP(base);
  if (truthy(flag(flags, "json"))) {
    nlohmann::ordered_json j = {{"server", base},
                                {"product", identity->Product},
                                {"version", identity->Version},
                                {"fingerprint", identity->Fingerprint}};
    if (!source.empty()) j["source"] = source;
    return printJSON(io, j);
  }
  // The product is shown, not judged: this verb looks before an install.
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"server", base},
                                    {"product", identity->Product},
                                    {"version", identity->Version},
                                    {"fingerprint", identity->Fingerprint},
                                    {"source", source}}) {
    say(io, fmt::format("{}: {}\n", name, value));
  }
  return {};
}

// ---- leave, uninstall ------------------------------------------------------------

void deregister(IO& io) {
  // Deregistration is best effort: with no readable config or no client it returns silently, so
  // the wipe that follows still runs.
  auto cfg = config::Load();
  if (!cfg) return;
  auto client = server::Client::New(*cfg);
  if (!client) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLeaveLimit);
  Error err = client->Leave(ctx);
  // Releases the timeout as soon as Leave returns, whatever its result.
  cancel();
  if (err) {
    warn(io, "server deregistration failed: " + err.Text());
    return;
  }
  say(io, "Deregistered on the server.\n");
}

// Both steps always run and a failure is only warned, so a failed service removal still deletes
// the data folder.
void wipe(IO& io) {
  if (Error err = service::Uninstall()) warn(io, "service uninstall failed: " + err.Text());
  if (Error err = removeTree(config::BaseDir())) {
    warn(io, "could not remove data dir: " + err.Text());
  }
}

Error cmdLeave(IO& io, const std::vector<std::string>& rest) {
  const Flags flags = parseFlags(rest);
  // --force skips the question. Otherwise only "y" or "Y" proceeds; any other answer, including an
  // empty line, aborts before anything is touched.
  if (!truthy(flag(flags, "force")) &&
      ToLower(prompt(io, "Deregister this device and delete all local data? [y/N]: ")) != "y") {
    return Error::New("aborted by operator");
  }
  deregister(io);
  wipe(io);
  say(io, "Deregistered, service removed and local data deleted.\n");
  return {};
}

// Unlike leave, uninstall neither asks nor reports success: it always returns no error, and
// failures appear only as warnings.
Error cmdUninstall(IO& io, const std::vector<std::string>&) {
  deregister(io);
  wipe(io);
  return {};
}

namespace {

// Removes what `obj` (the entry shown as `path`) is: a folder's entries
// first, each opened below it without following a link; a link, or what is
// mounted, as itself.
Error removeObject(winfs::Object& obj, const std::string& path) {
  // first keeps the earliest error while the walk goes on removing whatever it can. An entry that
  // vanished between listing and opening is not an error.
  Error first;
  // A link to a folder is never entered, so only the link is removed and its target survives.
  if (obj.IsDir() && !obj.IsLink()) {
    auto names = winfs::Names(obj.H);
    if (!names) return Errorf("{}: {}", path, names.error());
    for (const std::string& name : *names) {
      const std::string child = os::JoinPath(path, name);
      auto entry = winfs::Open(obj.H, name);
      if (!entry) {
        if (!IsNotExist(entry.error()) && !first) first = Errorf("{}: {}", child, entry.error());
        continue;
      }
      Error err = removeObject(*entry, child);
      if (err && !first) first = err;
    }
  }
  // A folder whose entries were not all removed is left in place, and the first error is returned
  // for the whole walk.
  if (first) return first;
  if (Error err = winfs::Remove(obj.H)) return Errorf("remove {}: {}", path, err);
  return {};
}

}  // namespace

Error removeTree(const std::string& path) {
  // Only the last name is opened relative to its parent, so the parent's safety check covers every
  // step of the path.
  const auto [parent, name] = winfs::SplitPath(path);
  // Through a folder that others could change, the name could lead
  // anywhere by the time it is opened.
  if (Error err = winfs::SafePath(parent)) return IsNotExist(err) ? Error() : err;
  // The checked parent is opened once and the base folder is opened through that handle, not by
  // its full path again.
  auto root = winfs::OpenPath(parent);
  // A missing parent or base folder means there is nothing to remove: a second leave, or a path
  // like no/such/Agent, returns no error.
  if (!root) return IsNotExist(root.error()) ? Error() : Errorf("{}: {}", parent, root.error());
  auto obj = winfs::Open(*root, name);
  if (!obj) return IsNotExist(obj.error()) ? Error() : Errorf("{}: {}", path, obj.error());
  return removeObject(*obj, path);
}

// ---- remote assistance -----------------------------------------------------------

Error cmdDevicesConfigure(IO& io, const std::vector<std::string>& rest) {
  const Flags flags = parseFlags(rest);
  const std::string server = TrimSpace(flag(flags, "server"));
  const std::string serverID = TrimSpace(flag(flags, "serverid"));
  const std::string meshID = TrimSpace(flag(flags, "meshid"));
  // Values that could never be saved leave the machine as it is: nothing
  // is made or sealed for them.
  if (Error err = fleet::Settings{server, serverID, meshID}.Validate()) return err;
  const std::string base = config::BaseDir();
  // The seal of the base folder decides which uses may keep data there. Without remote assistance
  // among them, nothing is saved and the seal's state is logged for the operator.
  const config::Seal seal = config::SealBaseDir({});
  if (!seal.Allows(config::UseRemoteAssistance)) {
    config::LogSeal(seal);
    return Errorf("{} is not sealed: remote assistance is not configured", base);
  }
  if (Error err = fleet::SaveSettings(base, server, serverID, meshID)) return err;
  say(io, fmt::format("remote assistance configured: {}\n", server));
  say(io, "it starts with the next start of the tavo-agent service\n");
  return {};
}

Error cmdDevicesStatus(IO& io, const std::vector<std::string>&) {
  auto exe = os::Executable();
  if (!exe) return exe.error();
  // The plan is read from the folder of the running executable together with the base folder.
  auto plan = fleet::Read(os::DirName(*exe), config::BaseDir());
  if (!plan) {
    // Not being configured is a status, not a failure: its reason is printed and the verb
    // succeeds. Any other read error is returned.
    if (!Is(plan.error(), fleet::ErrNotConfigured)) return plan.error();
    say(io, fmt::format("remote assistance: not configured ({})\n", plan.error().Text()));
    return {};
  }
  say(io, fmt::format("remote assistance: {}\n", plan->Settings.Server));
  say(io, fmt::format("binary: {}\n", plan->Program));
  say(io, "(started as a child process of the tavo-agent service)\n");
  return {};
}

}  // namespace tavo::cli::internal
