// The Windows release of restic is a zip archive: this reads the program out
// of it. The archive comes from the network, so every size and offset is
// checked against the bytes at hand, and no name in it is ever used as a path:
// names only choose the entry, whose data is returned.
#include <zlib.h>

#include <cstdint>
#include <limits>

#include "backup/restic/restic_internal.h"
#include "common/strings.h"

namespace tavo::restic {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;

std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

Error bad(std::string_view why) { return Errorf("reading restic archive: {}", why); }

struct Entry {
  std::string_view name;
  std::uint32_t flags, method, crc, compressed, size, local;
};

Result<std::string> inflateEntry(std::string_view zip, const Entry& e) {
  if (e.flags & 1) return bad("encrypted entry");
  if (e.size > internal::kMaxProgram) return bad("entry too large");
  if (std::size_t(e.local) > zip.size() || zip.size() - e.local < kLocalSize ||
      le(zip, e.local, 4) != kLocalSignature) {
    return bad("bad local header");
  }
  const std::size_t start =
      std::size_t(e.local) + kLocalSize + le(zip, e.local + 26, 2) + le(zip, e.local + 28, 2);
  if (start > zip.size() || zip.size() - start < e.compressed) return bad("entry outside the archive");
  std::string_view data = zip.substr(start, e.compressed);

  std::string out;
  if (e.method == 0) {
    if (e.compressed != e.size) return bad("stored entry of two sizes");
    out.assign(data);
  } else if (e.method == 8) {
    out.resize(e.size);
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad("out of memory");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The output is bounded by the declared size: a stream that wants more is refused.
    const int r = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END || produced != e.size) return bad("damaged compressed entry");
  } else {
    return bad("unsupported compression method");
  }
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                          static_cast<uInt>(out.size()));
  if (crc != e.crc) return bad("checksum mismatch");
  return out;
}

}  // namespace

Result<std::string> internal::programFromZip(std::string_view zip) {
  if (zip.size() > std::numeric_limits<std::uint32_t>::max()) return bad("archive too large");
  if (zip.size() < kEndSize) return bad("not a zip archive");
  // The end record is the last thing in the archive, after a comment of at
  // most 65535 bytes whose length it gives.
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = zip.size() - kEndSize > 65535 ? zip.size() - kEndSize - 65535 : 0;
  for (std::size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
    if (le(zip, at, 4) == kEndSignature && at + kEndSize + le(zip, at + 20, 2) == zip.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return bad("not a zip archive");
  const std::uint32_t count = le(zip, end + 10, 2), dirSize = le(zip, end + 12, 4), dirAt = le(zip, end + 16, 4);
  if (le(zip, end + 4, 2) != 0 || le(zip, end + 6, 2) != 0 || le(zip, end + 8, 2) != count) {
    return bad("archives of several parts are not read");
  }
  if (count == 0xffff || dirSize == 0xffffffff || dirAt == 0xffffffff) return bad("zip64 archives are not read");
  if (std::size_t(dirAt) > end || end - dirAt < dirSize) return bad("central directory outside the archive");

  std::string_view dir = zip.substr(dirAt, dirSize);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (dir.size() - at < kCentralSize || le(dir, at, 4) != kCentralSignature) return bad("bad central directory");
    Entry e{};
    e.flags = le(dir, at + 8, 2);
    e.method = le(dir, at + 10, 2);
    e.crc = le(dir, at + 16, 4);
    e.compressed = le(dir, at + 20, 4);
    e.size = le(dir, at + 24, 4);
    const std::size_t nameLen = le(dir, at + 28, 2), extraLen = le(dir, at + 30, 2), commentLen = le(dir, at + 32, 2);
    e.local = le(dir, at + 42, 4);
    const std::size_t total = kCentralSize + nameLen + extraLen + commentLen;
    if (dir.size() - at < total) return bad("bad central directory");
    e.name = dir.substr(at + kCentralSize, nameLen);
    at += total;
    if (!HasSuffix(ToLower(e.name), ".exe")) continue;
    if (e.compressed == 0xffffffff || e.size == 0xffffffff) return bad("zip64 archives are not read");
    return inflateEntry(zip, e);
  }
  return Error::New("no .exe entry in restic archive");
}

}  // namespace tavo::restic
