// Memory: the object layer over a volume held in memory, with the Windows
// rules for sharing, reparse points, names and descriptors; for tests.
#include "platform/winfs/winfs_mem.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "common/strings.h"
#include "common/sync.h"
#include "platform/winfs/platform.h"

namespace tavo::winfs {

// Handles rename and remove the object itself: no place to remember.
struct Handle::Place {};

// The memory form of a descriptor. The owner is set only when the SDDL began with "O:". The access
// list is the text parseSD cut from "D:" on. createDir, createCopy and CreateNew copy both
// straight onto the new node, so an empty dacl becomes the node's access list as it stands.
struct SecurityAttrs::Impl {
  std::optional<std::string> owner;
  std::string dacl;  // from "D:" on; empty for none
};

SecurityAttrs::SecurityAttrs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves and destruction are defaulted here, where Impl is complete, so that the unique_ptr can
// delete it.
SecurityAttrs::SecurityAttrs(SecurityAttrs&&) noexcept = default;
SecurityAttrs& SecurityAttrs::operator=(SecurityAttrs&&) noexcept = default;
SecurityAttrs::~SecurityAttrs() = default;

namespace {

// Access bits that reads, writes and deletes test, and that applySecurity, Owner and DACL check on
// a handle's mask.
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kExecute = 0x20;
constexpr std::uint32_t kAppendData = 0x4;
constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kWriteDAC = 0x40000;
constexpr std::uint32_t kWriteOwner = 0x80000;
constexpr std::uint32_t kSynchronize = 0x100000;
constexpr std::uint32_t kReadAttributes = 0x80;

// What an inspection open by path asks for.
constexpr std::uint32_t kPathAccess = kSynchronize | kReadAttributes;
// A folder made by CreateDir, a copy made by Recreate, a file made by the
// secure file replacement.
constexpr std::uint32_t kNewDirAccess = 0x1E0081;
// createCopy and CreateNew open with share 0. While such a handle is open, every later open that
// asks for data access clashes with it in shareCheck.
constexpr std::uint32_t kCopyAccess = kGenericWrite | kSynchronize | mem::kDeleteAccess;
constexpr std::uint32_t kNewFileAccess = kGenericWrite | mem::kDeleteAccess;

constexpr std::string_view kRootDACL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
constexpr std::string_view kLinkDACL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Any read, execute or generic bit counts as reading. Names and read use this for permission, and
// shareCheck uses it for sharing.
bool reads(std::uint32_t a) {
  return a & (mem::kReadData | kExecute | kGenericRead | kGenericExecute | kGenericAll);
}
bool writes(std::uint32_t a) {
  // Write uses a narrower test of its own to tell appending handles from positioned ones.
  return a & (mem::kWriteData | kAppendData | kGenericWrite | kGenericAll);
}
bool deletes(std::uint32_t a) { return a & (mem::kDeleteAccess | kGenericAll); }
// An open asking only for attributes, control or synchronize bits takes no part in sharing. For
// example, kPathAccess never clashes with anything, because shareCheck returns at once for it and
// skips held handles of that kind.
bool dataAccess(std::uint32_t a) { return reads(a) || writes(a) || deletes(a); }

struct Node;
using NodePtr = std::shared_ptr<Node>;

// One name in a folder. The map key is the folded name, while this keeps the spelling. So "A.txt"
// and "a.TXT" are one entry, and listings show the spelling it was made with.
struct Link {
  std::string name;  // as spelled when it was made
  NodePtr node;
};

// One object on the volume. Several Links may share it as hard links, and links counts them. id
// becomes the inode number in stamps. changed is a tick of vol.clock, not a time.
struct Node {
  std::uint64_t id = 0;
  std::uint32_t attrs = kAttrNormal;
  std::uint32_t tag = 0;
  std::string target;  // where a symbolic link or mount point leads
  std::string owner;
  std::string dacl;
  std::string data;
  std::uint32_t links = 0;
  std::int64_t changed = 0;
  std::map<std::string, Link> children;  // by the name folded to lower case

