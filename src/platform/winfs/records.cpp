// The records of a folder listing as Windows fills a buffer with them: pure
// byte work, so that it is checked and fuzzed on every build.
#include <cstdint>
#include <cstring>

#include "common/strings.h"
#include "platform/winfs/winfs_internal.h"

namespace tavo::winfs {

namespace {

// UTF-8 of `units` UTF-16 code units, little-endian at `p`; a lone surrogate
// becomes U+FFFD, as the system's own conversion makes it.
std::string fromUTF16(const unsigned char* p, std::size_t units) {
  std::string out;
  out.reserve(units);
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendRune(out, u);  // surrogates alone become U+FFFD
  }
  return out;
}

}  // namespace

Error internal::folderRecords(std::span<const unsigned char> buf, std::vector<std::string>& names) {
  // FILE_FULL_DIR_INFO: the offset of the next record at 0 (0 for the last),
  // the name's length in bytes at 60, the UTF-16 name at 68.
  constexpr std::size_t kHead = 68;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | buf[at + static_cast<std::size_t>(i)];
    return v;
  };
  for (std::size_t off = 0; off <= buf.size() && buf.size() - off >= kHead;) {
    const std::uint32_t next = u32(off);
    const std::uint32_t len = u32(off + 60);
    if (len > buf.size() - off - kHead) return Error::New("a folder record runs past its buffer");
    std::string name = fromUTF16(buf.data() + off + kHead, len / 2);
    if (name != "." && name != "..") names.push_back(std::move(name));
    if (next == 0) break;
    off += next;
  }
  return {};
}

}  // namespace tavo::winfs
