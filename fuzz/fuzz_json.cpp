// Any bytes through ParseJSON; what it accepts must come back unchanged
// through both encoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tavo::ParseJSON(text);
  if (!doc) return 0;
  const std::string compact = tavo::EncodeCompact(*doc);
  auto again = tavo::ParseJSON(compact);
  if (!again || *again != *doc) std::abort();
  auto indented = tavo::ParseJSON(tavo::EncodeIndented(*doc));
  if (!indented || *indented != *doc) std::abort();
  return 0;
}
