/*
 * Tests internal::programFromZip against zip archives built in memory. makeZip writes each entry's
 * local header and data, then the central directory, then the end record; every header field it
 * writes can be overridden, so a test can make the headers claim sizes, checksums, methods or
 * offsets that the data does not bear out. One table-driven test checks which entry's bytes come
 * back, and the other checks the exact error text for each kind of bad archive.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/restic/restic_internal.h"
#include "support/matchers.h"

namespace tavo::restic {
namespace {

using internal::programFromZip;
using testsupport::HasValue;

// Writes the low `bytes` bytes of `v`, least significant first: le(0x1234, 2) gives the two bytes
// 0x34, 0x12.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Negative window bits make a raw deflate stream with no zlib header or trailer, which is what the
// reader's inflateInit2(-MAX_WBITS) expects. The buffer is sized by deflateBound, so one deflate
// call with Z_FINISH can finish the stream; the string is then cut to total_out.
std::string deflateRaw(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One entry as written, and what its headers may claim instead.
struct Entry {
  // Each optional field, when empty, is worked out from `data` by makeZip. When it is set, it is
  // written as is into both the local and the central header.
  std::string name = {};
  std::string data = {};
  bool deflated = false;
  std::uint16_t flags = 0;
  std::optional<std::uint16_t> method = {};
  std::optional<std::uint32_t> size = {}, compressed = {}, crc = {}, local = {};
};

struct Zip {
  std::vector<Entry> entries = {};
  std::string comment = {};
  // Overrides the directory offset in the end record; `disk` overrides its disk-number field.
  std::optional<std::uint32_t> dirAt = {};
  std::optional<std::uint16_t> disk = {};
};

// A zip archive as the release tools write one: local headers and data, the
// central directory, the end record.
std::string makeZip(const Zip& z) {
  // `dir` collects the central entries while `out` collects local headers and data, so the
  // directory lands after all the data.
  std::string out, dir;
  for (const Entry& e : z.entries) {
    const std::string body = e.deflated ? deflateRaw(e.data) : e.data;
    // The checksum is taken over the uncompressed data, which is what the reader compares after
    // inflating.
    const std::uint32_t crc = e.crc.value_or(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint16_t method = e.method.value_or(e.deflated ? 8 : 0);
    const std::uint32_t size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t compressed = e.compressed.value_or(static_cast<std::uint32_t>(body.size()));
    // Read before this entry's local header is appended, so the default is this entry's own
    // offset.
    const std::uint32_t local = e.local.value_or(static_cast<std::uint32_t>(out.size()));
    // These 26 bytes are shared by both headers: version needed, flags, method, a zero time and
    // date, crc, compressed size, size, name length, and zero extra length. With the 4-byte
    // signature this makes the 30-byte local header.
    const std::string common = le(20, 2) + le(e.flags, 2) + le(method, 2) + le(0, 4) + le(crc, 4) +
                               le(compressed, 4) + le(size, 4) + le(static_cast<std::uint32_t>(e.name.size()), 2) +
                               le(0, 2);
    out += le(0x04034b50, 4) + common + e.name + body;
    // Central entry: signature, version made by, the shared fields, zero comment length, start
    // disk, internal and external attributes, then the local offset. That is 46 bytes before the
    // name.
    dir += le(0x02014b50, 4) + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(local, 4) +
           e.name;
  }
  const std::uint32_t dirAt = z.dirAt.value_or(static_cast<std::uint32_t>(out.size()));
  const auto count = static_cast<std::uint32_t>(z.entries.size());
  // End record, 22 bytes plus the comment: signature, disk number, directory disk, entry count
  // twice, directory size, directory offset, comment length. A nonzero `disk` makes the reader
  // refuse the archive as one of several parts.
  out += dir + le(0x06054b50, 4) + le(z.disk.value_or(0), 2) + le(0, 2) + le(count, 2) + le(count, 2) +
         le(static_cast<std::uint32_t>(dir.size()), 4) + le(dirAt, 4) +
         le(static_cast<std::uint32_t>(z.comment.size()), 2) + z.comment;
  return out;
}

// 3008 bytes, mostly one repeated letter, so deflating makes the compressed size clearly differ
// from the stored size.
const std::string kProgram = "MZ" + std::string(3000, 'p') + "restic";

TEST(ResticZip, TakesTheFirstProgram) {
  struct Case {
    std::string name;
    Zip zip;
    std::string want;
  };
  // Names only select an entry. The first name ending in ".exe", compared without case and in
  // central-directory order, wins, so in "the first of two programs" the stored second entry is
  // never read.
  const std::vector<Case> cases = {
      {"stored", {{{"restic_0.17.3_windows_amd64.exe", kProgram}}}, kProgram},
      {"deflated, after a text, name in capitals",
       {{{"LICENSE.txt", "text", true}, {"RESTIC.EXE", kProgram, true}}},
       kProgram},
      {"the first of two programs", {{{"a.exe", "first", true}, {"b.exe", "second"}}}, "first"},
      {"a comment after the end record", {{{"restic.exe", kProgram, true}}, "release 0.17.3"}, kProgram},
      {"a name with folders is only a name", {{{"../../Windows/System32/restic.exe", "data"}}}, "data"},
      {"an empty program", {{{"restic.exe", ""}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(programFromZip(makeZip(c.zip)), HasValue(c.want));
  }
}

TEST(ResticZip, RefusesWhatIsNotAGoodArchive) {
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  // One entry, no comment, and all offsets as written.
  auto one = [](Entry e) { return makeZip(Zip{{std::move(e)}}); };
  const std::string good = one({"restic.exe", kProgram, true});
  // Entry initializers are positional: name, data, deflated, flags, method, size, compressed, crc,
  // local. For example, "inflates beyond" declares size 1000 for 100000 bytes, so inflate fills
  // the buffer without reaching the stream end. "no program" fails because "exe" lacks the dot.
  const std::vector<Case> cases = {
      {"empty", "", "reading restic archive: not a zip archive"},
      {"plain bytes", "plain bytes that are no archive", "reading restic archive: not a zip archive"},
      {"cut short", good.substr(0, good.size() - 5), "reading restic archive: not a zip archive"},
      {"no program", makeZip(Zip{{{"restic.txt", "x"}, {"exe", "y"}}}), "no .exe entry in restic archive"},
      {"central directory beyond the end", makeZip(Zip{{{"restic.exe", "x"}}, "", 0x7fffffff}),
       "reading restic archive: central directory outside the archive"},
      {"several parts", makeZip(Zip{{{"restic.exe", "x"}}, "", std::nullopt, 1}),
       "reading restic archive: archives of several parts are not read"},
      {"local header beyond the end", one({"restic.exe", "x", false, 0, {}, {}, {}, {}, 0x7fffff00}),
       "reading restic archive: bad local header"},
      {"data beyond the end", one({"restic.exe", "x", false, 0, {}, 1, 0x7fffff00}),
       "reading restic archive: entry outside the archive"},
      {"stored entry of two sizes", one({"restic.exe", "xy", false, 0, {}, 1}),
       "reading restic archive: stored entry of two sizes"},
      {"inflates beyond its declared size", one({"restic.exe", std::string(100000, 'a'), true, 0, {}, 1000}),
       "reading restic archive: damaged compressed entry"},
      {"declared larger than it inflates", one({"restic.exe", "abc", true, 0, {}, 1000}),
       "reading restic archive: damaged compressed entry"},
      {"larger than any program", one({"restic.exe", "abc", true, 0, {}, 0x20000000}),
       "reading restic archive: entry too large"},
      {"checksum mismatch", one({"restic.exe", kProgram, true, 0, {}, {}, {}, 0x12345678}),
       "reading restic archive: checksum mismatch"},
      {"encrypted", one({"restic.exe", kProgram, false, 1}), "reading restic archive: encrypted entry"},
      {"another compression", one({"restic.exe", kProgram, false, 0, 12}),
       "reading restic archive: unsupported compression method"},
      {"zip64 sizes", one({"restic.exe", kProgram, false, 0, {}, 0xffffffff, 0xffffffff}),
       "reading restic archive: zip64 archives are not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = programFromZip(c.archive);
    // ASSERT stops the case here, so error() is never read from a result that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tavo::restic
