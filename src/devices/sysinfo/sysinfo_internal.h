// The rules behind Collect and the messages, apart from the calls that read
// the machine, so that each is tested on any input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devices/sysinfo/sysinfo.h"

namespace tavo::devices::sysinfo::internal {

// ---- Texts ------------------------------------------------------------------

// Trimmed; empty when it is one of the placeholders firmware writes for a
// missing value (compared in lower case).
std::string clean(std::string_view s);

// The Windows caption: "Microsoft " in front of the product name unless it
// has it, "Windows 10" read as "Windows 11" from build 22000 on; empty for an
// empty product name.
std::string captionFor(std::string_view productName, std::string_view build);

// "caption - display/build", "caption - build" or the caption alone; empty
// without a caption.
std::string osDescription(std::string_view caption, std::string_view displayVersion,
                          std::string_view build);

// Windows' native processor architecture number as text ("x86_64" for 9).
std::string nativeArch(int processorArchitecture);
// The same names from the kernel's machine text (uname -m).
std::string archFromMachine(std::string_view machine);

// The "osinfo" object; empty when nothing in it is known.
nlohmann::json osInfo(std::string_view caption, std::string_view build, std::uint32_t ubr,
                      std::string_view registeredOwner, std::string_view arch);

// One logged-on session's account; the domain may be empty.
struct Logon {
  std::string domain;
  std::string user;
};
// "domain\user" or "user" for each logon with a user name, each once, sorted
// by bytes.
std::vector<std::string> usersFrom(const std::vector<Logon>& logons);

// ---- Collect ----------------------------------------------------------------

// What the platform read, before any rule is applied. Missing sources stay
// empty or 0.
struct Found {
  // The SMBIOS structure table.
  std::string smbios;
  // The physical memory the operating system reports, for machines whose
  // table lists no memory device.
  std::uint64_t totalMemory = 0;
  std::string caption;
  std::string displayVersion;
  std::string build;
  std::uint32_t ubr = 0;
  std::string registeredOwner;
  std::string arch;
  std::string cpuName;
  bool elevated = false;
  std::vector<Logon> logons;
};
// Collect's decisions on what was found, for the operating system `os`.
Machine machineFrom(std::string_view os, const Found& found);

// ---- Linux text sources -------------------------------------------------------

// The KEY=value assignments of an os-release file, quotes and escapes removed.
std::map<std::string, std::string> parseOSRelease(std::string_view text);
// PRETTY_NAME, else NAME and VERSION, else "Linux" (the file's own default).
std::string captionFromOSRelease(std::string_view text);
// The first "model name" of /proc/cpuinfo.
std::string cpuNameFromCpuinfo(std::string_view text);
// MemTotal of /proc/meminfo in bytes; 0 when missing or malformed.
std::uint64_t memTotalFromMeminfo(std::string_view text);

// ---- Network interfaces -------------------------------------------------------

// An IP network of an interface: address and mask bytes (4 or 16 each; other
// lengths are not IP).
struct Network {
  std::string address;
  std::string mask;
};
struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  // The hardware address bytes; empty when it has none.
  std::string mac;
  std::vector<Network> networks;
};

// Dotted decimal for 4 bytes and IPv4-mapped 16 bytes, RFC 5952 text for
// other 16 bytes; empty for any other length.
std::string ipText(std::string_view bytes);
// The mask of a prefix length for an address of `bytes` bytes (4 or 16): the
// first `prefixLength` bits set; a length past the address sets them all.
std::string prefixMask(std::size_t bytes, unsigned prefixLength);
// The "netinfo" message for these interfaces, in their order.
nlohmann::json netInfoFrom(const std::vector<Interface>& interfaces);

#ifdef _WIN32
// ---- Windows adapters (sysinfo_win.cpp) ----------------------------------------

// A registry value's bytes of type `type` read as text: REG_SZ or
// REG_EXPAND_SZ (not expanded), at least 2 bytes, UTF-16 up to its first
// NUL, trimmed; anything else is empty.
std::string registryText(std::uint32_t type, std::string_view data);
// A REG_DWORD of at least 4 bytes, little-endian; anything else is 0.
std::uint32_t registryDWORD(std::uint32_t type, std::string_view data);
// Values under HKEY_LOCAL_MACHINE (the 64-bit view) read so; empty or 0
// when the key or the value cannot be read.
std::string registryValue(std::wstring_view key, std::wstring_view name);
std::uint32_t registryNumber(std::wstring_view key, std::wstring_view name);
// The SMBIOS structure table of GetSystemFirmwareTable; empty when none.
std::string firmwareTable();
// The accounts of the active sessions.
std::vector<Logon> sessionLogons();
// The adapters as GetAdaptersAddresses lists them.
Result<std::vector<Interface>> interfaces();
#else
// ---- Linux adapters (sysinfo_posix.cpp) ----------------------------------------

// What uname says of the running kernel.
struct Kernel {
  std::string release;
  std::string machine;
};
// Collect with every file read below `root` ("/" for the machine itself).
Machine collectAt(const std::string& root, const Kernel& kernel, bool elevated);
// The user sessions of a utmp file (records as this platform's utmpx lays
// them out) whose process `alive` says still runs.
std::vector<Logon> utmpLogons(std::string_view bytes,
                              const std::function<bool(std::int64_t pid)>& alive);
// The interfaces as getifaddrs lists them.
Result<std::vector<Interface>> interfaces();
#endif

}  // namespace tavo::devices::sysinfo::internal
