// The inventory's rules and messages on made-up machines.
#include "devices/sysinfo/sysinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Every field is set, so the message tests can see where each one ends up.
Machine sampleMachine() {
  Machine m;
  m.OS = "linux";
  m.OSDesc = "Debian GNU/Linux 12 (bookworm) - 6.1.0-18-amd64";
  m.Arch = "x86_64";
  m.CPUName = "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz";
  m.MemoryBytes = 17179869184ull;
  m.Root = true;
  m.Users = {"anna", "bob"};
  m.Identifiers.SysVendor = "Contoso Ltd.";
  m.Identifiers.ProductName = "Workstation 7";
  m.Identifiers.ProductVersion = "1.0";
  m.Identifiers.ProductSerial = "CZ12345678";
  m.Identifiers.ProductUUID = "33221100-5544-7766-8899-aabbccddeeff";
  m.Identifiers.BiosVendor = "AMI";
  m.Identifiers.BiosVersion = "F.61";
  m.Identifiers.BiosDate = "03/15/2023";
  m.Identifiers.BoardName = "8A2B";
  m.Identifiers.BoardVendor = "Contoso";
  m.Identifiers.BoardSerial = "PX1";
  m.Identifiers.BoardVersion = "KBC 21";
  m.Identifiers.ChassisSerial = "CZC9";
  m.Identifiers.ChassisVendor = "Contoso Inc.";
  m.Identifiers.ChassisAsset = "A-42";
  m.OSExtra["osinfo"] = {{"Caption", "Debian GNU/Linux 12 (bookworm)"}};
  return m;
}

TEST(CoreInfo, Message) {
  Machine m = sampleMachine();
  m.Users = {"zed", "Anna", "DOM\\bob"};  // the message sorts a copy
  // caps and the version text are passed through unchanged as "caps" and "value".
  EXPECT_EQ(m.CoreInfo(14, "1.3.4 (95a2c19)"), json::parse(R"j({
    "action": "coreinfo", "value": "1.3.4 (95a2c19)", "caps": 14, "root": true,
    "osdesc": "Debian GNU/Linux 12 (bookworm) - 6.1.0-18-amd64",
    "users": ["Anna", "DOM\\bob", "zed"]})j"));
  EXPECT_EQ(m.Users, (std::vector<std::string>{"zed", "Anna", "DOM\\bob"}));
}

TEST(CoreInfo, NothingKnown) {
  // A default Machine has no OSDesc, so "osdesc" is left out, while "root" is false and "users" is
  // null rather than missing.
  const Machine m;
  EXPECT_EQ(m.CoreInfo(0, "sviluppo"), json::parse(R"j({
    "action": "coreinfo", "value": "sviluppo", "caps": 0, "root": false, "users": null})j"));
}

TEST(SysInfo, Message) {
  // The same identifiers go into two objects under different keys. ProductSerial appears as
  // bios_serial under identifiers and as product_serial under the OS key. ChassisVendor becomes
  // chassis_manufacturer. SysVendor and ProductVersion appear only under the OS key. The CPU name
  // goes under identifiers. MemoryBytes is 16 << 30.
  EXPECT_EQ(sampleMachine().SysInfo(), json::parse(R"j({
    "action": "sysinfo",
    "data": {"hardware": {
      "identifiers": {
        "bios_vendor": "AMI", "bios_version": "F.61", "bios_date": "03/15/2023",
        "bios_serial": "CZ12345678", "product_name": "Workstation 7",
        "product_uuid": "33221100-5544-7766-8899-aabbccddeeff",
        "board_name": "8A2B", "board_vendor": "Contoso", "board_serial": "PX1",
        "board_version": "KBC 21", "chassis_serial": "CZC9",
        "chassis_manufacturer": "Contoso Inc.", "chassis_assettag": "A-42",
        "cpu_name": "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
      "linux": {
        "sys_vendor": "Contoso Ltd.", "product_name": "Workstation 7", "product_version": "1.0",
        "product_serial": "CZ12345678", "product_uuid": "33221100-5544-7766-8899-aabbccddeeff",
        "osinfo": {"Caption": "Debian GNU/Linux 12 (bookworm)"},
        "arch": "x86_64", "memory_bytes": 17179869184}}}})j"));
}

TEST(SysInfo, NothingKnown) {
  // The second object's key is m.OS, so OS has to be set; both objects are present even when
  // empty.
  Machine m;
  m.OS = "linux";
  EXPECT_EQ(m.SysInfo(), json::parse(R"j({
    "action": "sysinfo", "data": {"hardware": {"identifiers": {}, "linux": {}}}})j"));
}

// Firmware strings reach the operator's screen through the message; its
// encoding escapes what a terminal would obey.
TEST(SysInfo, FirmwareBytesStayEscaped) {
  // ESC, BEL, an invalid 0xFF byte and CR LF go through the firmware path that ends up in the
  // encoded message.
  Machine m;
  m.OS = "linux";
  m.Identifiers.SysVendor = "Evil\x1B]0;owned\x07\xFF\r\nfake: line";
  const std::string out = EncodeIndented(m.SysInfo());
  EXPECT_THAT(out, Not(HasSubstr("\x1B")));
  EXPECT_THAT(out, Not(HasSubstr("\x07")));
  EXPECT_THAT(out, Not(HasSubstr("\r")));
  EXPECT_THAT(out, HasSubstr(R"j("sys_vendor": "Evil\u001b]0;owned\u0007\ufffd\r\nfake: line")j"));
}