  bool dir() const { return (attrs & kAttrDirectory) != 0; }
  bool leads() const { return (attrs & kAttrReparsePoint) && (tag & kTagNameSurrogate); }
};

struct Opened {
  NodePtr node;
  // rename and Remove refuse with "Access is denied" once this is null, so a handle whose name was
  // taken away can no longer move or remove its object.
  NodePtr parent;  // the folder of the name it was opened by; null once that name is gone
  std::string name;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
  // Read and write offset of this handle alone; reader gives a new handle starting at 0.
  std::uint64_t pos = 0;
};

// The whole volume. root is made lazily by ready. open maps handle numbers to their state. ids,
// clock and next only grow, and Reset leaves them as they are.
struct Volume {
  NodePtr root;
  std::map<int, Opened> open;
  // Numbers start above zero and are never reused. On Windows, number 0 would become nullptr,
  // which is kNoHandle. A closed number stays unknown to find, so a stale handle gets badHandle.
  int next = 3;
  std::uint64_t ids = 0;
  std::int64_t clock = 0;
  std::vector<std::string> refused;
};

// One mutex guards the whole volume. Each entry point locks it once, and the helpers marked
// TAVO_REQUIRES expect it held.
Mutex mu;
Volume vol TAVO_GUARDED_BY(mu);

// Names compare as NTFS compares them for ASCII letters.
std::string fold(std::string_view name) { return ToLower(name); }

// Errors carry the system's message text and a portable errc, so callers can test either.
Error sysErr(std::string text, std::errc code) {
  return Error::FromCode(std::move(text), std::make_error_code(code));
}
// missing is for an absent last name, pathMissing for an absent or non-folder element on the way.
// Both pass through platform::notFound.
Error missing() {
  return platform::notFound(
      sysErr("The system cannot find the file specified.", std::errc::no_such_file_or_directory));
}
Error pathMissing() {
  return platform::notFound(
      sysErr("The system cannot find the path specified.", std::errc::no_such_file_or_directory));
}
Error denied() { return sysErr("Access is denied.", std::errc::permission_denied); }
Error exists() {
  return sysErr("Cannot create a file when that file already exists.", std::errc::file_exists);
}
Error notEmpty() { return sysErr("The directory is not empty.", std::errc::directory_not_empty); }
Error badName() {
  return sysErr("The filename, directory name, or volume label syntax is incorrect.",
                std::errc::invalid_argument);
}
Error notDir() { return sysErr("The directory name is invalid.", std::errc::not_a_directory); }
Error badHandle() { return sysErr("The handle is invalid.", std::errc::bad_file_descriptor); }

// Rejects empty names, "." and "..", names longer than platform::maxNameBytes, and names holding a
// slash, backslash or NUL. The explicit length 3 keeps the NUL in the set; a plain literal would
// end before it.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= platform::maxNameBytes &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Handle numbers travel inside the NativeHandle: as a pointer value on Windows, as the int itself
// elsewhere.
NativeHandle native(int n) {
#ifdef _WIN32
  return reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(n));
#else
  return n;
#endif
}
int number(NativeHandle h) {
#ifdef _WIN32
  return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
#else
  return h;
#endif
}

// resolve and Reset call this, so the root exists before any walk. It starts with one link even
// though no folder names it.
void ready() TAVO_REQUIRES(mu) {
  if (vol.root) return;
  vol.root = std::make_shared<Node>();
  vol.root->id = ++vol.ids;
  vol.root->attrs = kAttrDirectory;
  vol.root->owner = kLocalSystem;
  vol.root->dacl = kRootDACL;
  vol.root->links = 1;
}

// Each change takes the next tick, so two changes never share a time and a Stamp always differs
// afterwards. For example, two writes in a row give changed 7, then 8.
void touch(const NodePtr& n) TAVO_REQUIRES(mu) { n->changed = ++vol.clock; }

// A new node has no links until link names it, and belongs to kLocalSystem until a caller sets
// another owner.
NodePtr newNode(bool dir) TAVO_REQUIRES(mu) {
  auto n = std::make_shared<Node>();
  n->id = ++vol.ids;
  n->attrs = dir ? kAttrDirectory : kAttrNormal;
  n->owner = kLocalSystem;
  touch(n);
  return n;
}

Opened* find(NativeHandle h) TAVO_REQUIRES(mu) {
  auto it = vol.open.find(number(h));
  return it == vol.open.end() ? nullptr : &it->second;
}

// Looks up by the folded name, so "Foo" finds an entry made as "foo".
Link* child(const NodePtr& dir, std::string_view name) {
  auto it = dir->children.find(fold(name));
  return it == dir->children.end() ? nullptr : &it->second;
}

// Assigns to the folded key. Callers first make sure the name is free (make, createDir, HardLink)
// or unlink what is there (rename).
void link(const NodePtr& dir, std::string_view name, const NodePtr& n) TAVO_REQUIRES(mu) {
  dir->children[fold(name)] = Link{std::string(name), n};
  ++n->links;
  touch(n);
  touch(dir);
}

// Takes the name away; handles opened by it keep the object, not the name.
void unlink(const NodePtr& dir, std::string_view name) TAVO_REQUIRES(mu) {
  auto it = dir->children.find(fold(name));
  if (it == dir->children.end()) return;
  NodePtr n = it->second.node;
  dir->children.erase(it);
  --n->links;
  touch(n);
  touch(dir);
  // Only handles opened through this very name lose their parent. Handles opened through another
  // hard link, or in another folder, keep theirs and can still rename or remove.
  for (auto& [_, o] : vol.open) {
    if (o.node == n && o.parent == dir && fold(o.name) == fold(name)) o.parent = nullptr;
  }
}

// Whether an open with `access` and `share` may join the handles open on
// `n` now: the rule of the system's share-access check.
Error shareCheck(const NodePtr& n, std::uint32_t access, std::uint32_t share) TAVO_REQUIRES(mu) {
  if (!dataAccess(access)) return {};
  for (const auto& [_, o] : vol.open) {
    if (o.node != n || !dataAccess(o.access)) continue;
    // Each side's access must be allowed by the other side's share. For example, a held handle
    // reading with share read only, met by a new open asking to write, gives writes(access) &&
    // !(o.share & kShareWrite), which is a sharing violation.
    const bool clash = (reads(access) && !(o.share & mem::kShareRead)) ||
                       (writes(access) && !(o.share & mem::kShareWrite)) ||
                       (deletes(access) && !(o.share & mem::kShareDelete)) ||
                       (reads(o.access) && !(share & mem::kShareRead)) ||
                       (writes(o.access) && !(share & mem::kShareWrite)) ||
                       (deletes(o.access) && !(share & mem::kShareDelete));
    if (clash) return platform::ErrSharingViolation;
  }
  return {};
}

// Registers the state under the next number and returns a Handle carrying that number.
Handle add(Opened o) TAVO_REQUIRES(mu) {
  const int n = vol.next++;
  vol.open.emplace(n, std::move(o));
  return Handle(native(n));
}

// The folder that holds the last element of an absolute path, that element,
// and what stands there (null when nothing does). `judge` sees every folder
// the path passes through, the root first.
struct Resolved {
  NodePtr parent;
  std::string name;
  NodePtr node;
};
using Judge = std::function<Error(const Node&, const std::string& at)>;

// Walks the path one element at a time from the root. Trailing "" or "." elements make the element
// before them the last one. ".." drops the folder last entered but never the root. A link target
// is spliced in front of what is left.
Result<Resolved> resolve(std::string_view path, bool followLast, const Judge& judge = nullptr)
    TAVO_REQUIRES(mu) {
  ready();
  if (path.empty() || path[0] != '/') return badName();
  std::deque<std::string> todo;
  for (std::string& c : Split(path.substr(1), "/")) todo.push_back(std::move(c));
  std::vector<std::pair<NodePtr, std::string>> dirs{{vol.root, "/"}};
  auto enter = [&](const NodePtr& n, std::string at) -> Error {
    if (judge) {
      if (Error err = judge(*n, at)) return err;
    }
    dirs.emplace_back(n, std::move(at));
    return {};
  };
  if (judge) {
    // The root is judged once here. After a link restarts the walk at the root, only the folders
    // entered after that are judged.
    if (Error err = judge(*vol.root, "/")) return err;
  }
  int hops = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    // For example, in "/a/b/" the element b is last, because only "" follows it.
    const bool last = std::all_of(todo.begin(), todo.end(),
                                  [](const std::string& s) { return s.empty() || s == "."; });
    if (c.empty() || c == ".") {
      // A trailing "." ends the walk at the folder already entered, which the code after the loop
      // returns.
      if (last) break;
      continue;
    }
    if (c == "..") {
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }
    const NodePtr& here = dirs.back().first;
    // The path as walked so far, for judge's messages. After a link it starts again at "/".
    const std::string at = (dirs.size() == 1 ? "/" : dirs.back().second + "/") + c;
    Link* l = child(here, c);
    if (!l) {
      // An absent last name still yields its folder and name with a null node, which make,
      // HardLink and CreateNew create into.
      if (last) return Resolved{here, c, nullptr};
      return pathMissing();
    }
    NodePtr n = l->node;
    // Name surrogates with a target are followed, except as the last element when followLast is
    // false. Other reparse points, and surrogates without a target, are walked as plain entries.
    if (n->leads() && !n->target.empty() && (!last || followLast)) {
      if (++hops > 40) return sysErr("Too many links.", std::errc::too_many_symbolic_link_levels);
      std::vector<std::string> parts = Split(std::string_view(n->target).substr(1), "/");
      todo.insert(todo.begin(), parts.begin(), parts.end());
      // Targets are absolute, so the walk restarts from the root. Forty hops is the most allowed.
      dirs.resize(1);
      continue;
    }
    if (last) return Resolved{here, l->name, n};
    if (!n->dir()) return pathMissing();
    if (Error err = enter(n, at)) return err;
  }
  // The path names a folder itself ("/", "/a/.").
  if (dirs.size() == 1) return Resolved{nullptr, "/", vol.root};
  // Reached when the path ended in "." after a folder. For example, "/a/." yields Resolved{root,
  // "a", a}.
  auto [n, at] = dirs.back();
  dirs.pop_back();
  return Resolved{dirs.back().first, SplitPath(at).second, n};
}

