// The appliance's commands as the agent takes them apart: the command record,
// its parameters (cycle kind, texts) and the paths of browse and restore,
// cleaned and judged against the restore root. First byte 0: the command's
// JSON; else NUL-separated paths, the first being the restore root.
//
// What must hold: cleaning is idempotent and an absolute path stays absolute
// without "." or ".." left in it; a path judged within the root lies below it
// component by component; the staging folder of an in-place restore is a
// common ancestor of every include path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/agent/agent_internal.h"
#include "backup/server/server.h"
#include "common/json.h"
#include "common/strings.h"

namespace {

namespace internal = tavo::agent::internal;

std::vector<std::string> components(const std::string& cleaned) {
  std::vector<std::string> out;
  for (std::string& part : tavo::Split(cleaned, "/")) {
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

bool prefixOf(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void posixPath(std::string_view path) {
  const std::string c = internal::cleanPosix(path);
  if (internal::cleanPosix(c) != c) std::abort();
  if (!tavo::HasPrefix(path, "/")) return;
  if (!tavo::HasPrefix(c, "/")) std::abort();
  for (const std::string& part : components(c)) {
    if (part == "." || part == "..") std::abort();
  }
}

void windowsPath(std::string_view path) {
  const std::string c = internal::cleanWindows(path);
  if (internal::cleanWindows(c) != c) std::abort();
  if (internal::volumeNameLen(path) > path.size()) std::abort();
  (void)internal::windowsIncludePath(path);
  (void)internal::windowsDriveDestination(path, true);
  (void)internal::windowsDriveDestination(path, false);
}

void judged(std::string_view root, std::string_view path) {
  (void)internal::withinRootWindows(root, path);
  if (!internal::withinRootPosix(root, path)) return;
  if (!prefixOf(components(internal::cleanPosix(root)), components(internal::cleanPosix(path)))) {
    std::abort();
  }
}

void includes(const std::vector<std::string>& paths) {
  const std::string top = internal::topDestination(paths);
  if (!tavo::HasPrefix(top, "/")) std::abort();
  const auto topParts = components(top);
  for (const std::string& part : topParts) {
    if (part == "." || part == "..") std::abort();
  }
  for (const std::string& p : paths) {
    if (!tavo::HasPrefix(p, "/")) continue;
    if (!prefixOf(topParts, components(internal::cleanPosix(p)))) std::abort();
  }
}

void command(std::string_view text) {
  tavo::server::Command c;
  if (tavo::UnmarshalJSON(text, c)) return;
  const std::string kind = internal::cycleParam(c.Params);
  if (kind != "month" && kind != "week" && kind != "day" && kind != "ds" &&
      kind != "continuous") {
    std::abort();
  }
  const std::string root = internal::textParam(c.Params, "restoreRoot");
  for (const char* key : {"path", "target", "storageId", "repoName", "snapshot"}) {
    const std::string value = internal::textParam(c.Params, key);
    posixPath(value);
    windowsPath(value);
    judged(root, value);
  }
  std::vector<std::string> paths;
  if (auto it = c.Params.find("paths"); it != c.Params.end() && it->second.is_array()) {
    for (const auto& p : it->second) {
      if (p.is_string()) paths.push_back(internal::resticIncludePath(p.get<std::string>()));
    }
  }
  includes(paths);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    command(text);
    return 0;
  }
  std::vector<std::string> paths = tavo::Split(text, std::string_view("\0", 1));
  for (const std::string& p : paths) {
    posixPath(p);
    windowsPath(p);
    judged(paths.front(), p);
  }
  includes(std::vector<std::string>(paths.begin() + 1, paths.end()));
  return 0;
}
