// The Linux sources: a made-up machine below a temporary root, utmp records,
// and this machine's own interfaces against what `ip` says of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/process.h"
#include "common/strings.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::devices::sysinfo {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Writes the bytes in binary mode and truncates, so NULs in a firmware table or utmp record reach
// the file unchanged and a second call replaces the file rather than appending to it.
void put(const TempDir& root, const std::string& rel, const std::string& data) {
  const fs::path p = root / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// One utmp record as login programs write it.
std::string utmpRecord(short type, pid_t pid, const std::string& user) {
  // Zeroing the whole record first gives padding and unset fields a fixed value, so the record
  // copied back by utmpLogons holds only what this helper sets.
  struct utmpx u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = pid;
  // Copies the name without a NUL, so a name exactly as long as ut_user fills the field with no
  // terminator; utmpLogons has to stop there with strnlen.
  std::memcpy(u.ut_user, user.data(), std::min(user.size(), sizeof u.ut_user));
  // The line and host only make the record look real; utmpLogons reads neither of them.
  std::strncpy(u.ut_line, "pts/0", sizeof u.ut_line);
  std::strncpy(u.ut_host, "192.0.2.9", sizeof u.ut_host);
  // The result is exactly sizeof(utmpx) bytes, so records joined with + stay aligned at the step
  // utmpLogons walks.
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

// A memory device of 2048 MiB and a system structure, ended properly.
std::string smallTable() {
  // Each structure is its formatted area followed by its string set, and the set ends with an
  // extra NUL; the s suffix keeps the embedded NULs, which a plain literal would cut at the first
  // one.
  return "\x01\x0A\x01\x00\x01\x02\x00\x00\x00\x00"s + "Contoso\0Box 1\0\0"s +
         "\x11\x12\x02\x00\x10\x00\xFE\xFF\x40\x00\x40\x00\x00\x08\x09\x00\x00\x00"s + "\0\0"s +
         "\x7F\x04\xFF\xFF"s + "\0\0"s;
}

TEST(CollectAt, FakeRoot) {
  // collectAt reads every source below the given root, so a temporary folder can stand in for a
  // whole machine.
  TempDir root("tavo-sysinfo");
  put(root, "etc/os-release",
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n");
  put(root, "proc/cpuinfo", "processor\t: 0\nmodel name\t: Fake CPU @ 2.00GHz\n");
  put(root, "proc/meminfo", "MemTotal:        8000000 kB\n");
  put(root, "sys/firmware/dmi/tables/DMI", smallTable());
  // Two live sessions of one user test de-duplication; pid 999999 gets no proc folder, so it
  // counts as ended; the LOGIN_PROCESS and DEAD_PROCESS records are dropped by type even though
  // their proc folders exist.
  put(root, "run/utmp",
      utmpRecord(USER_PROCESS, 4242, "bob") + utmpRecord(USER_PROCESS, 4243, "anna") +
          utmpRecord(USER_PROCESS, 4244, "bob") + utmpRecord(USER_PROCESS, 999999, "gone") +
          utmpRecord(LOGIN_PROCESS, 4245, "LOGIN") + utmpRecord(DEAD_PROCESS, 4246, "carl"));
  // collectAt's alive check is os::Exists on root/proc/<pid>, so these folders are what mark the
  // sessions as still running.
  for (const char* pid : {"4242", "4243", "4244", "4245", "4246"}) {
    fs::create_directories(root / ("proc/"s + pid));
  }

  // The kernel release ends in a newline here; collectAt trims it, so the newline never reaches
  // OSDesc or BuildNumber.
  const Machine m = internal::collectAt(root.path(), {"6.1.0-18-amd64\n", "x86_64"}, true);
  EXPECT_EQ(m.OS, "linux");
  EXPECT_EQ(m.OSDesc, "Debian GNU/Linux 12 (bookworm) - 6.1.0-18-amd64");
  EXPECT_EQ(m.Arch, "x86_64");
  EXPECT_EQ(m.CPUName, "Fake CPU @ 2.00GHz");
  // MemTotal would be 8000000 kB, but the table's memory device is used instead, giving 2048 << 20
  // = 2147483648 bytes.
  EXPECT_EQ(m.MemoryBytes, 2048ull << 20) << "the table's memory devices, not MemTotal";
  EXPECT_TRUE(m.Root);
  // The second session of the same user is dropped, and the rest are sorted by bytes.
  EXPECT_EQ(m.Users, (std::vector<std::string>{"anna", "bob"}));
  Identifiers ids;
  ids.SysVendor = "Contoso";
  ids.ProductName = "Box 1";
  EXPECT_EQ(m.Identifiers, ids);
  // Only known values appear: the product version, serial and UUID are empty and have no keys, and
  // osinfo has no BuildRevision because collectAt never sets one.
  EXPECT_EQ(m.SysInfo()["data"]["hardware"]["linux"], json::parse(R"j({
    "sys_vendor": "Contoso", "product_name": "Box 1",
    "osinfo": {"Caption": "Debian GNU/Linux 12 (bookworm)", "BuildNumber": "6.1.0-18-amd64",
               "OSArchitecture": "x86_64"},
    "arch": "x86_64", "memory_bytes": 2147483648})j"));
}

// Each source that cannot be read leaves its own fields empty.
TEST(CollectAt, MissingSources) {
  TempDir root("tavo-sysinfo");
  // With no etc/os-release, the loop in collectAt falls through to usr/lib/os-release; with no
  // PRETTY_NAME the caption is NAME plus VERSION.
  put(root, "usr/lib/os-release", "NAME=Fedora\nVERSION=\"39\"\n");
  put(root, "proc/meminfo", "MemTotal: 1024 kB\n");
  // A table that cannot be read, as for an agent started as another user.
  fs::create_directories(root / "sys/firmware/dmi/tables/DMI");

  // The kernel's aarch64 becomes arm64; with no cpuinfo and no utmp at either path, the CPU name
  // and users are empty.
  const Machine m = internal::collectAt(root.path(), {"6.5.6-300.fc39.aarch64", "aarch64"}, false);
  EXPECT_EQ(m.OSDesc, "Fedora 39 - 6.5.6-300.fc39.aarch64") << "os-release from /usr/lib";
  EXPECT_EQ(m.Arch, "arm64");
  EXPECT_EQ(m.CPUName, "");
  EXPECT_EQ(m.MemoryBytes, 1024ull * 1024) << "no table: MemTotal";
  EXPECT_FALSE(m.Root);
  EXPECT_TRUE(m.Users.empty());
  EXPECT_EQ(m.Identifiers, Identifiers{});

  TempDir empty("tavo-sysinfo");
  // Neither os-release file exists, so captionFromOSRelease is never called and its "Linux"
  // default does not apply; the caption stays empty, so OSDesc is empty as well.
  const Machine none = internal::collectAt(empty.path(), {}, false);
  EXPECT_EQ(none.OS, "linux");
  EXPECT_EQ(none.OSDesc, "");
  EXPECT_EQ(none.MemoryBytes, 0u);
  EXPECT_TRUE(none.OSExtra.empty());
  // An empty user list is sent as null, not as [].
  EXPECT_EQ(none.CoreInfo(14, "x")["users"], nullptr);
}

TEST(Utmp, Logons) {
  // The name is as long as the field, so the record holds it with no terminating NUL.
  const std::string longName(sizeof(utmpx{}.ut_user), 'u');  // fills the field, no NUL
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"live user session", utmpRecord(USER_PROCESS, 10, "anna"), {"anna"}},
      {"session whose process is gone", utmpRecord(USER_PROCESS, 11, "anna"), {}},
      {"other record kinds",
       utmpRecord(LOGIN_PROCESS, 10, "LOGIN") + utmpRecord(DEAD_PROCESS, 10, "anna") +
           utmpRecord(BOOT_TIME, 10, "reboot") + utmpRecord(INIT_PROCESS, 10, ""),
       {}},
      {"no pid", utmpRecord(USER_PROCESS, 0, "anna"), {}},
      {"no user name", utmpRecord(USER_PROCESS, 10, ""), {}},
      {"name filling its field", utmpRecord(USER_PROCESS, 10, longName), {longName}},
      {"a cut last record is ignored",
       utmpRecord(USER_PROCESS, 10, "anna") + utmpRecord(USER_PROCESS, 10, "bob").substr(0, 100),
       {"anna"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& l :
         internal::utmpLogons(c.bytes, [](std::int64_t pid) { return pid == 10; })) {
      // Linux logons never carry a domain.
      EXPECT_EQ(l.domain, "");
      got.push_back(l.user);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The network message names the interfaces and addresses `ip` lists, in its
// order, with the same indexes, states and hardware addresses.
TEST(NetInfo, ThisMachineMatchesIp) {
  // ip -j addr prints every link as JSON, and the test compares the message with that output.
  auto proc = Start(Context::Background(), {.program = "ip",
                                            .args = {"-j", "addr"},
                                            .stdoutTo = Output::kCapture,
                                            .stderrTo = Output::kCapture});
  ASSERT_THAT(proc, testsupport::IsOk()) << "ip (iproute2) is needed";
  auto status = proc->Wait();
  ASSERT_THAT(status, testsupport::IsOk());
  ASSERT_TRUE(status->Success()) << proc->CapturedStderr();
  auto ip = ParseJSON(proc->CapturedStdout());
  ASSERT_THAT(ip, testsupport::IsOk());

  auto msg = NetInfo();
  ASSERT_THAT(msg, testsupport::IsOk());
  EXPECT_EQ((*msg)["action"], "netinfo");
  const json& netif = (*msg)["netif2"];

  std::set<std::string> named;
  int addresses = 0;
  for (const json& link : *ip) {
    const std::string name = link["ifname"];
    SCOPED_TRACE(name);
    std::string mac;
    // Only Ethernet links are expected to report a MAC; it is upper-cased because the message
    // writes hex in upper case.
    if (link.value("link_type", "") == "ether") mac = ToUpper(link.value("address", ""));
    // An all-zero address is cleared, the same way interfaces() drops a hardware address of zeros.
    if (mac == "00:00:00:00:00:00") mac.clear();
    std::vector<std::string> want;
    for (const json& a : link["addr_info"]) want.push_back(a["local"]);
    // netInfoFrom leaves out an interface that has neither an address nor a hardware address.
    if (want.empty() && mac.empty()) {
      EXPECT_FALSE(netif.contains(name));
      continue;
    }
    named.insert(name);
    ASSERT_TRUE(netif.contains(name));
    const bool up =
        std::find(link["flags"].begin(), link["flags"].end(), "UP") != link["flags"].end();
    std::vector<std::string> got;
    // Each record of an interface repeats its index and status, and its MAC when it has one; a
    // record holding only the MAC has no address.
    for (const json& r : netif[name]) {
      EXPECT_EQ(r["index"], link["ifindex"]);
      EXPECT_EQ(r["status"], up ? "up" : "down");
      if (!mac.empty()) {
        EXPECT_EQ(r.value("mac", ""), mac);
      }
      if (r.contains("address")) got.push_back(r["address"]);
    }
    // Same addresses in the same order: netInfoFrom keeps the order in which getifaddrs listed
    // them.
    EXPECT_EQ(got, want);
    addresses += static_cast<int>(want.size());
  }
  // Together with the per-link checks, this rules out interfaces that ip does not list.
  EXPECT_EQ(netif.size(), named.size()) << "no interface ip does not list";
  EXPECT_GE(addresses, 2) << "at least the loopback's addresses";
  ASSERT_TRUE(netif.contains("lo"));
  // The loopback reports a hardware address of zeros, which interfaces() discards.
  EXPECT_FALSE(netif["lo"][0].contains("mac")) << "loopback has no hardware address";
}

// This machine, collected as the agent does: the facts any Linux machine has.
TEST(Collect, ThisMachine) {
  // Collect reads the live machine, so only facts that hold on any host are checked.
  const Machine m = Collect();
  EXPECT_EQ(m.OS, "linux");
  EXPECT_EQ(m.Root, ::geteuid() == 0);
  EXPECT_GT(m.MemoryBytes, 0u);
  ASSERT_TRUE(m.OSExtra.count("osinfo"));
  // BuildNumber comes from uname's kernel release, whatever the distribution.
  EXPECT_NE(m.OSExtra.at("osinfo").value("BuildNumber", ""), "");
}

}  // namespace
}  // namespace tavo::devices::sysinfo