// The owner and the access list an SDDL text gives, each when it has one.
struct Descriptor {
  std::optional<std::string> owner;
  std::optional<std::string> dacl;
};
// Requires an owner given by "O:" to be a SID starting with "S-". Everything from the first "D:"
// to the end becomes the access list. Each entry must parse, except for an empty
// "NO_ACCESS_CONTROL" list, which is accepted as it is.
Result<Descriptor> parseSD(std::string_view sddl) {
  Descriptor d;
  if (HasPrefix(sddl, "O:")) {
    d.owner = ownerOf(sddl);
    if (!d.owner || !HasPrefix(*d.owner, "S-"))
      return Errorf("owner in {} is not valid", Quote(sddl));
  }
  const auto at = sddl.find("D:");
  if (at == std::string_view::npos) return d;
  d.dacl = std::string(sddl.substr(at));
  const ACLText acl = entries(*d.dacl);
  if (acl.flags == "NO_ACCESS_CONTROL" && acl.entries.empty()) return d;
  for (const std::string& e : acl.entries) {
    if (auto ace = parseACE(e); !ace) return ace.error();
  }
  return d;
}

// What a new object in `dir` inherits when it is given no descriptor.
std::string inherited(const Node& dir, bool isDir) {
  // Entries that do not parse are dropped. The result starts with "D:AI" even when nothing is
  // inherited.
  const ACLText acl = entries(dir.dacl);
  std::string out = "D:AI";
  for (const std::string& e : acl.entries) {
    auto ace = parseACE(e);
    if (!ace) continue;
    const bool oi = ace->flags.find("OI") != std::string::npos;
    const bool ci = ace->flags.find("CI") != std::string::npos;
    // For example, parent entry "(A;OICI;FA;;;SY)" gives a folder "(A;OICIID;FA;;;SY)" and a file
    // "(A;ID;FA;;;SY)". An entry with CI only goes to folders, as "CIID".
    if (isDir ? !ci : !oi) continue;
    const std::string flags = isDir ? (oi ? "OICIID" : "CIID") : "ID";
    out += fmt::format("({};{};{};;;{})", ace->type, flags, ace->rights, ace->sid);
  }
  return out;
}