TEST(Texts, CaptionFor) {
  struct Case {
    std::string name, product, build, want;
  };
  // The build must be a whole number: "22631a" is not read as a build, while "+22631" is read as
  // 22631, which is at least 22000, so the caption says Windows 11. An empty build means no
  // change, and only the first "Windows 10" is replaced.
  const Case cases[] = {
      {"from build 22000 Windows 10 is 11", "Windows 10 Home", "22000",
       "Microsoft Windows 11 Home"},
      {"before it stays 10", "Windows 10 Home", "19045", "Microsoft Windows 10 Home"},
      {"no second prefix", "Microsoft Windows Server 2022", "20348",
       "Microsoft Windows Server 2022"},
      {"only the first is replaced", "Windows 10 Pro Windows 10", "22631",
       "Microsoft Windows 11 Pro Windows 10"},
      {"build not a number", "Windows 10 Pro", "22631a", "Microsoft Windows 10 Pro"},
      {"signed build", "Windows 10 Pro", "+22631", "Microsoft Windows 11 Pro"},
      {"no build", "Windows 10 Pro", "", "Microsoft Windows 10 Pro"},
      {"no product", "", "22631", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::captionFor(c.product, c.build), c.want);
  }
}

TEST(Texts, OSDescription) {
  struct Case {
    std::string caption, display, build, want;
  };
  // Cases cover the display version joined with a slash, the build alone, and the display version
  // dropped when there is no build; with no caption the result is empty even when the other parts
  // are known.
  const Case cases[] = {
      {"Microsoft Windows 11 Pro", "23H2", "22631", "Microsoft Windows 11 Pro - 23H2/22631"},
      {"Microsoft Windows 10 Pro", "", "19045", "Microsoft Windows 10 Pro - 19045"},
      {"Microsoft Windows 10 Pro", "22H2", "", "Microsoft Windows 10 Pro"},
      {"Microsoft Windows 10 Pro", "", "", "Microsoft Windows 10 Pro"},
      {"", "23H2", "22631", ""},
      {"Debian GNU/Linux 12 (bookworm)", "", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm) - 6.1.0-18-amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(internal::osDescription(c.caption, c.display, c.build), c.want);
  }
  // The example operators know from Windows machines.
  EXPECT_EQ(
      internal::osDescription(internal::captionFor("Windows 10 Pro", "22631"), "23H2", "22631"),
      "Microsoft Windows 11 Pro - 23H2/22631");
}

