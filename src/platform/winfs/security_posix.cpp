// Linux: SDDL to and from owners, permission bits, POSIX ACLs and marks.
#include "platform/winfs/security_posix.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/winfs/sddl.h"
#include "common/strings.h"

namespace tavo::winfs::posix {

namespace {

// Rights that give the read, write and execute bits. GENERIC_ALL gives all.
constexpr std::uint32_t kReadRights = 0x1 | 0x80000000 | 0x10000000;
// plan tests an entry's mask against each of these three sets separately, so one entry can yield
// any mix of the r, w and x bits.
constexpr std::uint32_t kWriteDataRights = 0x2 | 0x4 | 0x40000000 | 0x10000000;
constexpr std::uint32_t kExecuteRights = 0x20 | 0x20000000 | 0x10000000;

// The first line of stored marks; decodeMarks gives nothing back for any other first line.
constexpr std::string_view kMarksVersion = "tavo-sd 1";

// Turns the three SIDs written most often into their aliases. parseACE resolves the aliases again,
// so plan's read-back compares SID strings either way.
std::string sidText(std::string_view sid) {
  if (sid == kLocalSystem) return "SY";
  if (sid == kAdministrators) return "BA";
  if (sid == kEveryone) return "WD";
  return std::string(sid);
}

// The rights an rwx triple gives, as the agent writes them.
std::string rightsText(unsigned bits) {
  // Execute is lost whenever read or write is present: 7 and 6 give "FA", 5 and 4 give "FR", 3 and
  // 2 give "FW", 1 gives "FX", and 0 gives no entry.
  const bool r = bits & 4, w = bits & 2, x = bits & 1;
  if (w) return r ? "FA" : "FW";
  if (r) return "FR";
  if (x) return "FX";
  return "";
}

void add(std::vector<std::string>& out, std::string_view flags, unsigned bits,
         std::string_view sid) {
  const std::string rights = rightsText(bits & 7);
  // A class with no bits gets no entry at all, rather than an entry with empty rights.
  if (rights.empty()) return;
  out.push_back(fmt::format("(A;{};{};;;{})", flags, rights, sidText(sid)));
}

// With no mask entry the result is 7, so ANDing a permission with it changes nothing.
unsigned maskOf(const std::vector<ACLEntry>& acl) {
  for (const ACLEntry& e : acl) {
    if (e.tag == kMask) return e.perm & 7;
  }
  return 7;
}

std::vector<std::string> bitEntries(const Perms& p) {
  const std::string_view f = p.dir ? "OICI" : "";
  std::vector<std::string> out;
  const unsigned owner = (p.mode >> 6) & 7;
  // A root owner is written as both LocalSystem and Administrators, and ownerUID maps both of them
  // back to uid 0.
  if (p.uid == 0) {
    add(out, f, owner, kLocalSystem);
    add(out, f, owner, kAdministrators);
  } else {
    add(out, f, owner, userSID(p.uid));
  }
  // Without an access ACL, the mode's middle triple belongs to the owning group. With one, POSIX
  // keeps the mask there, so the group-object and named entries come from the ACL instead, each
  // limited by its mask.
  if (p.access.empty()) {
    add(out, f, (p.mode >> 3) & 7, groupSID(p.gid));
  } else {
    const unsigned mask = maskOf(p.access);
    for (const ACLEntry& e : p.access) {
      if (e.tag == kGroupObj) add(out, f, e.perm & mask, groupSID(p.gid));
    }
    for (const ACLEntry& e : p.access) {
      if (e.tag == kUser) add(out, f, e.perm & mask, userSID(e.id));
      if (e.tag == kGroup) add(out, f, e.perm & mask, groupSID(e.id));
    }
  }
  // The other bits always come from the mode, whether or not there is an access ACL.
  add(out, f, p.mode & 7, kEveryone);
  if (p.dir && !p.inheritable.empty()) {
    // What new objects in the folder would grant: inherit-only entries.
    const unsigned mask = maskOf(p.inheritable);
    for (const ACLEntry& e : p.inheritable) {
      if (e.tag == kUser) add(out, "OICIIO", e.perm & mask, userSID(e.id));
      if (e.tag == kGroup) add(out, "OICIIO", e.perm & mask, groupSID(e.id));
      if (e.tag == kGroupObj) add(out, "OICIIO", e.perm & mask, groupSID(p.gid));
      // As in POSIX, the other class is not limited by the mask.
      if (e.tag == kOther) add(out, "OICIIO", e.perm, kEveryone);
    }
  }
  return out;
}

// Inheritance flags in a canonical order, so "CIOI" equals "OICI".
std::string flagSet(std::string_view flags) {
  std::vector<std::string> codes;
  // Reads two letters at a time and drops an odd trailing letter; "IOCIOI" sorts to "CIIOOI".
  for (std::size_t i = 0; i + 1 < flags.size(); i += 2) codes.emplace_back(flags.substr(i, 2));
  std::sort(codes.begin(), codes.end());
  std::string out;
  for (const std::string& c : codes) out += c;
  return out;
}

bool hasFlag(std::string_view flags, std::string_view code) {
  for (std::size_t i = 0; i + 1 < flags.size(); i += 2) {
    if (flags.substr(i, 2) == code) return true;
  }
  return false;
}

// Succeeds only when the whole text is an in-range number: "", "12a" and values too large for
// unsigned all fail.
bool parseUnsigned(std::string_view s, unsigned& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// The Linux xattr layout is a 4-byte little-endian header that must be version 2, then 8-byte
// entries holding a 2-byte tag, a 2-byte perm and a 4-byte id.
Result<std::vector<ACLEntry>> parseACL(std::string_view value) {
  auto le = [&](std::size_t at, int bytes) {
    unsigned v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value[at + i]);
    return v;
  };
  // The size is checked before any byte is read, so le never reads past the end; 28 bytes (4 + 8 ×
  // 3) give three entries.
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || le(0, 4) != 2) {
    return Error::New("a POSIX access list that cannot be read");
  }
  std::vector<ACLEntry> out;
  for (std::size_t at = 4; at < value.size(); at += 8) {
    out.push_back(ACLEntry{le(at, 2), le(at + 2, 2), le(at + 4, 4)});
  }
  return out;
}

std::string userSID(unsigned uid) {
  // uid 0 becomes LocalSystem, matching bitEntries; other uids become "S-1-22-1-<uid>", and groups
  // "S-1-22-2-<gid>".
  if (uid == 0) return std::string(kLocalSystem);
  return fmt::format("S-1-22-1-{}", uid);
}

std::string groupSID(unsigned gid) { return fmt::format("S-1-22-2-{}", gid); }

Result<unsigned> ownerUID(std::string_view sid) {
  // Both trusted owners map to root. "S-1-22-1-1000" gives 1000; the all-ones value and any other
  // SID fail with not_supported.
  if (sid == kLocalSystem || sid == kAdministrators) return 0u;
  unsigned uid = 0;
  // substr(9) skips exactly "S-1-22-1-".
  if (HasPrefix(sid, "S-1-22-1-") && parseUnsigned(sid.substr(9), uid) && uid != 0xFFFFFFFFu) {
    return uid;
  }
  return Error::FromCode(fmt::format("owner {} is no account of this system", Quote(sid)),
                         std::make_error_code(std::errc::not_supported));
}

// For a root-owned file with mode 0600 and marks flags "P", the result is
// "D:P(A;;FA;;;SY)(A;;FA;;;BA)": the flags come first, then the bit entries, then any extra
// entries.
std::string toSDDL(const Perms& p, const std::optional<Marks>& marks) {
  std::string out = "D:";
  if (marks) out += marks->flags;
  for (const std::string& e : bitEntries(p)) out += e;
  if (marks) {
    for (const std::string& e : marks->extra) out += e;
  }
  return out;
}

std::string encodeMarks(const Marks& m, const Perms& applied) {
  std::string extra;
  for (const std::string& e : m.extra) extra += e;
  // The mode is written in octal. uid 1000, gid 100, mode 0640, flags "P" and no extra give
  // "tavo-sd 1\n1000 100 640\nP\n\n", which splits on newlines into five pieces, the last one
  // empty.
  return fmt::format("{}\n{} {} {:o}\n{}\n{}\n", kMarksVersion, applied.uid, applied.gid,
                     applied.mode, m.flags, extra);
}

std::optional<Marks> decodeMarks(std::string_view stored, const Perms& now) {
  // An ACL added or a bit changed since the marks were applied voids them.
  if (!now.access.empty() || !now.inheritable.empty()) return std::nullopt;
  const std::vector<std::string> lines = Split(stored, "\n");
  if (lines.size() != 5 || lines[0] != kMarksVersion || !lines[4].empty()) return std::nullopt;
  const std::vector<std::string> state = Split(lines[1], " ");
  unsigned uid = 0, gid = 0, mode = 0;
  if (state.size() != 3 || !parseUnsigned(state[0], uid) || !parseUnsigned(state[1], gid) ||
      !parseUnsigned(state[2], mode, 8)) {
    return std::nullopt;
  }
  // Any change of owner, group or mode since encodeMarks changes one of the three numbers and
  // voids the marks.
  if (uid != now.uid || gid != now.gid || mode != now.mode) return std::nullopt;
  Marks m;
  m.flags = lines[2];
  if (m.flags.find_first_of("()") != std::string::npos) return std::nullopt;
  if (!lines[3].empty()) {
    // Every stored entry must parse; a single bad entry voids all the marks rather than just
    // itself.
    m.extra = entries("D:" + lines[3]).entries;
    for (const std::string& e : m.extra) {
      if (!parseACE(e)) return std::nullopt;
    }
  }
  return m;
}

// Works in three steps: the owner from "O:", the mode from each allowed entry's class, then marks
// for whatever the new bits would not read back.
Result<Plan> plan(std::string_view sddl, const Perms& now) {
  auto refuse = [&](std::string_view why) {
    return Error::FromCode(
        fmt::format("access list {} has no equivalent in permission bits: {}", Quote(sddl), why),
        std::make_error_code(std::errc::not_supported));
  };
  Plan pl;
  if (auto o = ownerOf(sddl)) {
    auto uid = ownerUID(*o);
    if (!uid) return uid.error();
    pl.uid = *uid;
  }
  // Classes are judged against the new owner when "O:" names one, and against the current owner
  // otherwise.
  const unsigned owner = pl.uid.value_or(now.uid);
  if (sddl.find("D:") == std::string_view::npos) return refuse("it has none");
  const ACLText acl = entries(sddl);
  if (acl.flags.find("NO_ACCESS_CONTROL") != std::string::npos) {
    return refuse("a null list grants everything to everyone");
  }
  // The flags are kept as a mark, which holds flag letters only ("P", "AI").
  if (acl.flags.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) {
    return refuse(fmt::format("its flags {} are not flags", Quote(acl.flags)));
  }

  unsigned bits[3] = {0, 0, 0};  // owner, group, everyone
  std::vector<std::pair<ACE, std::string>> applied;
  for (const std::string& text : acl.entries) {
    auto ace = parseACE(text);
    if (!ace) return ace.error();
    // Only plain allow entries pass; "D" and object types such as "OA" are refused.
    if (ace->type != "A") return refuse(fmt::format("{} does not allow", text));
    if (hasFlag(ace->flags, "IO")) {
      return refuse(fmt::format("{} applies to new objects only", text));
    }
    int cls = -1;
    if (ace->sid == kLocalSystem || ace->sid == kAdministrators) {
      // Root passes every permission check, so for another owner the entry
      // holds without any bit.
      cls = owner == 0 ? 0 : -1;
    } else if (ace->sid == kCreatorOwner || ace->sid == kOwnerRights ||
               ace->sid == userSID(owner)) {
      // CREATOR OWNER and OWNER RIGHTS count as the owner.
      cls = 0;
    } else if (ace->sid == groupSID(now.gid)) {
      // Only the object's current group counts, since plan never changes the group.
      cls = 1;
    } else if (ace->sid == kEveryone) {
      cls = 2;
    } else {
      return refuse(
          fmt::format("{} is for an account other than the owner, the owning group "
                      "and everyone",
                      text));
    }
    // For a non-root owner, LocalSystem and Administrators entries set no bit but are still added
    // to applied. With owner 1000, "(A;;FA;;;SY)" therefore ends up in marks.extra.
    if (cls >= 0) {
      const bool r = ace->mask & kReadRights;
      const bool w = ace->mask & kWriteDataRights;
      const bool x = ace->mask & kExecuteRights;
      unsigned b = 0;
      if (now.dir) {
        // Reading or changing a folder needs passing through it.
        b = (r ? 5 : 0) | (w ? 3 : 0) | (x ? 1 : 0);
      } else {
        // A file's execute bit is kept where it is granted, never added.
        const unsigned had = (now.mode >> (6 - 3 * cls)) & 1;
        // For cls 1 on a file with mode 0754, the shift is 3 and (0754 >> 3) & 1 is 1, so an
        // execute grant keeps the group's x; with mode 0744 the result is 0.
        b = (r ? 4 : 0) | (w ? 2 : 0) | (x ? had : 0);
      }
      // Several entries for one class are ORed together, so a later entry never removes bits.
      bits[cls] |= b;
    }
    applied.emplace_back(std::move(*ace), text);
  }
  // Only the 0777 bits are built here; setuid, setgid and sticky in now.mode are not carried into
  // pl.mode.
  pl.mode = (bits[0] << 6) | (bits[1] << 3) | bits[2];

  // Whatever the bits will not say when read back is kept as a mark.
  Perms next{now.dir, owner, now.gid, pl.mode, {}, {}};
  std::vector<ACE> readback;
  // The read-back uses the new mode with no ACLs, the same state that settled checks later.
  for (const std::string& e : bitEntries(next)) readback.push_back(*parseACE(e));
  for (const auto& [ace, text] : applied) {
    // An entry counts as shown only when its type, SID, mask and sorted flag set all match one
    // read-back entry; the order of flag letters does not matter.
    const bool shown = std::any_of(readback.begin(), readback.end(), [&, &ace = ace](const ACE& b) {
      return b.type == ace.type && b.sid == ace.sid && b.mask == ace.mask &&
             flagSet(b.flags) == flagSet(ace.flags);
    });
    if (!shown) pl.marks.extra.push_back(text);
  }
  // The flags are stored whole, even when they are empty.
  pl.marks.flags = acl.flags;
  return pl;
}

bool settled(const Plan& pl, const Perms& now, const std::optional<std::string>& stored) {
  const unsigned uid = pl.uid.value_or(now.uid);
  // Any ACL on the object means it is not yet in the planned state.
  if (uid != now.uid || pl.mode != now.mode || !now.access.empty() || !now.inheritable.empty()) {
    return false;
  }
  // With nothing to mark, the object is settled only if it has no marks attribute; a leftover
  // attribute makes it unsettled.
  if (pl.marks.flags.empty() && pl.marks.extra.empty()) return !stored;
  const Perms after{now.dir, uid, now.gid, pl.mode, {}, {}};
  // The stored text must equal, byte for byte, the encoding for the planned uid, the current gid
  // and the planned mode.
  return stored && *stored == encodeMarks(pl.marks, after);
}

}  // namespace tavo::winfs::posix