// Depth-first and never through links. rename uses it to refuse moving a folder into itself or
// below it. For example, moving /a into /a/b gives below(b, a), which is true.
bool below(const NodePtr& n, const NodePtr& top) {
  if (n == top) return true;
  for (const auto& [_, l] : top->children) {
    if (l.node->dir() && !l.node->leads() && below(n, l.node)) return true;
  }
  return false;
}

// A folder always reports one link, whatever its count.
Info infoOf(const Node& n) { return Info{n.attrs, n.tag, n.dir() ? 1u : n.links}; }

// One volume, so Dev is always 1. Uid and ChangeNsec stay 0, so a change of owner or access list
// shows only through ChangeSec, which applySecurity advances.
Stamp stampOf(const Node& n) {
  Stamp s;
  s.Dev = 1;
  s.Ino = n.id;
  s.ChangeSec = n.changed;
  s.Mode = n.attrs;
  s.Links = n.links;
  return s;
}

// Shared by MakeDir, MakeFile and MakeReparse. The last element is never followed, so a link there
// counts as an existing name. fill runs before link, so link's touch sets the final change time.
Error make(std::string_view path, const std::function<void(Node&)>& fill, bool dir)
    TAVO_REQUIRES(mu) {
  auto r = resolve(path, false);
  if (!r) return r.error();
  if (r->node) return exists();
  if (!validName(r->name)) return badName();
  NodePtr n = newNode(dir);
  fill(*n);
  link(r->parent, r->name, n);
  return {};
}

}  // namespace

// ---- platform hooks ---------------------------------------------------

