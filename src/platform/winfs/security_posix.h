// Translation between SDDL and what Linux keeps: owner and group ids,
// permission bits, POSIX ACL entries, and the marks that have no equivalent
// in bits (the protected flag, extra entries), kept in a root-only extended
// attribute. Pure functions, so the rules can be tested without files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::winfs::posix {

// One POSIX ACL entry as the kernel stores it.
struct ACLEntry {
  unsigned tag = 0;  // kUserObj, kUser, ...
  unsigned perm = 0;
  unsigned id = 0;
};
inline constexpr unsigned kUserObj = 0x01;
inline constexpr unsigned kUser = 0x02;
inline constexpr unsigned kGroupObj = 0x04;
inline constexpr unsigned kGroup = 0x08;
inline constexpr unsigned kMask = 0x10;
inline constexpr unsigned kOther = 0x20;

// The value of system.posix_acl_access / system.posix_acl_default.
Result<std::vector<ACLEntry>> parseACL(std::string_view value);

// What decides who may use one object.
struct Perms {
  bool dir = false;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;                  // the permission bits, 07777
  std::vector<ACLEntry> access;       // empty without an access ACL
  std::vector<ACLEntry> inheritable;  // a folder's default ACL
};

// Marks applied with an access list that bits cannot hold.
struct Marks {
  std::string flags;               // "P", ...
  std::vector<std::string> extra;  // entries beyond what the bits say
};

std::string userSID(unsigned uid);
std::string groupSID(unsigned gid);
// The account that a SID given as an owner stands for.
Result<unsigned> ownerUID(std::string_view sid);

// The access list of an object as SDDL ("D:" flags entries).
std::string toSDDL(const Perms& p, const std::optional<Marks>& marks);

// The stored form of marks, bound to the object's state once they are
// applied; decodeMarks gives them back only while that state holds.
std::string encodeMarks(const Marks& m, const Perms& applied);
std::optional<Marks> decodeMarks(std::string_view stored, const Perms& now);

// What applying an SDDL text (with or without an "O:" owner) to an object in
// the state `now` changes. Access lists that permission bits cannot express
// (deny entries, other accounts than the owner, the owning group and
// everyone, inherit-only entries, a null list) are refused.
struct Plan {
  std::optional<unsigned> uid;
  unsigned mode = 0;
  Marks marks;
};
Result<Plan> plan(std::string_view sddl, const Perms& now);
// Whether carrying out `pl` on an object in the state `now`, whose marks
// attribute holds `stored` (nothing when it has none), would change nothing.
bool settled(const Plan& pl, const Perms& now, const std::optional<std::string>& stored);

inline constexpr std::string_view kMarksAttr = "trusted.tavo.sd";

}  // namespace tavo::winfs::posix
