// What restic prints and what its release publishes. The first byte picks
// the parser, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/restic/restic_internal.h"
#include "common/json.h"

namespace {

void summary(std::string_view s) {
  auto doc = tavo::ParseJSON(s);
  if (doc) (void)tavo::restic::internal::summaryToStats(*doc);
}

void status(std::string_view s) {
  auto doc = tavo::ParseJSON(s);
  if (doc) (void)tavo::restic::internal::statusFromJSON(*doc);
}

// SHA256SUMS text, then a NUL and the asset name (the release's own name
// when there is none).
void digest(std::string_view s) {
  std::string archive = tavo::restic::internal::archiveName(false);
  if (auto nul = s.find('\0'); nul != std::string_view::npos) {
    archive = s.substr(nul + 1);
    s = s.substr(0, nul);
  }
  (void)tavo::restic::internal::expectedDigest(s, archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      summary(text);
      break;
    case 1:
      digest(text);
      break;
    case 2:
      (void)tavo::restic::internal::parseVersion(text);
      break;
    case 3:
      (void)tavo::restic::internal::plainText(text);
      break;
    // The line count from the second byte, the text after it.
    case 4:
      if (!text.empty())
        (void)tavo::restic::internal::lastLines(text.substr(1),
                                                static_cast<unsigned char>(text[0]));
      break;
    case 5:
      status(text);
      break;
  }
  return 0;
}
