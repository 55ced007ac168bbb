/*
 * Tests the pure helpers of the Windows file-security layer, all table-driven with each case named
 * through SCOPED_TRACE. They cover how attributes and reparse tags classify an object, how
 * security-descriptor text is split and read (owner, flags, entries, rights masks), which access
 * lists count as sealed, pending or exposed to other accounts, and how timestamped unique names
 * are made and recognised. They also decode raw folder-enumeration records built by the local
 * record helper, and check that WithPrivileges runs work on another thread, turns exceptions into
 * errors and lets only one piece of work run at a time.
 */
#include "platform/winfs/winfs.h"
#include "platform/winfs/platform.h"
#include "platform/winfs/winfs_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

namespace tavo::winfs {
namespace {

// IsDir follows the directory attribute alone, while IsLink needs the reparse attribute and a
// name-surrogate tag: the same symlink tag without the attribute is not a link, and reparse points
// with other tags stay plain files.
TEST(Object, OnlyNameSurrogatesAreLinks) {
  struct {
    std::string name;
    std::uint32_t attrs, tag;
    bool dir, link;
  } cases[] = {
      {"file", kAttrNormal, 0, false, false},
      {"folder", kAttrDirectory, 0, true, false},
      {"symbolic link", kAttrReparsePoint, kTagSymlink, false, true},
      {"junction", kAttrDirectory | kAttrReparsePoint, 0xA0000003, true, true},
      {"deduplicated file", kAttrReparsePoint, 0x80000013, false, false},
      {"cloud file", kAttrReparsePoint, 0x9000001A, false, false},
      {"tag without the attribute", kAttrNormal, kTagSymlink, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object o;
    o.Attrs = c.attrs;
    o.Tag = c.tag;
    EXPECT_EQ(o.IsDir(), c.dir);
    EXPECT_EQ(o.IsLink(), c.link);
  }
}

// Flags are the text between "D:" and the first entry, and any owner part before "D:" is skipped.
// Entries lose surrounding white space. A descriptor with no "D:" yields empty flags and no
// entries.
TEST(Entries, SplitsFlagsAndEntries) {
  struct {
    std::string name, sddl, flags;
    std::vector<std::string> entries;
  } cases[] = {
      {"protected file", "D:P(A;;FA;;;SY)(A;;FA;;;BA)", "P", {"(A;;FA;;;SY)", "(A;;FA;;;BA)"}},
      {"owner part first", "O:BAD:PAI(A;OICI;FA;;;SY)", "PAI", {"(A;OICI;FA;;;SY)"}},
      {"white space trimmed",
       "D:P( A;;FA;;;SY) (A;;FR;;;WD) ",
       "P",
       {"(A;;FA;;;SY)", "(A;;FR;;;WD)"}},
      {"flags only", "D:NO_ACCESS_CONTROL", "NO_ACCESS_CONTROL", {}},
      {"no access list", "O:SY", "", {}},
      {"empty list", "D:", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ACLText got = entries(c.sddl);
    EXPECT_EQ(got.flags, c.flags);
    EXPECT_EQ(got.entries, c.entries);
  }
}

// Two-letter codes are OR-ed together, so FRFW is 0x120089 | 0x120116 = 0x12019F and WDWO is
// 0x40000 | 0x80000 = 0xC0000. Hex and decimal numbers are read as they stand: 1179817 is
// 0x1200A9.
TEST(Rights, MasksOfCodesAndNumbers) {
  struct {
    std::string rights;
    std::uint32_t want;
  } cases[] = {
      {"FA", 0x1F01FF}, {"FR", 0x120089},       {"FRFW", 0x12019F}, {"GA", 0x10000000},
      {"0x4", 0x4},     {"0x1200A9", 0x1200A9}, {"WDWO", 0xC0000},  {"1179817", 1179817},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rights);
    auto got = rightsMask(c.rights);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Empty text, an odd leftover letter, an unknown code and a bare or bad hex prefix are all
  // refused.
  for (const std::string bad : {"", "F", "XX", "0x", "0xZZ", "FAX"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rightsMask(bad));
  }
}

TEST(Owners, TrustedAccountsAndAliases) {
  EXPECT_TRUE(Trusted("S-1-5-18"));
  EXPECT_TRUE(Trusted("S-1-5-32-544"));
  EXPECT_TRUE(Trusted(kInstallerService));
  EXPECT_FALSE(Trusted(""));
  EXPECT_FALSE(Trusted("S-1-3-0"));  // trusted in an entry, not as an owner
  EXPECT_FALSE(Trusted("S-1-22-1-1000"));
  EXPECT_FALSE(Trusted("SY"));  // owners come as SID strings

  // The SY alias is returned as its SID string, and the owner ends where "D:" begins. A descriptor
  // without "O:" has no owner.
  EXPECT_EQ(ownerOf("O:SYD:P(A;;FA;;;SY)"), "S-1-5-18");
  EXPECT_EQ(ownerOf("O:S-1-5-32-544D:P"), "S-1-5-32-544");
  EXPECT_EQ(ownerOf("O:S-1-22-1-1000D:"), "S-1-22-1-1000");
  EXPECT_EQ(ownerOf("D:P(A;;FA;;;SY)"), std::nullopt);
}

// An entry is printable text without parentheses of its own: the stored
// marks keep entries one line each.
TEST(Entries, ParsesPrintableEntriesOnly) {
  struct {
    std::string name, entry;
    bool ok;
  } cases[] = {
      {"plain", "(A;OICI;FA;;;SY)", true},
      {"SID string", "(A;;0x1200a9;;;S-1-22-1-1000)", true},
      {"line end in the flags", "(A;O\nICI;FA;;;BA)", false},
      {"NUL in the SID", std::string("(A;;FA;;;S-1-5-18\0)", 19), false},
      {"delete character", "(A;;FA;;;SY\x7f)", false},
      {"parenthesis inside", "(A;;FA;;;B)A)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseACE(c.entry);
    EXPECT_EQ(got.has_value(), c.ok);
  }
}

// The pair is (readable, changeable) for accounts other than the agent's own and the installer
// service. Only allow entries of type A count, and full access on BU counts as changing only. A
// null access list exposes both ways, while an empty protected one exposes nothing.
TEST(Exposure, WhoElseCanReadOrChange) {
  struct {
    std::string name, sddl;
    bool readable, changeable;
  } cases[] = {
      {"agent's own", "D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, false},
      {"installer service", "D:P(A;;FA;;;SY)(A;;FA;;;" + std::string(kInstallerService) + ")",
       false, false},
      {"users read", "D:P(A;;FA;;;SY)(A;;FR;;;BU)", true, false},
      {"everyone may append", "D:(A;;0x4;;;WD)", false, true},
      {"changeable is not also readable", "D:(A;;FA;;;BU)", false, true},
      {"both on different accounts", "D:(A;;FR;;;BU)(A;;FW;;;S-1-5-21-1-2-3-1001)", true, true},
      {"deny entries ignored", "D:(D;;FA;;;WD)", false, false},
      {"creator owner and owner rights ignored", "D:(A;OICIIO;FA;;;CO)(A;;FA;;;OW)", false, false},
      {"object entries are not type 0", "D:(OA;;FA;;;WD)", false, false},
      {"zero mask counts for nothing", "D:(A;;0x0;;;WD)", false, false},
      {"read control only is reading", "D:(A;;RC;;;WD)", true, false},
      {"write attributes is changing", "D:(A;;0x100;;;WD)", false, true},
      {"null list", "D:NO_ACCESS_CONTROL", true, true},
      {"empty list", "D:P", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exposure(c.sddl);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first, c.readable);
    EXPECT_EQ(got->second, c.changeable);
  }
  // A missing access list or an unreadable rights code is an error rather than a verdict.
  EXPECT_FALSE(exposure("O:SY")) << "a descriptor without an access list";
  EXPECT_FALSE(exposure("D:(A;;ZZ;;;WD)"));
}

// Sealed means protected flags and exactly the SY and BA full-access entries in either order, with
// OICI on folders and no inheritance on files. The owner must be trusted, and the installer
// service is refused here although Trusted accepts it. The error quotes the access list or the
// owner.
TEST(Sealed, ExactlyTheTwoProtectedEntries) {
  struct {
    std::string name, owner, sddl;
    bool container;
    std::string want;  // empty: sealed
  } cases[] = {
      {"file", "S-1-5-18", "D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, ""},
      {"file owned by administrators, other order", "S-1-5-32-544", "D:PAI(A;;FA;;;BA)(A;;FA;;;SY)",
       false, ""},
      {"folder", "S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, ""},
      {"not protected", "S-1-5-18", "D:(A;;FA;;;SY)(A;;FA;;;BA)", false,
       R"x(its access list is "D:(A;;FA;;;SY)(A;;FA;;;BA)")x"},
      {"third entry", "S-1-5-18", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)", false,
       R"x(its access list is "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)")x"},
      {"one entry", "S-1-5-18", "D:P(A;;FA;;;SY)", false,
       R"x(its access list is "D:P(A;;FA;;;SY)")x"},
      {"file list on a folder", "S-1-5-18", "D:P(A;;FA;;;SY)(A;;FA;;;BA)", true,
       R"x(its access list is "D:P(A;;FA;;;SY)(A;;FA;;;BA)")x"},
      {"folder list on a file", "S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
       R"x(its access list is "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")x"},
      {"pending mark", "S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;SY)", true,
       R"x(its access list is "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;SY)")x"},
      {"installer service owner", std::string(kInstallerService), "D:P(A;;FA;;;SY)(A;;FA;;;BA)",
       false, R"x(owned by ")x" + std::string(kInstallerService) + R"x(")x"},
      {"user owner", "S-1-22-1-1000", "D:P(A;;FA;;;SY)(A;;FA;;;BA)", false,
       R"x(owned by "S-1-22-1-1000")x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sealed(c.owner, c.sddl, c.container).Text(), c.want);
  }
}

TEST(Pending, FindsTheMark) {
  // The mark is a third entry giving SY read access without inheritance. An inheritable read entry
  // for SY alone is not the mark.
  EXPECT_TRUE(pending("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;SY)"));
  EXPECT_FALSE(pending("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  EXPECT_FALSE(pending("D:P(A;OICI;FR;;;SY)"));
}

TEST(Unique, TimeRandomAndName) {
  // The random part starts at byte 17, after 8 date digits, T, 6 time digits, Z and a dash, and
  // the name starts at byte 30.
  const std::regex shape(R"(\d{8}T\d{6}Z-[0-9a-f]{12}-client\.key)");
  const std::string a = Unique("client.key");
  const std::string b = Unique("client.key");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a.substr(17, 12), b.substr(17, 12)) << "two names within a second";

  const std::string longName(130, 'x');
  // The expectations fit a cap of 120 characters on the kept name: 130 letters keep 120.
  EXPECT_EQ(Unique(longName).substr(30), std::string(120, 'x'));
  // Whole characters only, and the whole name fits one folder entry: 130
  // two-byte letters keep as many whole letters as the entry's bytes allow.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  const std::string cut = Unique(wide);
  EXPECT_LE(cut.size(), platform::maxNameBytes);
  EXPECT_EQ(cut.substr(30).size(),
            std::min<std::size_t>(240, (platform::maxNameBytes - 30) / 2 * 2));
  // An empty name still gets the full 30-byte prefix, ending in its dash.
  EXPECT_EQ(Unique("").size(), 30u);
}

// The candidate must match the whole shape with lower-case hex, and its name part must equal the
// given name or its cut form. Nothing may come before or after it.
TEST(Unique, NamesItCouldHaveMadeAreKnown) {
  const std::string longName(130, 'x');
  struct {
    std::string name, candidate, of;
    bool want;
  } cases[] = {
      {"made by it", Unique("state.new"), "state.new", true},
      {"a long name, cut", Unique(longName), longName, true},
      {"another name", Unique("state.new"), "devices.new", false},
      {"the name alone", "state.new", "state.new", false},
      {"a name that ends like it", "x" + Unique("state.new"), "state.new", false},
      {"upper-case random part", "20250131T142501Z-0123456789AB-state.new", "state.new", false},
      {"no time", "20250131X142501Z-0123456789ab-state.new", "state.new", false},
      {"the right form", "20250131T142501Z-0123456789ab-state.new", "state.new", true},
      {"more after it", "20250131T142501Z-0123456789ab-state.new.1", "state.new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUniqueOf(c.candidate, c.of), c.want) << c.candidate;
  }
}

// Behaves like dirname and basename: no slash gives ".", and a name in the root gives "/".
TEST(SplitPath, FolderAndLastElement) {
  struct {
    std::string path, dir, base;
  } cases[] = {
      {"/var/lib/tavo/agent.json", "/var/lib/tavo", "agent.json"},
      {"/agent.json", "/", "agent.json"},
      {"agent.json", ".", "agent.json"},
      {"state/client.key", "state", "client.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SplitPath(c.path), std::make_pair(c.dir, c.base));
  }
}

// One FILE_FULL_DIR_INFO record: `next` the offset of the following one.
std::vector<unsigned char> record(std::u16string_view name, std::uint32_t next,
                                  std::uint32_t len = UINT32_MAX) {
  // Each record is a 68-byte zeroed header followed by the UTF-16 name. Its size is 70 for ".", 72
  // for "..", so those counts serve as `next` to reach the following record.
  std::vector<unsigned char> r(68 + name.size() * 2, 0);
  // An explicit length lets a case claim a name longer than the record holds.
  if (len == UINT32_MAX) len = static_cast<std::uint32_t>(name.size() * 2);
  // The next-record offset goes at byte 0, and zero marks the last record.
  std::memcpy(r.data(), &next, 4);
  // The name length in bytes goes at byte 60, and the name itself at byte 68, in host byte order.
  std::memcpy(r.data() + 60, &len, 4);
  std::memcpy(r.data() + 68, name.data(), name.size() * 2);
  return r;
}

TEST(FolderRecords, ReadsWhatTheBufferHoldsOnly) {
  auto cat = [](std::vector<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const auto dot = record(u".", 70), dots = record(u"..", 72);
  struct {
    std::string name;
    std::vector<unsigned char> buf;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"dots left out", cat({dot, dots, record(u"a", 0)}), {"a"}, ""},
      {"last record ends the buffer", cat({record(u"ab", 72), record(u"\u00e9", 0)}), {"ab", "\xc3\xa9"}, ""},
      {"name past the end", record(u"abc", 0, 100), {}, "a folder record runs past its buffer"},
      {"next past the end", cat({record(u"a", 4096)}), {"a"}, ""},
      {"characters beyond 16 bits", record(u"\U0001F600", 0), {"\xf0\x9f\x98\x80"}, ""},
      {"a lone surrogate", record(std::u16string(1, char16_t(0xD800)), 0), {"\xef\xbf\xbd"}, ""},
      {"tail shorter than a record", cat({record(u"a", 70), std::vector<unsigned char>(10)}), {"a"}, ""},
      {"empty", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    Error err = internal::folderRecords(c.buf, names);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(names, c.want);
  }
}

TEST(WithPrivileges, RunsTheWorkOnItsOwnThreadOneAtATime) {
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };

  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  const Error want = Error::New("work failed");
  // The work's own error comes back unchanged, and it ran on a thread other than the caller's.
  Error got = WithPrivileges(log, [&] {
    worker = std::this_thread::get_id();
    return want;
  });
  EXPECT_TRUE(Is(got, want));
  EXPECT_NE(worker, caller);

  // Thrown exceptions are caught and reported as "panic: " with the message, or "unknown
  // exception" for a thrown value that is not a std::exception.
  EXPECT_EQ(WithPrivileges(log, []() -> Error { throw std::runtime_error("boom"); }).Text(),
            "panic: boom");
  EXPECT_EQ(WithPrivileges(log, []() -> Error { throw 42; }).Text(), "panic: unknown exception");

  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> runs;
  // Four callers race, and each piece of work sleeps 20 ms to widen the window for overlap.
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      (void)WithPrivileges(log, [&] {
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        return Error();
      });
    });
  }
  for (auto& t : runs) t.join();
  // A peak of 1 means no two pieces of work were ever inside at once.
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace tavo::winfs
