// The SMBIOS structure table: structures, their strings, the firmware
// identifiers and the installed memory. Every offset is checked against the
// bytes at hand; firmware tables are not trusted to be well formed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {

namespace {

// The structure type that ends the table; ParseSMBIOS keeps this structure and reads nothing after
// it, even when bytes remain.
constexpr std::uint8_t kEndOfTable = 127;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Reads a little-endian 16-bit value; nothing is bounds-checked here, so the caller must know that
// i and i + 1 lie inside b.
std::uint16_t le16(std::string_view b, std::size_t i) {
  return static_cast<std::uint16_t>(byteAt(b, i) | (byteAt(b, i + 1) << 8));
}

std::uint32_t le32(std::string_view b, std::size_t i) {
  return static_cast<std::uint32_t>(byteAt(b, i)) |
         (static_cast<std::uint32_t>(byteAt(b, i + 1)) << 8) |
         (static_cast<std::uint32_t>(byteAt(b, i + 2)) << 16) |
         (static_cast<std::uint32_t>(byteAt(b, i + 3)) << 24);
}

}  // namespace

// The byte at offset is a 1-based index into Strings, where 0 means no string; a byte of 2 returns
// Strings[1], trimmed. An index past the set gives "". Only Data's size bounds the offset, not the
// header's length byte.
std::string Structure::Text(std::size_t offset) const {
  if (offset >= Data.size()) return "";
  const std::size_t n = byteAt(Data, offset);
  if (n == 0 || n > Strings.size()) return "";
  return TrimSpace(Strings[n - 1]);
}

std::string Structure::UUID(std::size_t offset) const {
  // Comparing the remainder rather than offset + 16 keeps a huge offset from wrapping.
  if (offset > Data.size() || Data.size() - offset < 16) return "";
  const std::string_view b = std::string_view(Data).substr(offset, 16);
  bool allZero = true, allOnes = true;
  for (const char c : b) {
    allZero = allZero && c == '\0';
    allOnes = allOnes && static_cast<unsigned char>(c) == 0xFF;
  }
  // A UUID of all zero or all 0xFF bytes counts as unknown and gives "".
  if (allZero || allOnes) return "";
  // Time-low, time-mid and time-high are stored little-endian.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const std::uint8_t v = byteAt(b, static_cast<std::size_t>(kOrder[i]));
    out += kDigits[v >> 4];
    out += kDigits[v & 0x0F];
  }
  return out;
}

// Byte 0 of each structure is its type, byte 1 its formatted-area length and bytes 2 and 3 its
// handle. Its string set follows, and the next structure starts right after that set.
std::vector<Structure> ParseSMBIOS(std::string_view table) {
  std::vector<Structure> out;
  const std::size_t size = table.size();
  std::size_t pos = 0;
  // After a cut string set pos is size + 1, so pos <= size is tested first to keep size - pos from
  // wrapping.
  while (pos <= size && size - pos >= 4) {
    const std::size_t length = byteAt(table, pos + 1);
    // A length below the four header bytes, or past the bytes left, ends the parse; structures
    // already read are kept.
    if (length < 4 || length > size - pos) break;
    Structure s;
    s.Type = byteAt(table, pos);
    s.Handle = le16(table, pos + 2);
    s.Data = std::string(table.substr(pos, length));

    // The string set: a double NUL when empty, else strings each ended by a
    // NUL and the set by one more. A table may end inside it.
    std::size_t p = pos + length;
    if (size - p >= 2 && table[p] == '\0' && table[p + 1] == '\0') {
      p += 2;
    } else {
      for (;;) {
        // The table ends inside the set: p goes past size so the outer loop stops too.
        if (p >= size) {
          p = size + 1;
          break;
        }
        // A NUL where a string would start closes the set, which also reads an empty set written
        // as one NUL.
        if (table[p] == '\0') {
          ++p;
          break;
        }
        const std::size_t nul = table.find('\0', p);
        // A last string with no NUL runs to the end of the table and is still kept.
        if (nul == std::string_view::npos) {
          s.Strings.emplace_back(table.substr(p));
          p = size + 1;
          break;
        }
        s.Strings.emplace_back(table.substr(p, nul - p));
        p = nul + 1;
      }
    }
    const bool last = s.Type == kEndOfTable;
    out.push_back(std::move(s));
    if (last) break;
    pos = p;
  }
  return out;
}

// Each structure of a type overwrites that type's fields, with empty text too, so the last one
// wins. Every value goes through clean, which drops placeholders.
Identifiers IdentifiersFromSMBIOS(std::string_view table) {
  Identifiers id;
  for (const Structure& s : ParseSMBIOS(table)) {
    auto text = [&s](std::size_t offset) { return internal::clean(s.Text(offset)); };
    switch (s.Type) {
      case 0:
        id.BiosVendor = text(4);
        id.BiosVersion = text(5);
        id.BiosDate = text(8);
        break;
      case 1:
        id.SysVendor = text(4);
        id.ProductName = text(5);
        id.ProductVersion = text(6);
        id.ProductSerial = text(7);
        id.ProductUUID = internal::clean(s.UUID(8));
        break;
      case 2:
        id.BoardVendor = text(4);
        id.BoardName = text(5);
        id.BoardVersion = text(6);
        id.BoardSerial = text(7);
        break;
      case 3:
        id.ChassisVendor = text(4);
        id.ChassisSerial = text(7);
        id.ChassisAsset = text(8);
        break;
      default:
        break;
    }
  }
  return id;
}

// Sums type 17 size words at offset 12, skipping 0 (empty slot) and 0xFFFF (unknown). Bit 15 set
// means KiB, otherwise MiB: 0x2000 adds 8192 MiB and 0x8400 adds 1024 KiB.
std::uint64_t InstalledMemoryBytes(std::string_view table) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t total = 0;
  for (const Structure& s : ParseSMBIOS(table)) {
    if (s.Type != 17 || s.Data.size() < 14) continue;
    const std::uint16_t size = le16(s.Data, 12);
    if (size == 0 || size == 0xFFFF) continue;
    if (size == 0x7FFF) {
      // The real size is in the extended-size field, in MiB.
      if (s.Data.size() >= 32) total += (le32(s.Data, 28) & 0x7FFFFFFFu) * kMiB;
    } else if (size & 0x8000) {
      total += static_cast<std::uint64_t>(size & 0x7FFF) * 1024;
    } else {
      total += size * kMiB;
    }
  }
  return total;
}

}  // namespace tavo::devices::sysinfo
