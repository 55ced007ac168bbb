// Windows: the inventory's sources are the SMBIOS firmware table, the
// memory status, the native system information, the registry, the process
// token, the terminal-services sessions and the adapter list.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "common/utf16.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {

namespace internal {

namespace {

// Provider signature passed to GetSystemFirmwareTable to select the raw SMBIOS table.
constexpr DWORD kRSMB = 0x52534D42;
// KEY_WOW64_64KEY makes a 32-bit build read the 64-bit registry view too, so both builds see the
// same CurrentVersion and processor values.
constexpr REGSAM kRead64 = KEY_READ | KEY_WOW64_64KEY;  // 0x20119
constexpr std::wstring_view kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::wstring_view kProcessor0 = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

struct KeyCloser {
  void operator()(HKEY k) const noexcept { ::RegCloseKey(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Opens a key under HKEY_LOCAL_MACHINE for reading; a key that is missing or cannot be opened
// yields a null Key, and callers test for it instead of an error.
Key openKey(std::wstring_view key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(key).c_str(), 0, kRead64, &k) != ERROR_SUCCESS) {
    return nullptr;
  }
  return Key(k);
}

// The value's type and bytes; false when it cannot be read.
bool queryValue(HKEY k, std::wstring_view name, DWORD& type, std::string& data) {
  const std::wstring n(name);
  DWORD size = 0;
  // The first call passes no buffer and only learns the value's type and byte size.
  LONG rc = ::RegQueryValueExW(k, n.c_str(), nullptr, &type, nullptr, &size);
  // A value that grew between the calls is asked again with its new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (rc != ERROR_SUCCESS) return false;
    // A value of zero bytes succeeds with empty data; registryText and registryDWORD then turn it
    // into "" or 0.
    data.assign(size, '\0');
    if (size == 0) return true;
    DWORD got = size;
    rc = ::RegQueryValueExW(k, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_SUCCESS) {
      // Capping at size keeps the string within the bytes that were actually allocated.
      data.resize(std::min<DWORD>(got, size));
      return true;
    }
    if (rc != ERROR_MORE_DATA) return false;
    // On ERROR_MORE_DATA the call leaves the size the value now needs in got, and the next pass
    // allocates that much; after four tries the read gives up.
    size = got;
    rc = ERROR_SUCCESS;
  }
  return false;
}

// Empty when the value is missing, unreadable or not a text type; this empty result is
// indistinguishable from a value that is really empty.
std::string registryTextOf(HKEY k, std::wstring_view name) {
  DWORD type = 0;
  std::string data;
  if (!queryValue(k, name, type, data)) return "";
  return registryText(type, data);
}

std::uint32_t registryDWORDOf(HKEY k, std::wstring_view name) {
  DWORD type = 0;
  std::string data;
  if (!queryValue(k, name, type, data)) return 0;
  return registryDWORD(type, data);
}

// Converts a session-information buffer whose length is given in bytes. An odd trailing byte is
// dropped by the division, the text ends at its first NUL, and the result is trimmed; a null or
// one-byte buffer gives "".
std::string narrowed(const wchar_t* p, std::size_t bytes) {
  if (p == nullptr || bytes <= 1) return "";
  std::wstring_view w(p, bytes / sizeof(wchar_t));
  w = w.substr(0, w.find(L'\0'));
  return TrimSpace(tavo::win::Narrow(w));
}

bool elevated() {
  HANDLE token = nullptr;
  // Any failure to open or query the token reads as not elevated. The handle is closed before the
  // result is checked, so no path leaks it.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) != 0;
  ::CloseHandle(token);
  return ok && e.TokenIsElevated != 0;
}

// Returns the raw address bytes in network order, 4 for IPv4 and 16 for IPv6; any other family
// gives "", which interfaces() skips.
std::string addressBytes(const SOCKADDR* sa) {
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return "";
}

}  // namespace

std::string registryText(std::uint32_t type, std::string_view data) {
  // Only REG_SZ and REG_EXPAND_SZ count as text. Environment references stay unexpanded, and fewer
  // than two bytes, such as a lone "A", give "".
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || data.size() < 2) return "";
  // An odd final byte is dropped. The text then ends at its first NUL, so bytes of L"a\0b" give
  // "a".
  std::wstring w(data.size() / 2, L'\0');
  std::memcpy(w.data(), data.data(), w.size() * 2);
  if (const auto nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
  return TrimSpace(tavo::win::Narrow(w));
}

std::uint32_t registryDWORD(std::uint32_t type, std::string_view data) {
  if (type != REG_DWORD || data.size() < 4) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  // Assembled byte by byte as little-endian, so "\xDB\x0E\x00\x00" gives 0x0EDB = 3803. Bytes
  // after the fourth are ignored.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Each call opens and closes the key; a missing key gives "", the same as a missing value.
std::string registryValue(std::wstring_view key, std::wstring_view name) {
  Key k = openKey(key);
  return k ? registryTextOf(k.get(), name) : "";
}

std::uint32_t registryNumber(std::wstring_view key, std::wstring_view name) {
  Key k = openKey(key);
  return k ? registryDWORDOf(k.get(), name) : 0;
}

std::string firmwareTable() {
  // The null-buffer call returns the size needed. At 8 bytes or fewer there is nothing after the
  // raw-data header.
  const UINT size = ::GetSystemFirmwareTable(kRSMB, 0, nullptr, 0);
  if (size <= 8) return "";
  std::string buf(size, '\0');
  const UINT n = ::GetSystemFirmwareTable(kRSMB, 0, buf.data(), size);
  // A count larger than the buffer means the table changed size between the calls, so nothing is
  // returned rather than a partial table.
  if (n == 0 || n > size) return "";
  // The raw-data header (calling method, versions, length) comes first.
  return buf.substr(8, n - 8);
}

std::vector<Logon> sessionLogons() {
  std::vector<Logon> out;
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return out;
  for (DWORD i = 0; i < count; ++i) {
    // Only active sessions count. Disconnected sessions and the listener are skipped.
    if (sessions[i].State != WTSActive) continue;
    // Each answer is copied into a std::string and its WTS buffer is freed right away. A failed
    // query gives "".
    auto query = [&](WTS_INFO_CLASS what) {
      LPWSTR buf = nullptr;
      DWORD bytes = 0;
      if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, what, &buf,
                                         &bytes)) {
        return std::string();
      }
      std::string text = narrowed(buf, bytes);
      ::WTSFreeMemory(buf);
      return text;
    };
    std::string user = query(WTSUserName);
    // Sessions with no user name are dropped. The domain is queried only for sessions that have a
    // user, and stored before it.
    if (user.empty()) continue;
    out.push_back({query(WTSDomainName), std::move(user)});
  }
  ::WTSFreeMemory(sessions);
  return out;
}

