#include "devices/build/build.h"

#include <charconv>

#include "common/strings.h"
#include "devices/build/build_internal.h"

namespace tavo::devices::build {

namespace internal {

std::string textFor(std::string_view version, std::string_view commit) {
  if (version.empty()) return "sviluppo";
  if (commit.empty()) return std::string(version);
  return fmt::format("{} ({})", version, commit);
}

std::uint32_t codeFor(std::string_view version) {
  // "2.10.0-rc1" counts as 2.10.0.
  const std::string core = TrimSpace(version.substr(0, version.find('-')));
  const std::vector<std::string> parts = Split(core, ".");
  if (parts.size() != 3) return 0;
  std::uint32_t code = 0;
  for (const std::string& p : parts) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n > 99) return 0;
    code = code * 100 + n;
  }
  return code;
}

}  // namespace internal

std::string Version() { return TAVO_DEVICES_VERSION; }
std::string Commit() { return TAVO_DEVICES_COMMIT; }
std::string String() { return internal::textFor(Version(), Commit()); }
std::uint32_t Code() { return internal::codeFor(Version()); }

}  // namespace tavo::devices::build
