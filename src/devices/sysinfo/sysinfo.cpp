/*
 * Turns what was gathered about a host into a Machine and into JSON messages: an SMBIOS table, OS
 * version fields, os-release, cpuinfo- and meminfo-style text, logons and network interfaces.
 * machineFrom fills a Machine from a Found. It takes identifiers and memory from the SMBIOS table
 * and falls back to totalMemory when the table yields zero. Machine::CoreInfo and Machine::SysInfo
 * then turn that Machine into "coreinfo" and "sysinfo" messages. netInfoFrom builds the "netinfo"
 * message straight from interfaces, and the internal helpers depend only on their arguments and
 * the constant placeholder list.
 */
#include "devices/sysinfo/sysinfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "devices/sysinfo/sysinfo_internal.h"

namespace tavo::devices::sysinfo {

using nlohmann::json;

namespace internal {

namespace {

// What firmware writes where a real value is missing, in lower case.
constexpr std::array<std::string_view, 19> kPlaceholders = {
    "",
    "none",
    "n/a",
    "not specified",
    "not available",
    "not applicable",
    "to be filled by o.e.m.",
    "to be filled by o.e.m",
    "default string",
    "system serial number",
    "system manufacturer",
    "system product name",
    "system version",
    "chassis manufacture",
    "chassis serial number",
    "base board manufacturer",
    "0123456789",
    "00000000",
    "unknown",
};

// A decimal integer with an optional sign and nothing else, as Go's Atoi
// reads one.
bool atoi(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // An empty rest or a second sign fails, so "+", "-" and "+-1" are rejected.
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Any leading or trailing extra character fails, so neither " 22000" nor "22000a" is a number.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // Magnitudes above the int64 maximum fail instead of wrapping.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  return true;
}

// Splits at '\n' without copying. A trailing newline adds no empty last line, but empty lines in
// the middle are kept and any '\r' stays.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// b needs at least four bytes, and only the first four are printed.
std::string dotted(std::string_view b) {
  return fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(b[0]),
                     static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2]),
                     static_cast<unsigned char>(b[3]));
}

// Ten zero bytes, then 0xFF 0xFF: an IPv4 address in IPv6 form.
bool isV4Mapped(std::string_view b) {
  if (b.size() != 16) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != '\0') return false;
  }
  return static_cast<unsigned char>(b[10]) == 0xFF && static_cast<unsigned char>(b[11]) == 0xFF;
}

// Upper-case hex pairs joined by ':', so bytes 0x00 0x1A 0x2B give "00:1A:2B"; empty input gives
// "".
std::string macText(std::string_view mac) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    const auto v = static_cast<unsigned char>(mac[i]);
    out += kDigits[v >> 4];
    out += kDigits[v & 0x0F];
  }
  return out;
}

}  // namespace

// Whole trimmed text against the list, case-insensitively: "Unknown" is dropped but "Unknown
// Vendor" is kept, in its original case.
std::string clean(std::string_view s) {
  std::string v = TrimSpace(s);
  const std::string lower = ToLower(v);
  for (const std::string_view p : kPlaceholders) {
    if (lower == p) return "";
  }
  return v;
}

// A build that parses to 22000 or more rewrites the first "Windows 10" to "Windows 11". "Windows
// 10 Pro" with build "22631" becomes "Microsoft Windows 11 Pro", while build "22000a" leaves it
// alone.
std::string captionFor(std::string_view productName, std::string_view build) {
  if (productName.empty()) return "";
  std::string name(productName);
  std::int64_t n = 0;
  if (atoi(build, n) && n >= 22000) {
    if (const std::size_t at = name.find("Windows 10"); at != std::string::npos) {
      name.replace(at, 10, "Windows 11");
    }
  }
  if (HasPrefix(name, "Microsoft")) return name;
  return "Microsoft " + name;
}

// "Microsoft Windows 11 Pro", "23H2" and "22631" give "Microsoft Windows 11 Pro - 23H2/22631".
// Without a build the caption stands alone, and without a caption the result is empty.
std::string osDescription(std::string_view caption, std::string_view displayVersion,
                          std::string_view build) {
  if (caption.empty()) return "";
  if (build.empty()) return std::string(caption);
  if (displayVersion.empty()) return fmt::format("{} - {}", caption, build);
  return fmt::format("{} - {}/{}", caption, displayVersion, build);
}

// Any value not listed gives "".
std::string nativeArch(int processorArchitecture) {
  switch (processorArchitecture) {
    case 0:
      return "i686";
    case 5:
      return "arm";
    case 9:
      return "x86_64";
    case 12:
      return "arm64";
    default:
      return "";
  }
}

std::string archFromMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "i686";
  }
  // armv6l, armv7l, armv8l (a 32-bit personality on a 64-bit kernel) ...
  if (HasPrefix(machine, "arm")) return "arm";
  return "";
}

