// Security descriptors as SDDL text: well-known SIDs, access-list entries,
// rights masks, and the judgements the agent makes on them (who is trusted,
// who else can read or change an object, whether it is sealed). Pure text
// work, shared by every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavo::winfs {

inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kInstallerService =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kOwnerRights = "S-1-3-4";

// GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE,
// FILE_WRITE_ATTRIBUTES, FILE_DELETE_CHILD, FILE_WRITE_EA, FILE_APPEND_DATA
// and FILE_WRITE_DATA: any of them lets an account change the object.
inline constexpr std::uint32_t kWriteRights = 0x500D0156;

// The access-list flags ("P", "PAI", ...) and the entries, each written back
// as "(" piece ")", of the text after the first "D:".
struct ACLText {
  std::string flags;
  std::vector<std::string> entries;
};
ACLText entries(std::string_view sddl);

// One access-list entry, parsed.
struct ACE {
  std::string type;    // "A" allowed, "D" denied, "OA", ...
  std::string flags;   // "OICI", ...
  std::string rights;  // as written: "FA", "0x1200a9", "FRFW"
  std::string sid;     // the SID string, aliases resolved ("SY" -> "S-1-5-18")
  std::uint32_t mask = 0;
};
Result<ACE> parseACE(std::string_view entry);

// The access mask of an SDDL rights text: two-letter codes, concatenated,
// or a hexadecimal number.
Result<std::uint32_t> rightsMask(std::string_view rights);

// The SID string of an SDDL alias ("SY", "BA", "WD", ...); a text that is
// already a SID string, or an unknown alias, comes back unchanged.
std::string sidString(std::string_view aliasOrSID);

// The owner SID of an "O:" part, if the text has one.
std::optional<std::string> ownerOf(std::string_view sddl);

// Trusted as an owner: LocalSystem, Administrators, the installer service.
bool Trusted(std::string_view sid);
// An access-list entry that does not count as another account's.
bool trustedEntry(std::string_view sid);

// (readable by other accounts, changeable by other accounts).
Result<std::pair<bool, bool>> exposure(std::string_view sddl);

// No error when `owner` may own an agent object and `sddl` is exactly the
// agent's protected two-entry list for a file or, with `container`, a folder.
Error sealed(std::string_view owner, std::string_view sddl, bool container);

// The access list carries the mark of a folder still to be made anew.
bool pending(std::string_view sddl);
inline constexpr std::string_view kPendingEntry = "(A;;FR;;;SY)";

}  // namespace tavo::winfs
