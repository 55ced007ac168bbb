/*
 * Reads the SDDL text of security descriptors and judges it: the DACL's flags and entry strings
 * are split out, an entry is parsed into its type, flags, rights mask and SID, and "O:" gives the
 * owner. Aliases are resolved to SID strings by table lookup. On top of this, exposure decides
 * whether untrusted SIDs may read or change an object, sealed requires an exact protected access
 * list, and pending looks for a marker entry. Comparisons work on text, so an entry must be
 * written exactly as expected.
 */
#include "platform/winfs/sddl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "common/strings.h"

namespace tavo::winfs {

namespace {

// A two-letter SDDL alias and the SID string it resolves to.
struct Alias {
  std::string_view name;
  std::string_view sid;
};

constexpr std::array kAliases = {
    Alias{"SY", "S-1-5-18"},     Alias{"BA", "S-1-5-32-544"}, Alias{"WD", "S-1-1-0"},
    Alias{"CO", "S-1-3-0"},      Alias{"CG", "S-1-3-1"},      Alias{"OW", "S-1-3-4"},
    Alias{"BU", "S-1-5-32-545"}, Alias{"BG", "S-1-5-32-546"}, Alias{"PU", "S-1-5-32-547"},
    Alias{"AO", "S-1-5-32-548"}, Alias{"SO", "S-1-5-32-549"}, Alias{"BO", "S-1-5-32-551"},
    Alias{"AU", "S-1-5-11"},     Alias{"AN", "S-1-5-7"},      Alias{"LS", "S-1-5-19"},
    Alias{"NS", "S-1-5-20"},     Alias{"IU", "S-1-5-4"},      Alias{"NU", "S-1-5-2"},
    Alias{"SU", "S-1-5-6"},      Alias{"PS", "S-1-5-10"},     Alias{"RC", "S-1-5-12"},
    Alias{"AC", "S-1-15-2-1"},   Alias{"RD", "S-1-5-32-555"},
};

// A two-letter SDDL right code and its access mask.
struct Right {
  std::string_view code;
  std::uint32_t mask;
};

constexpr std::array kRights = {
    Right{"GA", 0x10000000}, Right{"GR", 0x80000000}, Right{"GW", 0x40000000},
    Right{"GX", 0x20000000}, Right{"RC", 0x00020000}, Right{"SD", 0x00010000},
    Right{"WD", 0x00040000}, Right{"WO", 0x00080000}, Right{"RP", 0x00000010},
    Right{"WP", 0x00000020}, Right{"CC", 0x00000001}, Right{"DC", 0x00000002},
    Right{"LC", 0x00000004}, Right{"SW", 0x00000008}, Right{"LO", 0x00000080},
    Right{"DT", 0x00000040}, Right{"CR", 0x00000100}, Right{"FA", 0x001F01FF},
    Right{"FR", 0x00120089}, Right{"FW", 0x00120116}, Right{"FX", 0x001200A0},
    Right{"KA", 0x000F003F}, Right{"KR", 0x00020019}, Right{"KW", 0x00020006},
    Right{"KX", 0x00020019},
};

}  // namespace

// Splits the DACL part of `sddl` into its flag text and its entries. For
// "D:P(A;;FA;;;SY)(A;;FA;;;BA)" the flags are "P" and the entries are "(A;;FA;;;SY)" and
// "(A;;FA;;;BA)". Without "D:" the result is empty, and without "(" the whole rest becomes the
// flags.
ACLText entries(std::string_view sddl) {
  ACLText out;
  const auto d = sddl.find("D:");
  if (d == std::string_view::npos) return out;
  std::string_view rest = sddl.substr(d + 2);
  const auto open = rest.find('(');
  if (open == std::string_view::npos) {
    out.flags = std::string(rest);
    return out;
  }
  out.flags = std::string(rest.substr(0, open));
  for (const std::string& piece : Split(rest.substr(open + 1), "(")) {
    std::string p = TrimSpace(piece);
    // Each piece is re-wrapped in parentheses, so later text comparisons and parseACE see the same
    // shape whether or not a closing parenthesis was there.
    if (!p.empty() && p.back() == ')') p.pop_back();
    out.entries.push_back("(" + p + ")");
  }
  return out;
}

// A rights field that starts with a digit is a number, decimal or hex after "0x": "0x10" gives 16,
// while "0x" alone or trailing characters are errors. Otherwise it is a run of two-letter codes
// ORed together: "GRGW" gives 0x80000000 | 0x40000000 = 0xC0000000, and an odd length or an
// unknown code is an error.
Result<std::uint32_t> rightsMask(std::string_view rights) {
  if (rights.empty()) return Errorf("access rights {} are not valid", Quote(rights));
  if (std::isdigit(static_cast<unsigned char>(rights[0]))) {
    std::string_view digits = rights;
    int base = 10;
    if (HasPrefix(digits, "0x") || HasPrefix(digits, "0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    std::uint32_t mask = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Errorf("access rights {} are not valid", Quote(rights));
    }
    return mask;
  }
  if (rights.size() % 2 != 0) return Errorf("access rights {} are not valid", Quote(rights));
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < rights.size(); i += 2) {
    const std::string_view code = rights.substr(i, 2);
    const auto it = std::find_if(kRights.begin(), kRights.end(),
                                 [&](const Right& r) { return r.code == code; });
    if (it == kRights.end()) return Errorf("access rights {} are not valid", Quote(rights));
    mask |= it->mask;
  }
  return mask;
}

// Resolves a known alias such as "SY" to its SID string. Any other text is returned unchanged.
std::string sidString(std::string_view aliasOrSID) {
  for (const Alias& a : kAliases) {
    if (a.name == aliasOrSID) return std::string(a.sid);
  }
  return std::string(aliasOrSID);
}

// An entry must be "(...)" with six or more ';'-separated fields, and the type (field 0) and SID
// (field 5) must not be empty. "(A;;FA;;;SY)" splits into "A", "", "FA", "", "", "SY". The SID is
// resolved through the alias table and the rights through rightsMask.
Result<ACE> parseACE(std::string_view entry) {
  std::string_view body = entry;
  if (body.size() < 2 || body.front() != '(' || body.back() != ')') {
    return Errorf("access-list entry {} is not valid", Quote(entry));
  }
  body = body.substr(1, body.size() - 2);
  // Printable text only: an entry is kept as a line of the stored marks.
  const bool printable = std::all_of(body.begin(), body.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '(' && c != ')';
  });
  if (!printable) return Errorf("access-list entry {} is not valid", Quote(entry));
  const std::vector<std::string> f = Split(body, ";");
  if (f.size() < 6 || f[0].empty() || f[5].empty()) {
    return Errorf("access-list entry {} is not valid", Quote(entry));
  }
  auto mask = rightsMask(f[2]);
  if (!mask) return Errorf("access-list entry {}: {}", Quote(entry), mask.error());
  return ACE{f[0], f[1], f[2], sidString(f[5]), *mask};
}