// Only non-empty fields are set. BuildRevision joins build and ubr, so "19045" and 3803 give
// "19045.3803", and it is left out when ubr is 0.
json osInfo(std::string_view caption, std::string_view build, std::uint32_t ubr,
            std::string_view registeredOwner, std::string_view arch) {
  json info = json::object();
  if (!caption.empty()) info["Caption"] = caption;
  if (!build.empty()) info["BuildNumber"] = build;
  if (!build.empty() && ubr != 0) info["BuildRevision"] = fmt::format("{}.{}", build, ubr);
  if (!registeredOwner.empty()) info["RegisteredUser"] = registeredOwner;
  if (!arch.empty()) info["OSArchitecture"] = arch;
  return info;
}

// std::set both drops duplicates and sorts. Names are trimmed, and an empty user is skipped even
// when it has a domain; domain "CORP" and user "ann" give "CORP\ann".
std::vector<std::string> usersFrom(const std::vector<Logon>& logons) {
  std::set<std::string> names;
  for (const Logon& l : logons) {
    const std::string user = TrimSpace(l.user);
    if (user.empty()) continue;
    const std::string domain = TrimSpace(l.domain);
    names.insert(domain.empty() ? user : domain + "\\" + user);
  }
  return {names.begin(), names.end()};
}

// Each SMBIOS helper parses f.smbios on its own. Memory falls back to totalMemory when no type 17
// size is usable, and "osinfo" is added only when osInfo set at least one field.
Machine machineFrom(std::string_view os, const Found& f) {
  Machine m;
  m.OS = os;
  m.Identifiers = IdentifiersFromSMBIOS(f.smbios);
  m.MemoryBytes = InstalledMemoryBytes(f.smbios);
  if (m.MemoryBytes == 0) m.MemoryBytes = f.totalMemory;
  m.OSDesc = osDescription(f.caption, f.displayVersion, f.build);
  m.Arch = f.arch;
  m.CPUName = f.cpuName;
  m.Root = f.elevated;
  m.Users = usersFrom(f.logons);
  json info = osInfo(f.caption, f.build, f.ubr, f.registeredOwner, f.arch);
  if (!info.empty()) m.OSExtra["osinfo"] = std::move(info);
  return m;
}

// Lines are trimmed. Empty lines, '#' comments, lines without '=' and lines starting with '=' are
// skipped, and a later duplicate key overwrites an earlier one.
std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string_view raw : lines(text)) {
    const std::string line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = line.substr(0, eq);
    std::string_view v = std::string_view(line).substr(eq + 1);
    std::string value;
    // Inside double quotes a backslash before ", \, $ or ` is dropped, so "a \"b\"" yields a "b";
    // other backslashes stay. Single-quoted text is taken literally, unquoted text as written.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() &&
            std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
          ++i;
        }
        value += v[i];
      }
    } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      value = v.substr(1, v.size() - 2);
    } else {
      value = v;
    }
    out[key] = std::move(value);
  }
  return out;
}