Error platform::closeHandle(NativeHandle h) {
  MutexLock l(mu);
  // An unknown number, including one already closed, is reported as badHandle.
  if (vol.open.erase(number(h)) == 0) return badHandle();
  return {};
}

// Takes one name, not a path. The entry is never followed, so a link opens as itself.
Result<Handle> platform::openEntry(const Handle& root, std::string_view name, std::uint32_t access,
                                   bool directory) {
  MutexLock l(mu);
  Opened* r = find(root.Get());
  if (!r) return badHandle();
  if (!r->node->dir()) return notDir();
  if (!validName(name)) return badName();
  Link* c = child(r->node, name);
  if (!c) return missing();
  if (directory && !c->node->dir()) return notDir();
  // The new open shares everything, so only the shares of handles already open can refuse it.
  if (Error err = shareCheck(c->node, access, mem::kShareAll)) return err;
  return add(Opened{c->node, r->node, c->name, access, mem::kShareAll});
}

Result<Handle> platform::createDir(const Handle& root, std::string_view name,
                                   const SecurityAttrs* sa) {
  MutexLock l(mu);
  Opened* r = find(root.Get());
  if (!r) return badHandle();
  if (!r->node->dir()) return notDir();
  if (!validName(name)) return badName();
  if (child(r->node, name)) return exists();
  NodePtr n = newNode(true);
  if (sa && sa->impl().owner) n->owner = *sa->impl().owner;
  // Without sa, the folder inherits from its parent. With sa, its dacl is taken as given, even
  // when empty.
  n->dacl = sa ? sa->impl().dacl : inherited(*r->node, true);
  link(r->node, name, n);
  return add(Opened{n, r->node, std::string(name), kNewDirAccess, mem::kShareAll});
}

Result<Handle> platform::createCopy(const Handle& root, std::string_view name,
                                    const SecurityAttrs& sa, const Handle& /*like*/) {
  MutexLock l(mu);
  Opened* r = find(root.Get());
  if (!r) return badHandle();
  if (!r->node->dir()) return notDir();
  if (!validName(name)) return badName();
  if (child(r->node, name)) return exists();
  NodePtr n = newNode(false);
  if (sa.impl().owner) n->owner = *sa.impl().owner;
  n->dacl = sa.impl().dacl;
  link(r->node, name, n);
  // Share 0 keeps every other data-access open off the copy while this handle lives.
  return add(Opened{n, r->node, std::string(name), kCopyAccess, 0});
}

// A second handle on the same node, reading from offset 0. It is refused for folders, and refused
// while a handle that does not share reading is open.
Result<Handle> platform::reader(const Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  if (o->node->dir()) return sysErr("Incorrect function.", std::errc::is_a_directory);
  constexpr std::uint32_t access = mem::kReadData | kSynchronize;
  if (Error err = shareCheck(o->node, access, mem::kShareAll)) return err;
  return add(Opened{o->node, o->parent, o->name, access, mem::kShareAll});
}

// Returns 0 at the end. For example, 10 bytes read through a 4-byte buffer give 4, 4, 2, then 0.
Result<std::size_t> platform::read(const Handle& r, std::span<char> buf) {
  MutexLock l(mu);
  Opened* o = find(r.Get());
  if (!o) return badHandle();
  if (!reads(o->access)) return denied();
  const std::string& data = o->node->data;
  if (o->pos >= data.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(buf.size(), data.size() - o->pos);
  std::copy_n(data.data() + o->pos, n, buf.data());
  o->pos += n;
  return n;
}

Result<std::uint64_t> platform::fileSize(const Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  return static_cast<std::uint64_t>(o->node->data.size());
}

// Needs delete access and a name that still holds the object. A folder cannot go into itself. A
// folder in the way is never replaced, and a file in the way must be shared for delete by whoever
// holds it.
Error platform::rename(Handle& h, const Handle& root, std::string_view name, bool replace) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  Opened* r = find(root.Get());
  if (!o || !r) return badHandle();
  if (!deletes(o->access) || !o->parent) return denied();
  if (!r->node->dir()) return notDir();
  if (!validName(name)) return badName();
  if (o->node->dir() && below(r->node, o->node)) {
    return sysErr("The parameter is incorrect.", std::errc::invalid_argument);
  }
  const NodePtr node = o->node;
  const NodePtr from = o->parent;
  const std::string old = o->name;
  if (Link* t = child(r->node, name)) {
    // Same object at the same folder: only the spelling changes, and no link counts move.
    if (t->node == node && r->node == from) {
      // Only the spelling changes.
      t->name = std::string(name);
      for (auto& [_, x] : vol.open) {
        if (x.node == node && x.parent == from) x.name = std::string(name);
      }
      touch(node);
      return {};
    }
    if (!replace) return exists();
    if (t->node->dir()) return denied();
    // The object there goes away under the rename: whoever holds it open
    // must have allowed that.
    if (Error err = shareCheck(t->node, mem::kDeleteAccess, mem::kShareAll)) return err;
    unlink(r->node, name);
  }
  // Every handle opened by the old name follows the object to the new one.
  std::vector<int> by;
  // Collected before unlink, which would clear their parent, and then pointed at the new folder
  // and name.
  for (const auto& [n, x] : vol.open) {
    if (x.node == node && x.parent == from && fold(x.name) == fold(old)) by.push_back(n);
  }
  unlink(from, old);
  link(r->node, name, node);
  for (int n : by) {
    vol.open[n].parent = r->node;
    vol.open[n].name = std::string(name);
  }
  return {};
}