Result<std::vector<Interface>> interfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // 16 KiB is the first guess. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into
  // size.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls: asked again with the size it needs.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<Interface> out;
  // A machine with no adapters is an empty list, not an error. Any other failure, including
  // overflow on the fourth try, becomes an Error carrying the system message.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) {
    const std::error_code ec(static_cast<int>(rc), std::system_category());
    return Error::FromCode(fmt::format("GetAdaptersAddresses: {}", ec.message()), ec);
  }
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface ifc;
    ifc.name = a->FriendlyName ? tavo::win::Narrow(a->FriendlyName) : "";
    // The adapter name stands in when there is no friendly name.
    if (ifc.name.empty() && a->AdapterName) ifc.name = a->AdapterName;
    // Falls back to the IPv6 interface index when the IPv4 one is zero.
    ifc.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    ifc.up = a->OperStatus == IfOperStatusUp;
    // The reported length is capped at the array's size so the copy stays inside PhysicalAddress.
    const std::size_t n = std::min<std::size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    const std::string mac(reinterpret_cast<const char*>(a->PhysicalAddress), n);
    // An adapter without a hardware address may report zeros: none.
    if (mac.find_first_not_of('\0') != std::string::npos) ifc.mac = mac;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      std::string address = addressBytes(u->Address.lpSockaddr);
      if (address.empty()) continue;
      // The mask is derived from the address length, 4 or 16 bytes, and the on-link prefix length.
      std::string mask = prefixMask(address.size(), u->OnLinkPrefixLength);
      ifc.networks.push_back({std::move(address), std::move(mask)});
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

}  // namespace internal

Machine Collect() {
  using namespace internal;
  Found f;
  // Each source is read independently. A source that fails leaves its field at its default and
  // does not stop the others.
  f.smbios = firmwareTable();
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof mem;
  if (::GlobalMemoryStatusEx(&mem)) f.totalMemory = mem.ullTotalPhys;
  if (Key k = openKey(kCurrentVersion)) {
    const std::string product = registryTextOf(k.get(), L"ProductName");
    f.build = registryTextOf(k.get(), L"CurrentBuild");
    f.displayVersion = registryTextOf(k.get(), L"DisplayVersion");
    // ReleaseId is read when DisplayVersion is absent or empty.
    if (f.displayVersion.empty()) f.displayVersion = registryTextOf(k.get(), L"ReleaseId");
    f.caption = captionFor(product, f.build);
    f.ubr = registryDWORDOf(k.get(), L"UBR");
    f.registeredOwner = registryTextOf(k.get(), L"RegisteredOwner");
  }
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  f.arch = nativeArch(si.wProcessorArchitecture);
  f.cpuName = registryValue(kProcessor0, L"ProcessorNameString");
  f.elevated = elevated();
  f.logons = sessionLogons();
  return machineFrom("windows", f);
}

Result<nlohmann::json> NetInfo() {
  auto list = internal::interfaces();
  // The adapter-list error is passed on unchanged. Only a successful list is turned into JSON.
  if (!list) return list.error();
  return internal::netInfoFrom(*list);
}

}  // namespace tavo::devices::sysinfo
