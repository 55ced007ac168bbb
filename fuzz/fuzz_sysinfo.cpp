// The machine's own text and record files the inventory reads on Linux. The
// first byte picks the reader, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/sysinfo/sysinfo_internal.h"

namespace internal = tavo::devices::sysinfo::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)internal::captionFromOSRelease(text);
      break;
    case 1:
      if (internal::cpuNameFromCpuinfo(text).size() > text.size()) std::abort();
      break;
    case 2:
      (void)internal::memTotalFromMeminfo(text);
      break;
    case 3:
      for (const auto& l : internal::utmpLogons(text, [](std::int64_t) { return true; })) {
        if (l.user.empty() || l.user.size() > 32) std::abort();
      }
      break;
  }
  return 0;
}