// Parsing happens before locking. Setting an owner needs WRITE_OWNER or GENERIC_ALL, and setting
// the list needs WRITE_DAC or GENERIC_ALL. Values equal to the present ones leave the change time
// alone.
Error platform::applySecurity(const Handle& h, std::string_view sddl) {
  auto sd = parseSD(sddl);
  if (!sd) return sd.error();
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  if ((sd->owner && !(o->access & (kWriteOwner | kGenericAll))) ||
      (sd->dacl && !(o->access & (kWriteDAC | kGenericAll)))) {
    return denied();
  }
  bool changed = false;
  if (sd->owner && *sd->owner != o->node->owner) {
    o->node->owner = *sd->owner;
    changed = true;
  }
  if (sd->dacl && *sd->dacl != o->node->dacl) {
    o->node->dacl = *sd->dacl;
    changed = true;
  }
  if (changed) touch(o->node);
  return {};
}

void platform::randomBytes(std::span<unsigned char> out) {
  static thread_local std::random_device rd;
  // Keeps the low byte of each draw.
  for (unsigned char& b : out) b = static_cast<unsigned char>(rd());
}

const std::size_t platform::maxNameBytes = 255;

// Privileged runs need no setup here. Only enablePrivilege can fail, for names that Refuse listed.
Error platform::beginPrivileged() { return {}; }

Error platform::lookupPrivilege(std::string_view name) {
  if (name == "SeBackupPrivilege" || name == "SeRestorePrivilege" ||
      name == "SeTakeOwnershipPrivilege") {
    return {};
  }
  return Error::New("A specified privilege does not exist.");
}

Error platform::enablePrivilege(std::string_view name) {
  MutexLock l(mu);
  if (std::find(vol.refused.begin(), vol.refused.end(), name) != vol.refused.end()) {
    return Error::New("Not all privileges or groups referenced are assigned to the caller.");
  }
  return {};
}

Error platform::endPrivileged() { return {}; }

// ---- the interface ----------------------------------------------------

Result<Handle> OpenPath(const std::string& path) {
  MutexLock l(mu);
  auto r = resolve(path, true);
  if (!r) return r.error();
  if (!r->node) return missing();
  // The handle only inspects. It never clashes, cannot list, and cannot be renamed or removed
  // because it lacks delete access.
  return add(Opened{r->node, r->parent, r->name, kPathAccess, mem::kShareAll});
}

Error SafePath(const std::string& path) {
  MutexLock l(mu);
  // Every folder passed must have a trusted owner and must not be changeable by other accounts.
  // Being readable by others is allowed.
  auto judge = [](const Node& n, const std::string& at) -> Error {
    if (!Trusted(n.owner)) return Errorf("{} belongs to {}", Quote(at), Quote(n.owner));
    auto e = exposure(n.dacl);
    if (!e) return Errorf("access list of {}: {}", Quote(at), e.error());
    if (e->second) return Errorf("{} can be changed by other accounts", Quote(at));
    return {};
  };
  auto r = resolve(path, true, judge);
  if (!r) return Errorf("{}: {}", Quote(path), r.error());
  if (!r->node) return Errorf("{}: {}", Quote(path), missing());
  if (!r->node->dir()) return Errorf("{}: {}", Quote(path), notDir());
  // The last folder itself, when the path did not pass through it.
  if (r->parent) return judge(*r->node, path);
  return {};
}

Result<Info> Inspect(const Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  return infoOf(*o->node);
}

