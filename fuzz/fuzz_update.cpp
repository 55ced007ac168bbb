// The update manifest as the release host serves it: decoded, every entry's
// version parsed and compared, the pick made, names checked and signatures
// verified. A pick must be of the target, with a valid version, and no entry
// of the target may be strictly newer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/update/update.h"
#include "backup/update/update_internal.h"
#include "common/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)internal::parseVersion(text);
  auto entries = internal::parseManifest(text);
  if (!entries) return 0;
  for (const Entry& e : *entries) {
    (void)Newer(e.Version, "1.5.0");
    (void)internal::checkFileName(e.File);
    (void)Verify(e);
  }
  auto pick = Pick(*entries, "tavo-agent-linux", ".deb");
  if (!pick) return 0;
  if (pick->Product != "tavo-agent-linux" || !tavo::HasSuffix(tavo::ToLower(pick->File), ".deb") ||
      !internal::parseVersion(pick->Version)) {
    std::abort();
  }
  for (const Entry& e : *entries) {
    if (e.Product == "tavo-agent-linux" && tavo::HasSuffix(tavo::ToLower(e.File), ".deb") &&
        Newer(e.Version, pick->Version)) {
      std::abort();
    }
  }
  return 0;
}
