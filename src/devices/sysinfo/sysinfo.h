// The machine inventory: what the device agent tells the management server
// about the machine it runs on, in three JSON messages. "coreinfo" (operating
// system, elevation, logged-on users) and "sysinfo" (firmware identifiers,
// processor, memory, operating-system details) come from one snapshot taken
// at start; "netinfo" reads the network interfaces anew on every call.
//
// Nothing here fails as a whole: a value that cannot be read is left empty
// (or 0), and empty values are left out of the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::devices::sysinfo {

// Firmware identifiers from the SMBIOS tables; an empty text means unknown.
struct Identifiers {
  std::string SysVendor;
  std::string ProductName;
  std::string ProductVersion;
  std::string ProductSerial;
  std::string ProductUUID;
  std::string BiosVendor;
  std::string BiosVersion;
  std::string BiosDate;
  std::string BoardName;
  std::string BoardVendor;
  std::string BoardSerial;
  std::string BoardVersion;
  std::string ChassisSerial;
  std::string ChassisVendor;
  std::string ChassisAsset;

  bool operator==(const Identifiers&) const = default;
};

// One SMBIOS structure.
struct Structure {
  std::uint8_t Type = 0;
  std::uint16_t Handle = 0;
  // The formatted area, header included, so offsets are those the SMBIOS
  // reference gives.
  std::string Data;
  // The string set in order, each without its NUL.
  std::vector<std::string> Strings;

  // String number Data[offset] (counting from 1), white space trimmed; empty
  // when the offset lies outside Data or the number names no string.
  std::string Text(std::size_t offset) const;
  // The 16 bytes of Data from offset as a lower-case UUID text, the first
  // three groups little-endian; empty when the bytes are missing, all 0 or
  // all 0xFF.
  std::string UUID(std::size_t offset) const;

  bool operator==(const Structure&) const = default;
};

// The structures of an SMBIOS structure table (the bytes Linux exposes as
// /sys/firmware/dmi/tables/DMI), up to the end-of-table structure, the end
// of the bytes or the first structure that does not fit. Any bytes are
// safe: a malformed table gives the structures read before the fault.
std::vector<Structure> ParseSMBIOS(std::string_view table);

// The firmware identifiers of a structure table, placeholders such as
// "To Be Filled By O.E.M." read as empty.
Identifiers IdentifiersFromSMBIOS(std::string_view table);

// The installed memory the table's memory devices add up to; 0 when unknown.
std::uint64_t InstalledMemoryBytes(std::string_view table);

// A snapshot of the machine, filled once by Collect.
struct Machine {
  // "linux" on this build, "windows" on Windows.
  std::string OS;
  // One line, such as "Debian GNU/Linux 12 (bookworm) - 6.1.0-18-amd64".
  std::string OSDesc;
  // "x86_64", "arm64", "arm", "i686" or empty.
  std::string Arch;
  std::string CPUName;
  std::uint64_t MemoryBytes = 0;
  // The agent runs elevated (as root).
  bool Root = false;
  // Users logged on to live sessions, each once, sorted by bytes.
  std::vector<std::string> Users;
  sysinfo::Identifiers Identifiers;
  // Holds "osinfo" when any operating-system detail was found.
  std::map<std::string, nlohmann::json> OSExtra;

  // The "coreinfo" message with the capability value and version text given.
  nlohmann::json CoreInfo(int caps, std::string_view version) const;
  // The "sysinfo" message.
  nlohmann::json SysInfo() const;
};

// Reads the machine: firmware tables, memory, operating system, processor,
// elevation and logged-on users.
Machine Collect();

// The "netinfo" message for the interfaces as they are now; an error only
// when the interfaces themselves cannot be listed.
Result<nlohmann::json> NetInfo();

}  // namespace tavo::devices::sysinfo