Result<std::vector<std::string>> Names(const Handle& folder) {
  MutexLock l(mu);
  Opened* o = find(folder.Get());
  if (!o) return badHandle();
  if (!o->node->dir()) return notDir();
  // Needs read access, so handles from OpenPath are refused. Names come in folded-name order.
  if (!reads(o->access)) return denied();
  std::vector<std::string> names;
  for (const auto& [_, c] : o->node->children) names.push_back(c.name);
  return names;
}

Result<bool> sameObject(const Handle& a, const Handle& b) {
  MutexLock l(mu);
  Opened* x = find(a.Get());
  Opened* y = find(b.Get());
  if (!x || !y) return badHandle();
  return x->node == y->node;
}

// The SDDL is parsed first, so a bad one fails even for an absent name. Links come back without
// Owner, DACL or Settled.
Result<Look> Peek(const Handle& folder, std::string_view name, std::string_view sddl) {
  auto want = parseSD(sddl);
  if (!want) return want.error();
  MutexLock l(mu);
  Opened* o = find(folder.Get());
  if (!o) return badHandle();
  if (!validName(name)) return badName();
  Link* c = child(o->node, name);
  if (!c) return missing();
  const Node& n = *c->node;
  Look look;
  look.info = infoOf(n);
  look.stamp = stampOf(n);
  if (n.leads()) return look;
  look.Owner = n.owner;
  look.DACL = n.dacl;
  // Settled compares text exactly and needs an access list in sddl. The owner is compared only
  // when sddl names one. For example, an sddl without "D:" never settles.
  look.Settled = want->dacl && *want->dacl == n.dacl && (!want->owner || *want->owner == n.owner);
  return look;
}

Result<Stamp> StampOf(const Handle& folder, std::string_view name) {
  MutexLock l(mu);
  Opened* o = find(folder.Get());
  if (!o) return badHandle();
  if (!validName(name)) return badName();
  Link* c = child(o->node, name);
  if (!c) return missing();
  return stampOf(*c->node);
}

Error Remove(Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  // Unlike RemovePath, no share check is made. Handles held by others stay valid on the unnamed
  // object.
  if (!deletes(o->access) || !o->parent) return denied();
  if (o->node->dir() && !o->node->children.empty()) return notEmpty();
  // The name goes at once; handles others hold keep the object.
  unlink(o->parent, o->name);
  return {};
}

Error Write(const Handle& h, std::string_view data) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  if (!writes(o->access)) return denied();
  std::string& d = o->node->data;
  // A handle that may only append moves to the end before each write.
  if (!(o->access & (mem::kWriteData | kGenericWrite | kGenericAll))) o->pos = d.size();
  // Writing past the end fills the gap with NUL bytes. For example, pos 5 on 3 bytes with "ab"
  // gives 7 bytes, with bytes 3 and 4 set to NUL.
  if (d.size() < o->pos + data.size()) d.resize(o->pos + data.size());
  std::copy(data.begin(), data.end(), d.begin() + static_cast<std::ptrdiff_t>(o->pos));
  o->pos += data.size();
  touch(o->node);
  return {};
}

Error Flush(const Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  // Nothing is buffered. Only the access check remains, so a flush through a reading handle fails.
  if (!writes(o->access)) return denied();
  return {};
}

Result<std::string> Owner(const Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  // Needs READ_CONTROL or GENERIC_ALL. A node made with an empty owner reports "no owner".
  if (!(o->access & (kReadControl | kGenericAll))) return denied();
  if (o->node->owner.empty()) return Error::New("no owner");
  return o->node->owner;
}

Result<std::string> DACL(const Handle& h) {
  MutexLock l(mu);
  Opened* o = find(h.Get());
  if (!o) return badHandle();
  if (!(o->access & (kReadControl | kGenericAll))) return denied();
  return o->node->dacl;
}

Result<SecurityAttrs> SecurityAttributes(std::string_view sddl) {
  auto sd = parseSD(sddl);
  if (!sd) return sd.error();
  // A missing access list is stored as "", which createCopy and CreateNew then give the new file.
  return SecurityAttrs(
      std::make_unique<SecurityAttrs::Impl>(SecurityAttrs::Impl{sd->owner, sd->dacl.value_or("")}));
}

// ---- what tests set up and look at --------------------------------------

void mem::Reset() {
  // ids, clock and next keep counting, so numbers and stamps from before the reset never return.
  MutexLock l(mu);
  vol.open.clear();
  vol.root.reset();
  vol.refused.clear();
  ready();
}

