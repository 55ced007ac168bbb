// The records of a folder listing as Windows fills a buffer: whatever the
// offsets and lengths say, nothing is read outside the buffer, and every name
// read is valid UTF-8 that is neither "." nor "..".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/strings.h"
#include "platform/winfs/winfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names;
  (void)tavo::winfs::internal::folderRecords(std::span<const unsigned char>(data, size), names);
  for (const std::string& n : names) {
    if (n == "." || n == "..") std::abort();
    for (std::size_t i = 0; i < n.size();) {
      const auto r = tavo::DecodeRune(std::string_view(n).substr(i));
      if (r.size == 0 || (r.rune == 0xFFFD && n.compare(i, 3, "\xef\xbf\xbd") != 0)) std::abort();
      i += r.size;
    }
  }
  return 0;
}