TEST(Texts, Arch) {
  // Only the four listed numbers have names; any other number, negative or large, gives an empty
  // text.
  const std::pair<int, std::string> windows[] = {
      {0, "i686"}, {5, "arm"}, {9, "x86_64"}, {12, "arm64"}, {6, ""}, {0xFFFF, ""}, {-1, ""}};
  for (const auto& [in, want] : windows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(internal::nativeArch(in), want);
  }
  // 32-bit ARM variants all become "arm" and i386 becomes "i686"; an unknown machine such as
  // riscv64 gives an empty text.
  const std::pair<std::string, std::string> kernels[] = {
      {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"armv7l", "arm"}, {"armv8l", "arm"},
      {"i686", "i686"},     {"i386", "i686"},     {"riscv64", ""},   {"", ""},
  };
  for (const auto& [in, want] : kernels) {
    SCOPED_TRACE(in);
    EXPECT_EQ(internal::archFromMachine(in), want);
  }
}

TEST(Texts, OSInfo) {
  struct Case {
    std::string name, caption, build;
    std::uint32_t ubr;
    std::string owner, arch;
    json want;
  };
  // BuildRevision is "build.ubr", such as 19045.3803, and is written only when both are known; a
  // revision of 0 or a missing build leaves it out, and a case where nothing is known gives an
  // empty object.
  const Case cases[] = {
      {"everything",
       "Microsoft Windows 10 Pro",
       "19045",
       3803,
       "Anna",
       "x86_64",
       {{"Caption", "Microsoft Windows 10 Pro"},
        {"BuildNumber", "19045"},
        {"BuildRevision", "19045.3803"},
        {"RegisteredUser", "Anna"},
        {"OSArchitecture", "x86_64"}}},
      {"revision 0", "", "19045", 0, "", "", {{"BuildNumber", "19045"}}},
      {"revision without build", "", "", 3803, "", "arm64", {{"OSArchitecture", "arm64"}}},
      {"nothing", "", "", 0, "", "", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::osInfo(c.caption, c.build, c.ubr, c.owner, c.arch), c.want);
  }
}