// Reads the owner from a leading "O:". A SID string is taken while digits and '-' follow:
// "O:S-1-5-18D:..." gives "S-1-5-18". Otherwise the next two characters are an alias: "O:BAD:..."
// gives "BA", resolved through the table. Without the prefix, or with nothing after it, there is
// no owner.
std::optional<std::string> ownerOf(std::string_view sddl) {
  if (!HasPrefix(sddl, "O:")) return std::nullopt;
  std::string_view rest = sddl.substr(2);
  std::size_t n = 0;
  if (HasPrefix(rest, "S-")) {
    n = 2;
    while (n < rest.size() &&
           (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '-')) {
      ++n;
    }
  } else {
    n = std::min<std::size_t>(2, rest.size());
  }
  if (n == 0) return std::nullopt;
  return sidString(rest.substr(0, n));
}

bool Trusted(std::string_view sid) {
  return sid == kLocalSystem || sid == kAdministrators || sid == kInstallerService;
}

// For entries, the creator owner and owner rights SIDs also count as trusted, along with the SIDs
// that Trusted accepts.
bool trustedEntry(std::string_view sid) {
  return sid == kCreatorOwner || sid == kOwnerRights || Trusted(sid);
}

// Gives (readable, changeable) for untrusted SIDs. Only allow entries for SIDs that are not
// trusted count: a mask with any bit of kWriteRights makes the object changeable, and any other
// non-zero mask makes it readable. An unparsable entry fails the whole check.
Result<std::pair<bool, bool>> exposure(std::string_view sddl) {
  if (sddl.find("D:") == std::string_view::npos) return Error::New("the object has no access list");
  const ACLText acl = entries(sddl);
  // A null access list grants everything to everyone.
  if (acl.flags.find("NO_ACCESS_CONTROL") != std::string::npos) return std::pair{true, true};
  bool readable = false;
  bool changeable = false;
  for (const std::string& e : acl.entries) {
    auto ace = parseACE(e);
    if (!ace) return ace.error();
    if (ace->type != "A" || trustedEntry(ace->sid)) continue;
    if (ace->mask & kWriteRights) {
      changeable = true;
    } else if (ace->mask != 0) {
      readable = true;
    }
  }
  return std::pair{readable, changeable};
}

// The owner must be one of the two accepted SIDs. The sorted entries must then equal exactly the
// two full-access entries for those SIDs (inherited by children when `container` is set), and the
// flags must contain 'P'. Because entries are sorted first, their order does not matter, but their
// spelling does: the same right written as a SID string would not match.
Error sealed(std::string_view owner, std::string_view sddl, bool container) {
  // The installer service may own agent objects in general, but not sealed ones.
  if (owner != kLocalSystem && owner != kAdministrators) return Errorf("owned by {}", Quote(owner));
  ACLText acl = entries(sddl);
  std::sort(acl.entries.begin(), acl.entries.end());
  const std::vector<std::string> want =
      container ? std::vector<std::string>{"(A;OICI;FA;;;BA)", "(A;OICI;FA;;;SY)"}
                : std::vector<std::string>{"(A;;FA;;;BA)", "(A;;FA;;;SY)"};
  if (acl.flags.find('P') == std::string::npos || acl.entries != want) {
    return Errorf("its access list is {}", Quote(sddl));
  }
  return {};
}

// True when the marker entry kPendingEntry appears among the access list's entries, compared as
// text.
bool pending(std::string_view sddl) {
  const ACLText acl = entries(sddl);
  return std::find(acl.entries.begin(), acl.entries.end(), kPendingEntry) != acl.entries.end();
}

}  // namespace tavo::winfs