// PRETTY_NAME wins when non-empty. Otherwise NAME=Foo with VERSION=2 gives "Foo 2", and with no
// NAME the result is "Linux".
std::string captionFromOSRelease(std::string_view text) {
  const auto fields = parseOSRelease(text);
  auto field = [&fields](const char* key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : TrimSpace(it->second);
  };
  if (std::string pretty = field("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = field("NAME");
  if (name.empty()) return "Linux";
  if (const std::string version = field("VERSION"); !version.empty()) name += " " + version;
  return name;
}

// The first line whose key trims to "model name" wins, and its value is everything after the first
// colon, trimmed.
std::string cpuNameFromCpuinfo(std::string_view text) {
  for (const std::string_view line : lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (TrimSpace(line.substr(0, colon)) == "model name") return TrimSpace(line.substr(colon + 1));
  }
  return "";
}

// "MemTotal:  16318420 kB" gives 16318420 * 1024 bytes. Only the first MemTotal line counts, and a
// missing number, another unit or an overflowing product gives 0.
std::uint64_t memTotalFromMeminfo(std::string_view text) {
  for (const std::string_view line : lines(text)) {
    if (!HasPrefix(line, "MemTotal:")) continue;
    const std::string rest = TrimSpace(line.substr(9));
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || end == rest.data()) return 0;
    const std::string_view unit(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    if (TrimSpace(unit) != "kB") return 0;
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return 0;
    return kib * 1024;
  }
  return 0;
}

// Four bytes print dotted, and an IPv4-mapped 16-byte address also prints as dotted IPv4. Any
// other length gives "", and groups are read big-endian.
std::string ipText(std::string_view b) {
  if (b.size() == 4) return dotted(b);
  if (b.size() != 16) return "";
  if (isV4Mapped(b)) return dotted(b.substr(12));
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (static_cast<unsigned>(static_cast<unsigned char>(b[2 * i])) << 8) |
                static_cast<unsigned char>(b[2 * i + 1]);
  }
  // The longest run of two or more zero groups becomes "::", the first of
  // equally long runs.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict > keeps the first of equally long runs, and the minimum of 2 leaves a lone zero
    // group printed as "0".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For groups 2001 db8 0 0 1 0 0 1 the run at 2 is replaced and i jumps to 3, which gives
    // "2001:db8::1:0:0:1".
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No separator right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string prefixMask(std::size_t bytes, unsigned prefixLength) {
  std::string mask(bytes, '\0');
  for (std::size_t i = 0; i < bytes && prefixLength > 0; ++i) {
    const unsigned bits = std::min(prefixLength, 8u);
    mask[i] = static_cast<char>(0xFF00u >> bits);
    prefixLength -= bits;
  }
  return mask;
}

// One record per address ipText can print, and IPv4 records take their netmask from a 4-byte or
// mapped mask. An interface with no printable address gets one record of mac, status and index if
// it has a MAC, and is omitted otherwise.
json netInfoFrom(const std::vector<Interface>& interfaces) {
  json netif = json::object();
  for (const Interface& ifc : interfaces) {
    const char* status = ifc.up ? "up" : "down";
    json records = json::array();
    for (const Network& n : ifc.networks) {
      const std::string address = ipText(n.address);
      if (address.empty()) continue;
      const bool v4 = n.address.size() == 4 || isV4Mapped(n.address);
      json r = json::object();
      r["address"] = address;
      r["family"] = v4 ? "IPv4" : "IPv6";
      r["index"] = ifc.index;
      r["status"] = status;
      if (v4) {
        if (n.mask.size() == 4) {
          r["netmask"] = dotted(n.mask);
        } else if (isV4Mapped(n.mask)) {
          r["netmask"] = dotted(n.mask.substr(12));
        }
      }
      if (!ifc.mac.empty()) r["mac"] = macText(ifc.mac);
      records.push_back(std::move(r));
    }
    if (records.empty()) {
      if (ifc.mac.empty()) continue;
      records.push_back({{"mac", macText(ifc.mac)}, {"status", status}, {"index", ifc.index}});
    }
    // Interfaces sharing a name add their records to the same array instead of replacing it.
    json& slot = netif[ifc.name];
    if (slot.is_array()) {
      for (json& r : records) slot.push_back(std::move(r));
    } else {
      slot = std::move(records);
    }
  }
  return {{"action", "netinfo"}, {"netif2", std::move(netif)}};
}

}  // namespace internal

// "users" is JSON null when there are none, otherwise a sorted copy; "osdesc" is left out when
// empty.
json Machine::CoreInfo(int caps, std::string_view version) const {
  json msg = {{"action", "coreinfo"}, {"value", version}, {"caps", caps}, {"root", Root}};
  if (!OSDesc.empty()) msg["osdesc"] = OSDesc;
  if (Users.empty()) {
    msg["users"] = nullptr;
  } else {
    std::vector<std::string> users = Users;
    std::sort(users.begin(), users.end());
    msg["users"] = users;
  }
  return msg;
}

// put skips empty values. ProductSerial appears as both bios_serial and product_serial. arch and
// memory_bytes are written after OSExtra, so they replace same-named keys from it, and the os
// object is keyed by the OS string.
json Machine::SysInfo() const {
  auto put = [](json& obj, const char* key, const std::string& value) {
    if (!value.empty()) obj[key] = value;
  };
  const sysinfo::Identifiers& id = Identifiers;
  json ids = json::object();
  put(ids, "bios_vendor", id.BiosVendor);
  put(ids, "bios_version", id.BiosVersion);
  put(ids, "bios_date", id.BiosDate);
  put(ids, "bios_serial", id.ProductSerial);
  put(ids, "product_name", id.ProductName);
  put(ids, "product_uuid", id.ProductUUID);
  put(ids, "board_name", id.BoardName);
  put(ids, "board_vendor", id.BoardVendor);
  put(ids, "board_serial", id.BoardSerial);
  put(ids, "board_version", id.BoardVersion);
  put(ids, "chassis_serial", id.ChassisSerial);
  put(ids, "chassis_manufacturer", id.ChassisVendor);
  put(ids, "chassis_assettag", id.ChassisAsset);
  put(ids, "cpu_name", CPUName);

  json os = json::object();
  put(os, "sys_vendor", id.SysVendor);
  put(os, "product_name", id.ProductName);
  put(os, "product_version", id.ProductVersion);
  put(os, "product_serial", id.ProductSerial);
  put(os, "product_uuid", id.ProductUUID);
  for (const auto& [key, value] : OSExtra) os[key] = value;
  put(os, "arch", Arch);
  if (MemoryBytes != 0) os["memory_bytes"] = MemoryBytes;

  json hardware = json::object();
  hardware["identifiers"] = std::move(ids);
  hardware[OS] = std::move(os);
  return {{"action", "sysinfo"}, {"data", {{"hardware", std::move(hardware)}}}};
}

}  // namespace tavo::devices::sysinfo