TEST(Users, FromLogons) {
  struct Case {
    std::string name;
    std::vector<internal::Logon> logons;
    std::vector<std::string> want;
  };
  // Both parts are trimmed first; a domain that is blank after trimming gives the user alone, and
  // a blank user drops the logon. Sorting by bytes puts "Zed" before "anna" before "zed".
  const Case cases[] = {
      {"none", {}, {}},
      {"same user in two sessions", {{"", "anna"}, {"", "anna"}}, {"anna"}},
      {"domain and user", {{"CORP", "bob"}, {"", "anna"}}, {"CORP\\bob", "anna"}},
      {"sorted by bytes", {{"", "zed"}, {"", "Zed"}, {"", "anna"}}, {"Zed", "anna", "zed"}},
      {"white space stripped", {{" CORP ", " bob\t"}, {"  ", " anna "}}, {"CORP\\bob", "anna"}},
      {"no user name", {{"CORP", ""}, {"", "  "}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::usersFrom(c.logons), c.want);
  }
}

TEST(Collect, FromWhatWasFound) {
  // f.smbios is left empty, so there are no memory devices and MemoryBytes falls back to
  // totalMemory; the identifiers stay empty.
  internal::Found f;
  f.caption = "Debian GNU/Linux 12 (bookworm)";
  f.build = "6.1.0-18-amd64";
  f.arch = "x86_64";
  f.cpuName = "Some CPU";
  f.totalMemory = 8ull << 30;
  f.elevated = true;
  f.logons = {{"", "bob"}, {"", "anna"}, {"", "bob"}};
  const Machine m = internal::machineFrom("linux", f);
  EXPECT_EQ(m.OS, "linux");
  EXPECT_EQ(m.OSDesc, "Debian GNU/Linux 12 (bookworm) - 6.1.0-18-amd64");
  EXPECT_EQ(m.Arch, "x86_64");
  EXPECT_EQ(m.CPUName, "Some CPU");
  EXPECT_EQ(m.MemoryBytes, 8ull << 30) << "no memory devices: the total the system reports";
  EXPECT_TRUE(m.Root);
  EXPECT_EQ(m.Users, (std::vector<std::string>{"anna", "bob"}));
  EXPECT_EQ(m.Identifiers, Identifiers{});
  ASSERT_EQ(m.OSExtra.size(), 1u);
  // osinfo has no BuildRevision because ubr is 0, and no RegisteredUser because none was found.
  EXPECT_EQ(m.OSExtra.at("osinfo"), (json{{"Caption", "Debian GNU/Linux 12 (bookworm)"},
                                          {"BuildNumber", "6.1.0-18-amd64"},
                                          {"OSArchitecture", "x86_64"}}));

  // Installed memory from the table wins over the system's total.
  const std::string device =
      "\x11\x12\x00\x00\x10\x00\xFE\xFF\x40\x00\x40\x00\x00\x10\x09\x00\x00\x00"s + "\0\0"s;
  f.smbios = device;
  EXPECT_EQ(internal::machineFrom("linux", f).MemoryBytes, 4ull << 30);
}

TEST(Collect, NothingFound) {
  // With everything empty, each rule produces its empty result, and OS is the only field set.
  const Machine m = internal::machineFrom("linux", {});
  EXPECT_EQ(m.OS, "linux");
  EXPECT_EQ(m.OSDesc, "");
  EXPECT_EQ(m.MemoryBytes, 0u);
  EXPECT_FALSE(m.Root);
  EXPECT_TRUE(m.Users.empty());
  EXPECT_TRUE(m.OSExtra.empty()) << "no osinfo when nothing in it is known";
}

TEST(LinuxSources, OSRelease) {
  struct Case {
    std::string name, text, want;
  };
  // Double quotes handle the escapes \" \$ and \\, and keep an unknown one such as \x as written.
  // Single quotes are literal. A PRETTY_NAME that is blank after trimming falls back to NAME. The
  // last assignment of a key wins, and a trailing CR is removed. An unbalanced quote is kept as
  // part of the value. When nothing usable is found, the result is "Linux".
  const Case cases[] = {
      {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"name and version", "NAME=Fedora\nVERSION='39 (Workstation Edition)'\n",
       "Fedora 39 (Workstation Edition)"},
      {"name alone", "# comment\n\nNAME=Alpine\n", "Alpine"},
      {"escapes in double quotes", R"(PRETTY_NAME="A \"quoted\" \$name \\ and \x")",
       R"(A "quoted" $name \ and \x)"},
      {"single quotes are literal", R"(PRETTY_NAME='no \"escapes\"')", R"(no \"escapes\")"},
      {"blank pretty name", "PRETTY_NAME=\"  \"\nNAME=Arch\n", "Arch"},
      {"the later assignment wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "two"},
      {"CRLF lines", "PRETTY_NAME=\"Win Style\"\r\n", "Win Style"},
      {"unbalanced quote kept", "PRETTY_NAME=\"open\n", "\"open"},
      {"nothing known: the file's default", "ID=x\n", "Linux"},
      {"empty file", "", "Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::captionFromOSRelease(c.text), c.want);
  }
}

TEST(LinuxSources, CPUName) {
  struct Case {
    std::string name, text, want;
  };
  // Only the first "model name" line counts; its value is everything after the first colon,
  // trimmed, so any later colons stay in it. arm64 cpuinfo has no such line.
  const Case cases[] = {
      {"x86",
       "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 142\n"
       "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n\n"
       "processor\t: 1\nmodel name\t: second\n",
       "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
      {"no model name (arm64)", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", ""},
      {"value with colons", "model name : AMD: fast: yes  \n", "AMD: fast: yes"},
      {"model name without value", "model name\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::cpuNameFromCpuinfo(c.text), c.want);
  }
}

TEST(LinuxSources, MemTotal) {
  struct Case {
    std::string name, text;
    std::uint64_t want;
  };
  // The unit must be kB. The value is multiplied by 1024 with an overflow check: 18014398509481984
  // is 2^54, and 2^54 * 2^10 = 2^64 is past the uint64 range, so the result is 0, like any value
  // that cannot be parsed.
  const Case cases[] = {
      {"usual", "MemTotal:       16318568 kB\nMemFree:         1234 kB\n", 16318568ull * 1024},
      {"not first", "Foo: 1 kB\nMemTotal: 1024 kB", 1024ull * 1024},
      {"no unit", "MemTotal: 1024\n", 0},
      {"other unit", "MemTotal: 1024 MB\n", 0},
      {"not a number", "MemTotal: lots kB\n", 0},
      {"negative", "MemTotal: -5 kB\n", 0},
      {"overflows in bytes", "MemTotal: 18014398509481984 kB\n", 0},
      {"overflows the integer", "MemTotal: 99999999999999999999999 kB\n", 0},
      {"missing", "MemFree: 1 kB\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::memTotalFromMeminfo(c.text), c.want);
  }
}

TEST(NetInfo, AddressText) {
  struct Case {
    std::string bytes, want;
  };
  // The text follows RFC 5952: lower-case hex, a single zero group is not shortened, the longest
  // run of zero groups becomes ::, and the first of two equal runs wins. ::ffff:a.b.c.d is printed
  // dotted, while IPv4-compatible ::a.b.c.d stays hex.
  const std::string z16(16, '\0');
  const Case cases[] = {
      {"\xC0\x00\x02\x01"s, "192.0.2.1"},
      {"\x00\x00\x00\x00"s, "0.0.0.0"},
      {"\xFF\xFF\xFF\xFF"s, "255.255.255.255"},
      {z16, "::"},
      {z16.substr(0, 15) + "\x01", "::1"},
      {"\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x01", "2001:db8::1"},
      {"\xFE\x80"s + std::string(6, '\0') + "\x02\xFC\x00\xFF\xFE\x00\x00\x01"s,
       "fe80::2fc:ff:fe00:1"},
      // One zero group is not shortened; the longer run wins; the first of two equal runs.
      {"\x20\x01\x0D\xB8\x00\x00\x00\x01\x00\x01\x00\x01\x00\x01\x00\x01"s, "2001:db8:0:1:1:1:1:1"},
      {"\x20\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"s, "2001:0:0:1::1"},
      {"\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01"s, "2001:db8::1:0:0:1"},
      {"\xFF\x02"s + std::string(13, '\0') + "\x01", "ff02::1"},
      {"\x20\x01\x0D\xB8\xAB\xCD\x00\x12\x00\x00\x00\x00\x00\x00\x00\x00"s, "2001:db8:abcd:12::"},
      {std::string(10, '\0') + "\xFF\xFF\xC0\x00\x02\x01"s, "192.0.2.1"},  // IPv4-mapped
      {std::string(12, '\0') + "\xC0\x00\x02\x01"s, "::c000:201"},         // IPv4-compatible
      {"\x01\x02\x03"s, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(internal::ipText(c.bytes), c.want);
  }
}

// Windows gives an address's prefix length, not its mask.
TEST(NetInfo, PrefixMask) {
  struct Case {
    std::string name;
    std::size_t bytes;
    unsigned prefix;
    std::string want;
  };
  // In the /20 case, two whole bytes cover 16 bits and the last 4 bits set the high nibble of the
  // third byte (0xF0); a length past the address sets every byte.
  const Case cases[] = {
      {"/24", 4, 24, "\xFF\xFF\xFF\x00"s},
      {"/0", 4, 0, std::string(4, '\0')},
      {"/32", 4, 32, std::string(4, '\xFF')},
      {"/20 mid-byte", 4, 20, "\xFF\xFF\xF0\x00"s},
      {"/1", 4, 1, "\x80\x00\x00\x00"s},
      {"/31", 4, 31, "\xFF\xFF\xFF\xFE"s},
      {"past the address", 4, 255, std::string(4, '\xFF')},
      {"IPv6 /64", 16, 64, std::string(8, '\xFF') + std::string(8, '\0')},
      {"IPv6 /128", 16, 128, std::string(16, '\xFF')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::prefixMask(c.bytes, c.prefix), c.want);
  }
  // What the record shows of it.
  EXPECT_EQ(internal::netInfoFrom({{"eth", 2, true, "", {{"\xC0\xA8\x01\x02"s, internal::prefixMask(4, 20)}}}})
                ["netif2"]["eth"][0]["netmask"],
            "255.255.240.0");
}

TEST(NetInfo, Records) {
  using internal::Interface;
  // Each network becomes one record with its address, family, index and status, plus a netmask for
  // IPv4 only, and the MAC when the interface has one.
  const std::string mask24 = "\xFF\xFF\xFF\x00"s;
  const std::string loop6 = std::string(15, '\0') + "\x01";
  const std::string mask128(16, '\xFF');
  const std::string mapped = std::string(10, '\0') + "\xFF\xFF\x0A\x00\x00\x05"s;
  const std::string mappedMask = std::string(10, '\0') + "\xFF\xFF\xFF\xFF\x00\x00"s;
  struct Case {
    std::string name;
    std::vector<Interface> interfaces;
    json want;
  };
  const Case cases[] = {
      {"loopback: addresses without a hardware address",
       {{"lo", 1, true, "", {{"\x7F\x00\x00\x01"s, "\xFF\x00\x00\x00"s}, {loop6, mask128}}}},
       json::parse(R"j({"lo": [
         {"address": "127.0.0.1", "family": "IPv4", "index": 1, "status": "up",
          "netmask": "255.0.0.0"},
         {"address": "::1", "family": "IPv6", "index": 1, "status": "up"}]})j")},
      {"adapter down without addresses",
       {{"eth1", 3, false, "\x02\xFC\x00\x00\x00\x0A"s, {}}},
       json::parse(R"j({"eth1": [{"mac": "02:FC:00:00:00:0A", "status": "down", "index": 3}]})j")},
      {"neither address nor hardware address", {{"dummy", 9, true, "", {}}}, json::object()},
      {"adapter with addresses",
       {{"eth0",
         2,
         true,
         "\xAA\xBB\xCC\xDD\xEE\xFF"s,
         {{"\xC0\x00\x02\x02"s, mask24},
          {"\xFE\x80"s + std::string(13, '\0') + "\x01",
           std::string(8, '\xFF') + std::string(8, '\0')}}}},
       json::parse(R"j({"eth0": [
         {"address": "192.0.2.2", "family": "IPv4", "index": 2, "status": "up",
          "netmask": "255.255.255.0", "mac": "AA:BB:CC:DD:EE:FF"},
         {"address": "fe80::1", "family": "IPv6", "index": 2, "status": "up",
          "mac": "AA:BB:CC:DD:EE:FF"}]})j")},
      {"IPv4-mapped address and mask",
       {{"m", 4, true, "", {{mapped, mappedMask}, {mapped, mask128}}}},
       json::parse(R"j({"m": [
         {"address": "10.0.0.5", "family": "IPv4", "index": 4, "status": "up",
          "netmask": "255.255.0.0"},
         {"address": "10.0.0.5", "family": "IPv4", "index": 4, "status": "up"}]})j")},
      {"IPv4 address without a mask",
       {{"t", 5, false, "", {{"\x0A\x00\x00\x01"s, ""}}}},
       json::parse(R"j({"t": [
         {"address": "10.0.0.1", "family": "IPv4", "index": 5, "status": "down"}]})j")},
      {"non-IP addresses are skipped; then only the hardware address",
       {{"x", 6, true, "\x01\x02"s, {{"\x01\x02\x03\x04\x05\x06"s, ""}}}},
       json::parse(R"j({"x": [{"mac": "01:02", "status": "up", "index": 6}]})j")},
      {"interfaces keep the system's order of addresses",
       {{"a", 1, true, "", {{"\x0A\x00\x00\x02"s, mask24}, {"\x0A\x00\x00\x01"s, mask24}}},
        {"b", 2, true, "\x01\x02\x03\x04\x05\x06"s, {}}},
       json::parse(R"j({
         "a": [{"address": "10.0.0.2", "family": "IPv4", "index": 1, "status": "up",
                "netmask": "255.255.255.0"},
               {"address": "10.0.0.1", "family": "IPv4", "index": 1, "status": "up",
                "netmask": "255.255.255.0"}],
         "b": [{"mac": "01:02:03:04:05:06", "status": "up", "index": 2}]})j")},
      {"no interfaces", {}, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json got = internal::netInfoFrom(c.interfaces);
    // netInfoFrom wraps the per-interface records in the "netinfo" action under "netif2".
    EXPECT_EQ(got, (json{{"action", "netinfo"}, {"netif2", c.want}}));
  }
}

}  // namespace
}  // namespace tavo::devices::sysinfo