// Owner and access list are stored as given, without parsing.
Error mem::MakeDir(std::string_view path, std::string_view owner, std::string_view dacl) {
  MutexLock l(mu);
  return make(
      path,
      [&](Node& n) {
        n.owner = owner;
        n.dacl = dacl;
      },
      true);
}

Error mem::MakeFile(std::string_view path, std::string_view owner, std::string_view dacl,
                    std::string_view content) {
  MutexLock l(mu);
  return make(
      path,
      [&](Node& n) {
        n.owner = owner;
        n.dacl = dacl;
        n.data = content;
      },
      false);
}

Error mem::MakeReparse(std::string_view path, std::uint32_t tag, std::string_view target, bool dir,
                       std::string_view owner) {
  // A name surrogate needs an absolute target, checked before locking. Every reparse node gets
  // kLinkDACL.
  if ((tag & kTagNameSurrogate) && (target.empty() || target[0] != '/')) return badName();
  MutexLock l(mu);
  return make(
      path,
      [&](Node& n) {
        n.attrs |= kAttrReparsePoint;
        n.tag = tag;
        if (tag & kTagNameSurrogate) n.target = target;
        n.owner = owner;
        n.dacl = kLinkDACL;
      },
      dir);
}

// Folders are refused. Neither path follows a link at its last element.
Error mem::HardLink(std::string_view existing, std::string_view path) {
  MutexLock l(mu);
  auto from = resolve(existing, false);
  if (!from) return from.error();
  if (!from->node) return missing();
  if (from->node->dir()) return denied();
  auto to = resolve(path, false);
  if (!to) return to.error();
  if (to->node) return exists();
  if (!validName(to->name)) return badName();
  link(to->parent, to->name, from->node);
  return {};
}

// Holds a handle by raw number, outside Handle, so the test chooses its access, its share and when
// it goes. asLink false follows a link at the end.
Result<int> mem::Hold(std::string_view path, std::uint32_t access, std::uint32_t share,
                      bool asLink) {
  MutexLock l(mu);
  auto r = resolve(path, !asLink);
  if (!r) return r.error();
  if (!r->node) return missing();
  if (Error err = shareCheck(r->node, access, share)) return err;
  const int n = vol.next++;
  vol.open.emplace(n, Opened{r->node, r->parent, r->name, access, share});
  return n;
}

void mem::Release(int held) {
  MutexLock l(mu);
  // An unknown number is ignored.
  vol.open.erase(held);
}

void mem::Refuse(std::vector<std::string> privileges) {
  MutexLock l(mu);
  vol.refused = std::move(privileges);
}

Result<mem::Entry> mem::Stat(std::string_view path) {
  MutexLock l(mu);
  auto r = resolve(path, false);
  if (!r) return r.error();
  if (!r->node) return missing();
  const Node& n = *r->node;
  // Links comes through infoOf, so folders report 1.
  return Entry{r->name, n.dir(), n.attrs, n.tag, infoOf(n).Links, n.owner, n.dacl, n.data, n.id};
}

Result<std::vector<std::string>> mem::List(std::string_view path) {
  MutexLock l(mu);
  auto r = resolve(path, true);
  if (!r) return r.error();
  if (!r->node) return missing();
  if (!r->node->dir()) return notDir();
  std::vector<std::string> names;
  for (const auto& [_, c] : r->node->children) names.push_back(c.name);
  return names;
}

std::size_t mem::OpenHandles() {
  MutexLock l(mu);
  return vol.open.size();
}

Error mem::RemovePath(std::string_view path) {
  MutexLock l(mu);
  auto r = resolve(path, false);
  if (!r) return r.error();
  if (!r->node) return missing();
  if (!r->parent) return denied();
  if (r->node->dir() && !r->node->children.empty()) return notEmpty();
  // Unlike Remove, a holder that does not share delete blocks this. The root has no parent and is
  // denied above.
  if (Error err = shareCheck(r->node, kDeleteAccess, kShareAll)) return err;
  unlink(r->parent, r->name);
  return {};
}

Result<Handle> mem::CreateNew(std::string_view path, const SecurityAttrs& sa) {
  MutexLock l(mu);
  auto r = resolve(path, false);
  if (!r) return r.error();
  if (r->node) return exists();
  if (!validName(r->name)) return badName();
  NodePtr n = newNode(false);
  if (sa.impl().owner) n->owner = *sa.impl().owner;
  n->dacl = sa.impl().dacl;
  link(r->parent, r->name, n);
  // Share 0, like createCopy, keeps other data-access opens off the new file while this handle
  // lives.
  return add(Opened{n, r->parent, r->name, kNewFileAccess, 0});
}

}  // namespace tavo::winfs
