// The SMBIOS parser on hand-made tables: well-formed ones as firmware writes
// them and the malformed shapes a table may take.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {
namespace {

using namespace std::string_literals;

// Test-side encoder for the parser's byte order: low byte first.
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The formatted area of a structure: the header (with the right length) and
// the bytes after it.
std::string formatted(std::uint8_t type, std::uint16_t handle, const std::string& body) {
  // The length byte counts the four header bytes plus the body, cast to one char.
  return std::string(1, static_cast<char>(type)) + static_cast<char>(4 + body.size()) +
         le16(handle) + body;
}

// A whole structure: formatted area, strings, and the NUL that ends the set
// (two NULs for an empty set).
std::string structure(std::uint8_t type, std::uint16_t handle, const std::string& body,
                      const std::vector<std::string>& strings = {}) {
  std::string out = formatted(type, handle, body);
  // No strings: the two NULs of an empty set.
  if (strings.empty()) return out + "\0\0"s;
  for (const std::string& s : strings) out += s + '\0';
  // Each string carries its own NUL, and one more NUL closes the set.
  return out + '\0';
}

// Type 127 with no body and no strings, the structure ParseSMBIOS stops after.
std::string endOfTable(std::uint16_t handle) { return structure(127, handle, ""); }

Structure want(std::uint8_t type, std::uint16_t handle, const std::string& body,
               std::vector<std::string> strings = {}) {
  // Expected value: Data holds only the formatted area, header included, as the parser stores it,
  // and the strings are listed apart.
  return Structure{type, handle, formatted(type, handle, body), std::move(strings)};
}

// A BIOS, system, baseboard, chassis and two memory-device structures, laid
// out as a typical PC firmware writes them.
std::string sampleTable() {
  // Seven structures in all, which EveryTruncation asserts. The type 1 vendor string is padded to
  // test trimming, and its UUID bytes start at Data offset 8. Both type 17 size words are 0x2000,
  // so 8192 MiB each and 16 GiB in total.
  return structure(0, 0x0000, "\x01\x02\x00\xE8\x03\x00\x08\x00"s + "\x00\x00\x00\x00\x00\x00"s,
                   {"American Megatrends Inc.", "F.61", "03/15/2023"}) +
         structure(1, 0x0001,
                   "\x01\x02\x03\x04"s +
                       "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF"s +
                       "\x06\x05\x06"s,
                   {"  Contoso Ltd.  ", "Workstation 7", "1.0", "CZ12345678", "SKU", "Family"}) +
         structure(2, 0x0002, "\x01\x02\x03\x04\x05"s,
                   {"Contoso Ltd.", "8A2B", "KBC Version 21.30", "PXWXY0123", "Asset"}) +
         structure(3, 0x0003, "\x01\x03\x02\x03\x04"s,
                   {"Contoso Ltd.", "Default string", "CZC9876", "ASSET-0042"}) +
         structure(
             17, 0x0011,
             "\x10\x00\xFE\xFF\x40\x00\x40\x00"s + le16(0x2000) + "\x09\x00\x01\x00\x1A\x80\x00"s,
             {"DIMM 0"}) +
         structure(
             17, 0x0012,
             "\x10\x00\xFE\xFF\x40\x00\x40\x00"s + le16(0x2000) + "\x09\x00\x01\x00\x1A\x80\x00"s,
             {"DIMM 1"}) +
         endOfTable(0x00FF);
}

TEST(ParseSMBIOS, Structures) {
  struct Case {
    std::string name;
    std::string table;
    std::vector<Structure> want;
  };
  // "Formatted area past the end" declares length 0x40 with six bytes left. "Single NUL" shows
  // that a lone NUL closes a set, so the next structure is read at the very next byte. "No double
  // NUL" keeps the unterminated last string.
  const Case cases[] = {
      {"empty table", "", {}},
      {"fewer than four bytes", "\x01\x04\x00"s, {}},
      {"strings",
       structure(1, 0x0100, "\x01\x02"s, {"one", "two"}) + endOfTable(0xFEFF),
       {want(1, 0x0100, "\x01\x02"s, {"one", "two"}), want(127, 0xFEFF, "")}},
      {"empty string set",
       structure(4, 7, "\xAA"s) + structure(5, 8, "", {"x"}),
       {want(4, 7, "\xAA"s), want(5, 8, "", {"x"})}},
      {"end of table ends the parse early",
       structure(0, 1, "") + endOfTable(2) + structure(1, 3, "", {"after the end"}),
       {want(0, 1, ""), want(127, 2, "")}},
      {"duplicate types are all kept",
       structure(1, 1, "\x01"s, {"A"}) + structure(1, 2, "\x01"s, {"B"}),
       {want(1, 1, "\x01"s, {"A"}), want(1, 2, "\x01"s, {"B"})}},
      {"length below four ends the parse",
       structure(0, 1, "") + "\x01\x03\x00\x00\x00\x00"s,
       {want(0, 1, "")}},
      {"formatted area past the end ends the parse",
       structure(0, 1, "") + "\x01\x40\x02\x00\x01\x02"s + "\x00\x00"s,
       {want(0, 1, "")}},
      {"no double NUL at the end of the table",
       formatted(1, 1, "\x01"s) + "first\0second"s,
       {want(1, 1, "\x01"s, {"first", "second"})}},
      {"table ends after the last string's NUL",
       formatted(1, 1, "\x01"s) + "first\0"s,
       {want(1, 1, "\x01"s, {"first"})}},
      {"table ends right after the formatted area",
       formatted(1, 1, "\x01"s),
       {want(1, 1, "\x01"s)}},
      {"table ends after one NUL", formatted(1, 1, "") + "\0"s, {want(1, 1, "")}},
      // A set written as a single NUL ends there; the next structure follows.
      {"single NUL for an empty set",
       formatted(2, 1, "") + "\0"s + structure(3, 2, "", {"c"}),
       {want(2, 1, ""), want(3, 2, "", {"c"})}},
      {"non-ASCII bytes are kept as they are",
       structure(1, 1, "\x01"s, {"Caf\xE9 \xFF\x1B[31m"}),
       {want(1, 1, "\x01"s, {"Caf\xE9 \xFF\x1B[31m"})}},
      {"trailing bytes too short for a structure",
       structure(0, 1, "") + "\x01\x04"s,
       {want(0, 1, "")}},
  };
  for (const Case& c : cases) {
    // Names the case in any failure report.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSMBIOS(c.table), c.want);
  }
}

// Every cut of a real-shaped table parses to the structures before the cut
// and, at most, a last one cut short; copies of exactly the cut length let
// the sanitizer build catch any read past the end.
TEST(ParseSMBIOS, EveryTruncation) {
  const std::string table = sampleTable();
  const std::vector<Structure> full = ParseSMBIOS(table);
  ASSERT_EQ(full.size(), 7u);
  // Every prefix length from 0 to the whole table, both ends included.
  for (std::size_t n = 0; n <= table.size(); ++n) {
    SCOPED_TRACE(n);
    // The block is exactly n bytes long, or one byte when n is 0 while the view stays empty, so
    // any read past the view leaves the allocation.
    const auto copy = std::make_unique<char[]>(n == 0 ? 1 : n);
    std::copy_n(table.data(), n, copy.get());
    const std::vector<Structure> got = ParseSMBIOS(std::string_view(copy.get(), n));
    ASSERT_LE(got.size(), full.size());
    // All structures but the last must equal the full parse exactly.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], full[i]);
    if (!got.empty()) {
      const Structure& last = got.back();
      // A structure whose formatted area is cut is never returned, so the last one's Data is
      // whole; only its string set may be short.
      EXPECT_EQ(last.Data, full[got.size() - 1].Data);
      EXPECT_LE(last.Strings.size(), full[got.size() - 1].Strings.size());
    }
  }
}

TEST(Structure, Text) {
  // Data bytes 4 to 8 are string indices 1, 2, 3, 0 and 4. The header's length byte says 4, but
  // Text checks only Data's size, so all five are read.
  const Structure s{
      1, 0, "\x01\x04\x00\x00\x01\x02\x03\x00\x04"s, {"  padded\t", "plain", "   ", "last"}};
  struct Case {
    std::string name;
    std::size_t offset;
    std::string want;
  };
  const Case cases[] = {
      {"first string, white space trimmed", 4, "padded"},
      {"second string", 5, "plain"},
      {"only blanks", 6, ""},
      {"index 0", 7, ""},
      {"last string", 8, "last"},
      {"offset past the formatted area", 9, ""},
      {"offset far past it", 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Text(c.offset), c.want);
  }
  const Structure few{1, 0, "\x01\x04\x00\x00\x03"s, {"a", "b"}};
  // Index 3 with only two strings.
  EXPECT_EQ(few.Text(4), "") << "index past the string set";
}

TEST(Structure, UUID) {
  const std::string bytes = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF"s;
  struct Case {
    std::string name;
    std::string data;
    std::size_t offset;
    std::string want;
  };
  // In "at the very end" exactly 16 bytes remain after offset 4, the boundary that passes; "one
  // byte short" leaves 15, and "offset past the data" fails the first guard.
  const Case cases[] = {
      {"first three groups little-endian", "\x01\x1A\x00\x00"s + "abcd"s + bytes, 8,
       "33221100-5544-7766-8899-aabbccddeeff"},
      {"at the very end of the data", "XYZW"s + bytes, 4, "33221100-5544-7766-8899-aabbccddeeff"},
      {"all zero", "\x01\x18\x00\x00"s + std::string(16, '\0'), 4, ""},
      {"all 0xFF", "\x01\x18\x00\x00"s + std::string(16, '\xFF'), 4, ""},
      {"one byte short", "\x01\x18\x00\x00"s + bytes.substr(0, 15), 4, ""},
      {"offset past the data", "\x01\x04\x00\x00"s, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Structure s{1, 0, c.data, {}};
    EXPECT_EQ(s.UUID(c.offset), c.want);
  }
}

// Only the fields IdentifiersFromSMBIOS reads are expected; chassis version and the unused strings
// never appear.
TEST(IdentifiersFromSMBIOS, SampleTable) {
  Identifiers want;
  want.BiosVendor = "American Megatrends Inc.";
  want.BiosVersion = "F.61";
  want.BiosDate = "03/15/2023";
  want.SysVendor = "Contoso Ltd.";  // blanks around it trimmed
  want.ProductName = "Workstation 7";
  want.ProductVersion = "1.0";
  want.ProductSerial = "CZ12345678";
  want.ProductUUID = "33221100-5544-7766-8899-aabbccddeeff";
  want.BoardVendor = "Contoso Ltd.";
  want.BoardName = "8A2B";
  want.BoardVersion = "KBC Version 21.30";
  want.BoardSerial = "PXWXY0123";
  want.ChassisVendor = "Contoso Ltd.";
  want.ChassisSerial = "CZC9876";
  want.ChassisAsset = "ASSET-0042";
  EXPECT_EQ(IdentifiersFromSMBIOS(sampleTable()), want);
}

TEST(IdentifiersFromSMBIOS, Rules) {
  struct Case {
    std::string name;
    std::string table;
    Identifiers want;
  };
  // Each Identifiers starts empty, so only the fields set here are expected.
  Identifiers lastWins;
  lastWins.SysVendor = "Second";
  Identifiers placeholderOnly;
  placeholderOnly.ProductName = "Real Name";
  Identifiers uuidOnly;
  // Bytes 0x00 to 0x0F with the first three groups reversed by the byte order.
  uuidOnly.ProductUUID = "03020100-0504-0706-0809-0a0b0c0d0e0f";
  const std::string uuid = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"s;
  // In "placeholder manufacturer", index 1 names a placeholder that clean empties, while index 2
  // survives; the body is too short for a UUID. In "a later structure clears", the second type 1
  // has index 0, which overwrites SysVendor with "".
  const Case cases[] = {
      {"no table", "", {}},
      {"placeholder manufacturer",
       structure(1, 1, "\x01\x02\x00\x00"s, {"To Be Filled By O.E.M.", "Real Name"}),
       placeholderOnly},
      {"the last structure of a type wins",
       structure(1, 1, "\x01"s, {"First"}) + structure(1, 2, "\x01"s, {"Second"}), lastWins},
      {"a later structure clears what it lacks",
       structure(1, 1, "\x01\x01"s, {"First"}) + structure(1, 2, "\x00\x00"s),
       {}},
      {"structures after the end of table are ignored",
       endOfTable(1) + structure(1, 2, "\x01"s, {"Late"}),
       {}},
      {"a UUID of zeros is unknown",
       structure(1, 1, "\x00\x00\x00\x00"s + std::string(16, '\0')),
       {}},
      {"UUID with empty strings", structure(1, 1, "\x00\x00\x00\x00"s + uuid), uuidOnly},
      {"other types are ignored", structure(4, 1, "\x01\x01\x01\x01\x01"s, {"CPU"}), {}},
      {"string index past the set", structure(1, 1, "\x05"s, {"only one"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdentifiersFromSMBIOS(c.table), c.want);
  }
}

TEST(SMBIOS, Clean) {
  const std::string placeholders[] = {
      "",
      "None",
      "N/A",
      "Not Specified",
      "NOT AVAILABLE",
      "not applicable",
      "To Be Filled By O.E.M.",
      "To be filled by O.E.M",
      "Default string",
      "System Serial Number",
      "System manufacturer",
      "System Product Name",
      "System Version",
      "Chassis Manufacture",
      "Chassis Serial Number",
      "Base Board Manufacturer",
      "0123456789",
      "00000000",
      "Unknown",
  };
  // Each placeholder must be dropped both bare and with blanks and a tab around it.
  for (const std::string& p : placeholders) {
    SCOPED_TRACE(p);
    EXPECT_EQ(internal::clean(p), "");
    EXPECT_EQ(internal::clean(" \t" + p + " "), "");
  }
  struct Case {
    std::string in, want;
  };
  // Near misses are kept, because only the whole trimmed text is compared; an extra word or digit
  // is enough.
  const Case kept[] = {
      {"  Dell Inc. ", "Dell Inc."},    {"Unknown Vendor", "Unknown Vendor"},
      {"000000000", "000000000"},       {"N/A2", "N/A2"},
      {"To Be Filled", "To Be Filled"},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::clean(c.in), c.want);
  }
}

// A memory device (type 17) with the given size word and, when extended is
// set, the extended-size field at offset 28.
std::string memoryDevice(std::uint16_t handle, std::uint16_t size, const std::uint32_t* extended) {
  // The body is 14 bytes, so the size word lands at Data offset 12.
  std::string body = "\x10\x00\xFE\xFF\x40\x00\x40\x00"s + le16(size) + "\x09\x00\x01\x00"s;
  if (extended != nullptr) {
    // Zero padding puts the extended field at Data offset 28 and brings Data to the 32 bytes that
    // InstalledMemoryBytes requires.
    body += std::string(28 - 4 - body.size(), '\0');
    body += le32(*extended);
  }
  return structure(17, handle, body, {"DIMM"});
}

TEST(InstalledMemoryBytes, Sizes) {
  // 32768 MiB, which is 32 GiB.
  const std::uint32_t extended32GiB = 32768;
  // Bit 31 over 1024 MiB; the mask removes it and leaves 1 GiB.
  const std::uint32_t extendedTopBit = 0x80000000u | 1024;
  struct Case {
    std::string name;
    std::string table;
    std::uint64_t want;
  };
  // In "size in KiB", 0x8400 has bit 15 set, leaving 0x400 = 1024 KiB. In "without its field",
  // Data is 18 bytes, under 32, so nothing is added. In "too short", Data is 13 bytes, under 14.
  const Case cases[] = {
      {"two devices of 8192 MiB",
       memoryDevice(1, 0x2000, nullptr) + memoryDevice(2, 0x2000, nullptr), 17179869184ull},
      {"size in KiB", memoryDevice(1, 0x8400, nullptr), 1024ull * 1024},
      {"extended size", memoryDevice(1, 0x7FFF, &extended32GiB), 32ull << 30},
      {"extended size without its field", memoryDevice(1, 0x7FFF, nullptr), 0},
      {"extended size's top bit is ignored", memoryDevice(1, 0x7FFF, &extendedTopBit), 1ull << 30},
      {"empty slot and unknown size",
       memoryDevice(1, 0, nullptr) + memoryDevice(2, 0xFFFF, nullptr) +
           memoryDevice(3, 0x0400, nullptr),
       1ull << 30},
      {"device too short for a size", structure(17, 1, "\x10\x00\xFE\xFF\x40\x00\x40\x00\x00"s), 0},
      {"no memory devices", structure(0, 1, ""), 0},
      {"sample table", sampleTable(), 16ull << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InstalledMemoryBytes(c.table), c.want);
  }
}

}  // namespace
}  // namespace tavo::devices::sysinfo
