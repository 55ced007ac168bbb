// Windows: the registry values as the inventory reads them, and the machine
// as Collect and NetInfo see it (under Wine: Wine's registry and the host's
// interfaces).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utf16.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using ::testing::StartsWith;

// UTF-16LE bytes of a wide text, its NUL included when asked.
std::string bytesOf(std::wstring_view w, bool nul = true) {
  // Relies on wchar_t being two bytes on Windows, so the copy is UTF-16LE. The optional terminator
  // adds two zero bytes.
  std::string out(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  if (nul) out.append(2, '\0');
  return out;
}

// Pins the text rules: only string types count, the first NUL ends the text, a lone odd byte gives
// "", and non-ASCII comes back as UTF-8.
TEST(RegistryWin, Texts) {
  struct Case {
    std::string name;
    DWORD type;
    std::string data, want;
  } cases[] = {
      {"REG_SZ", REG_SZ, bytesOf(L"Windows 10 Pro"), "Windows 10 Pro"},
      {"trimmed", REG_SZ, bytesOf(L"  22631 \t"), "22631"},
      {"not expanded", REG_EXPAND_SZ, bytesOf(L"%SystemRoot%\\x"), "%SystemRoot%\\x"},
      {"up to the first NUL", REG_SZ, bytesOf(L"a\0b"s), "a"},
      {"without its NUL", REG_SZ, bytesOf(L"abc", false), "abc"},
      {"not ASCII", REG_SZ, bytesOf(L"Jos\u00e9"), "Jos\xc3\xa9"},
      {"one byte", REG_SZ, "A", ""},
      {"empty", REG_SZ, "", ""},
      {"a list is no text", REG_MULTI_SZ, bytesOf(L"a\0b\0"s), ""},
      {"a number is no text", REG_DWORD, "\x01\x00\x00\x00"s, ""},
      {"binary", REG_BINARY, bytesOf(L"x"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::registryText(c.type, c.data), c.want);
  }
}

// 0xDB + 0x0E * 256 = 3803. Extra bytes are ignored, while short data and any type but REG_DWORD
// give 0.
TEST(RegistryWin, Numbers) {
  struct Case {
    std::string name;
    DWORD type;
    std::string data;
    std::uint32_t want;
  } cases[] = {
      {"little-endian", REG_DWORD, "\xDB\x0E\x00\x00"s, 3803},
      {"all bits", REG_DWORD, "\xFF\xFF\xFF\xFF"s, 0xFFFFFFFFu},
      {"longer than 4", REG_DWORD, "\x01\x00\x00\x00\x09"s, 1},
      {"too short", REG_DWORD, "\x01\x00"s, 0},
      {"big-endian type", REG_DWORD_BIG_ENDIAN, "\x00\x00\x00\x01"s, 0},
      {"a text", REG_SZ, bytesOf(L"12"), 0},
      {"a quad word", REG_QWORD, std::string(8, '\x01'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::registryDWORD(c.type, c.data), c.want);
  }
}

// Values written under HKEY_LOCAL_MACHINE read back through the inventory's
// own calls; what is missing reads as empty.
class RegistryKeyWin : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\TavoInventoryTest";
  void SetUp() override {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
    // Created in the 64-bit view, the same one kRead64 reads. Creating under HKEY_LOCAL_MACHINE
    // needs write access there, or SetUp fails.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The handle is closed before the tree is deleted.
    if (key_) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  }
  void set(const wchar_t* name, DWORD type, const std::string& data) {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(RegistryKeyWin, ValuesReadBack) {
  set(L"ProductName", REG_SZ, bytesOf(L" Windows 10 Home "));
  set(L"UBR", REG_DWORD, "\xDB\x0E\x00\x00"s);
  // A value longer than a first guess of its size.
  const std::wstring longText(5000, L'x');
  set(L"Long", REG_SZ, bytesOf(longText));
  set(L"Empty", REG_SZ, "");
  EXPECT_EQ(internal::registryValue(kKey, L"ProductName"), "Windows 10 Home");
  EXPECT_EQ(internal::registryNumber(kKey, L"UBR"), 3803u);
  // 5000 characters plus the NUL is 10002 bytes, so this must read back whole through the sized
  // query.
  EXPECT_EQ(internal::registryValue(kKey, L"Long"), std::string(5000, 'x'));
  // A zero-byte value is read successfully, but registryText rejects data under two bytes.
  EXPECT_EQ(internal::registryValue(kKey, L"Empty"), "");
  EXPECT_EQ(internal::registryValue(kKey, L"Missing"), "");
  // A text value read as a number gives 0, because the type is not REG_DWORD.
  EXPECT_EQ(internal::registryNumber(kKey, L"ProductName"), 0u);
  EXPECT_EQ(internal::registryValue(L"SOFTWARE\\TavoInventoryTest\\Missing", L"ProductName"), "");
}

TEST(CollectWin, TheMachine) {
  const Machine m = Collect();
  EXPECT_EQ(m.OS, "windows");
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  // The expected arch below holds only on an x86-64 machine, so the test stops on any other.
  ASSERT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(m.Arch, "x86_64");
  EXPECT_GT(m.MemoryBytes, 0u);
  // The description is the registry's product name as a caption.
  const std::string product = internal::registryValue(
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  if (!product.empty()) {
    // Checked only when the product name can be read, since the caption is built from it.
    EXPECT_THAT(m.OSDesc, StartsWith("Microsoft Windows"));
  }
  const json sys = m.SysInfo();
  EXPECT_EQ(sys["data"]["hardware"]["windows"]["arch"], "x86_64");
  EXPECT_EQ(sys["data"]["hardware"]["windows"]["memory_bytes"], m.MemoryBytes);
  const json core = m.CoreInfo(14, "1.2.3");
  EXPECT_EQ(core["caps"], 14);
  // Users may be absent, as null, when no active session has a user name.
  EXPECT_TRUE(core["users"].is_null() || core["users"].is_array()) << core.dump();
}

// The SMBIOS table, when the system gives one, parses into structures.
TEST(CollectWin, FirmwareTable) {
  const std::string table = internal::firmwareTable();
  if (table.empty()) GTEST_SKIP() << "no SMBIOS table here";
  const auto structures = ParseSMBIOS(table);
  ASSERT_FALSE(structures.empty());
  bool system = false;
  // Type 1 is the SMBIOS System Information structure, expected in any conforming table.
  for (const auto& s : structures) system = system || s.Type == 1;
  EXPECT_TRUE(system) << structures.size() << " structures, none of type 1";
}

// Loopback's IPv4 address is on every machine, with its /8 mask.
TEST(NetInfoWin, Loopback) {
  auto info = NetInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ((*info)["action"], "netinfo");
  bool found = false;
  for (const auto& [name, records] : (*info)["netif2"].items()) {
    ASSERT_TRUE(records.is_array()) << name;
    for (const json& r : records) {
      EXPECT_TRUE(r.contains("index")) << r.dump();
      EXPECT_TRUE(r["status"] == "up" || r["status"] == "down") << r.dump();
      // IPv6 records carry no netmask.
      if (r.value("family", "") == "IPv6") {
        EXPECT_FALSE(r.contains("netmask")) << r.dump();
      }
      if (r.value("address", "") == "127.0.0.1") {
        found = true;
        EXPECT_EQ(r["family"], "IPv4");
        EXPECT_EQ(r["netmask"], "255.0.0.0");
        // Loopback reports no hardware address, and an all-zero one is dropped, so there is no
        // mac.
        EXPECT_FALSE(r.contains("mac")) << r.dump();
      }
    }
  }
  EXPECT_TRUE(found) << info->dump();
}

}  // namespace
}  // namespace tavo::devices::sysinfo
