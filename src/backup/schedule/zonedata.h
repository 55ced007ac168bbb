// The zone database compiled into the program where the system has none the
// agent can use: every zone of the build machine's tzdata, as compiled zone
// files, and the names that are links to them. Sorted by name.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavo::schedule::internal {

struct EmbeddedZone {
  std::string_view name;
  std::string_view data;  // the compiled file; empty for a link
  std::string_view link;  // the zone a link names
};

extern const EmbeddedZone kEmbeddedZones[];
extern const std::size_t kEmbeddedZoneCount;
extern const std::string_view kEmbeddedZoneVersion;

}  // namespace tavo::schedule::internal
