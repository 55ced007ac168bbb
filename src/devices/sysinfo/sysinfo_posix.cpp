// Linux: the inventory's sources are files below a root folder ("/" for the
// machine itself), uname, the effective user and getifaddrs.
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "common/strings.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {

namespace internal {

namespace {

// A file below root; empty when it cannot be read.
std::string readBelow(const std::string& root, std::string_view rel) {
  auto data = os::ReadFile(os::JoinPath(root, rel));
  return data ? std::move(*data) : std::string();
}

// The bytes of an IP socket address, with the family it must have.
std::string ipBytes(const sockaddr* sa, int family) {
  if (sa == nullptr || sa->sa_family != family) return "";
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
}

}  // namespace

std::vector<Logon> utmpLogons(std::string_view bytes,
                              const std::function<bool(std::int64_t pid)>& alive) {
  std::vector<Logon> out;
  constexpr std::size_t kRecord = sizeof(struct utmpx);
  for (std::size_t off = 0; bytes.size() - off >= kRecord; off += kRecord) {
    struct utmpx u;
    std::memcpy(&u, bytes.data() + off, kRecord);
    if (u.ut_type != USER_PROCESS) continue;
    // ut_user fills its field without a NUL when the name is that long.
    std::string user(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user));
    if (user.empty()) continue;
    // Entries of sessions that ended without logging out stay behind.
    if (u.ut_pid <= 0 || !alive(u.ut_pid)) continue;
    out.push_back({"", std::move(user)});
  }
  return out;
}

Machine collectAt(const std::string& root, const Kernel& kernel, bool elevated) {
  Found f;
  // Readable by root only: an agent started by hand as another user has no
  // firmware identifiers, which is normal.
  f.smbios = readBelow(root, "sys/firmware/dmi/tables/DMI");
  f.totalMemory = memTotalFromMeminfo(readBelow(root, "proc/meminfo"));
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    if (auto text = os::ReadFile(os::JoinPath(root, rel))) {
      f.caption = captionFromOSRelease(*text);
      break;
    }
  }
  // The kernel release is this system's build.
  f.build = TrimSpace(kernel.release);
  f.arch = archFromMachine(TrimSpace(kernel.machine));
  f.cpuName = cpuNameFromCpuinfo(readBelow(root, "proc/cpuinfo"));
  f.elevated = elevated;
  std::string utmp;
  for (const char* rel : {"run/utmp", "var/run/utmp"}) {
    if (auto data = os::ReadFile(os::JoinPath(root, rel))) {
      utmp = std::move(*data);
      break;
    }
  }
  f.logons = utmpLogons(utmp, [&root](std::int64_t pid) {
    return os::Exists(os::JoinPath(root, fmt::format("proc/{}", pid)));
  });
  return machineFrom("linux", f);
}

Result<std::vector<Interface>> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("getifaddrs: {}", Error::FromErrno(errno));
  std::vector<Interface> out;
  // The interface of an entry by name; an IPv4 address's label ("eth0:1")
  // names its device before the colon, which no device name contains.
  auto find = [&out](std::string_view label, unsigned flags) -> Interface& {
    const std::string name(label.substr(0, label.find(':')));
    for (Interface& i : out) {
      if (i.name == name) return i;
    }
    Interface i;
    i.name = name;
    i.index = static_cast<int>(::if_nametoindex(name.c_str()));
    i.up = (flags & IFF_UP) != 0;
    out.push_back(std::move(i));
    return out.back();
  };
  // getifaddrs lists every link (AF_PACKET) first, in index order, then the
  // IPv4 and the IPv6 addresses.
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      Interface& i = find(a->ifa_name, a->ifa_flags);
      i.index = ll->sll_ifindex;
      i.up = (a->ifa_flags & IFF_UP) != 0;
      const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      const std::string mac(reinterpret_cast<const char*>(ll->sll_addr), n);
      // Loopback and tunnels report a hardware address of zeros: none.
      if (mac.find_first_not_of('\0') != std::string::npos) i.mac = mac;
    } else if (family == AF_INET || family == AF_INET6) {
      Interface& i = find(a->ifa_name, a->ifa_flags);
      i.networks.push_back({ipBytes(a->ifa_addr, family), ipBytes(a->ifa_netmask, family)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace internal

Machine Collect() {
  internal::Kernel kernel;
  struct utsname u {};
  if (::uname(&u) == 0) kernel = {u.release, u.machine};
  return internal::collectAt("/", kernel, ::geteuid() == 0);
}

Result<nlohmann::json> NetInfo() {
  auto list = internal::interfaces();
  if (!list) return list.error();
  return internal::netInfoFrom(*list);
}

}  // namespace tavo::devices::sysinfo
