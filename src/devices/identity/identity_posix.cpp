// Linux: the agent's account and absolute paths for the identity folder.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/strings.h"
#include "devices/identity/identity_internal.h"
#include "platform/winfs/security_posix.h"

namespace tavo::devices::identity {

// root is LocalSystem; any other account is its user SID.
Result<std::string> internal::me() { return winfs::posix::userSID(::geteuid()); }

Result<std::string> internal::absolute(const std::string& path) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return Error::Errno("getcwd", path);
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    full = cwd + "/" + path;
  }
  // Lexically: ".." takes away the element before it, as on Windows, so the
  // path means the same whatever links it passes.
  std::vector<std::string> parts;
  for (const std::string& p : Split(full, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? std::string("/") : out;
}

// secfile makes the file 0600 and the running account's: nothing is left.
Error internal::sealFile(const std::string&, std::string_view) { return {}; }

}  // namespace tavo::devices::identity
