#include "backup/config/seal.h"
#include "backup/config/config_internal.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "platform/secfile/secfile.h"
#include "common/crashpoint.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::config {

using namespace internal;

using winfs::Handle;
using winfs::Object;

namespace {

constexpr std::string_view kQuarantine = "quarantine";
constexpr std::string_view kStillToBeMade = "is still to be made anew";

Error heldOpen() { return Error::New("it is held open by another process"); }

std::string folderOf(const std::string& path) { return winfs::SplitPath(path).first; }
std::string lastOf(const std::string& path) { return winfs::SplitPath(path).second; }

constexpr std::string_view kNew = ".new";

// Only the agent makes a sealed folder: another account could not have
// left one, so its content is the agent's to put back.
bool ownLeftover(const Object& o) { return !o.IsLink() && o.IsDir() && !winfs::Sealed(o.H, true); }

// The folder `path`, which `h` inspects, opened again so that it can be
// listed: where the system checks a handle's access, an inspection handle
// lists nothing. Nothing (and `h` is used as it is) when that name is not
// the folder `h` holds, or when it cannot be listed.
Handle listable(const std::string& path, const Handle& h) {
  const auto [above, name] = winfs::SplitPath(path);
  auto dir = winfs::OpenPath(above);
  if (!dir) return {};
  auto o = winfs::Open(*dir, name);
  if (!o || o->IsLink() || !o->IsDir() || !o->Listable) return {};
  // No right to rename or remove it is kept.
  if (winfs::AsContainer(*dir, name, *o)) return {};
  auto same = winfs::sameObject(o->H, h);
  if (!same || !*same) return {};
  return std::move(o->H);
}

}  // namespace

Use internal::useOf(std::string_view name) { return knownEntries(name).value_or(0); }

// Only asked about objects that others can read or change, so a trusted
// owner's object that they cannot change is one they can read.
std::string internal::reason(std::string_view owner, bool /*readable*/, bool changeable) {
  if (!winfs::Trusted(owner)) return fmt::format("belonged to {}", Quote(owner));
  return changeable ? "let other accounts change it" : "let other accounts read it";
}

void Folder::holdUp(Use use, std::string sentence) {
  if (use == 0) {
    problem(Error::New(std::move(sentence)));
    return;
  }
  blocked |= use;
  why.push_back(std::move(sentence));
}

Seal Folder::result(Error err) const {
  Seal s;
  s.Sealed = !err;
  s.Why = why;
  std::sort(s.Why.begin(), s.Why.end());
  s.Blocked = blocked;
  s.Notes = notes;
  s.Exposed = exposed;
  s.Warnings = warnings;
  // One problem goes on as it is, so a joined one is not joined again.
  s.Err = problems.size() == 1 ? problems.front() : Join(problems);
  return s;
}

// ---- The pass ---------------------------------------------------------------

Seal SealBaseDir(const std::vector<std::string>& names) { return SealBaseDir(names, BaseDir()); }

Seal SealBaseDir(const std::vector<std::string>& names, const std::string& base) {
  Folder f;
  f.base = base;
  const Error err = winfs::WithPrivileges(
      [&](std::string_view line) { f.problem(Error::New(std::string(line))); },
      [&] {
        Error e = f.run(names);
        f.q.Close();
        return e;
      });
  if (err) f.problem(err);
  return f.result(err);
}

Error Folder::run(const std::vector<std::string>& names) {
  admins = std::string(winfs::kAdministrators);

  const std::string parentPath = folderOf(base);
  const std::string top = folderOf(parentPath);
  // Every later open by path passes through the folders above: anyone who
  // may change one of them could swap in a link to a place of their own.
  if (Error err = winfs::SafePath(top)) {
    return Errorf(
        "{} cannot be the agent's folder: {} (only the system and the administrators may change "
        "the folders above it)",
        Quote(base), err);
  }
  auto programData = winfs::OpenPath(top);
  if (!programData) return Errorf("opening {}: {}", Quote(top), programData.error());

  // What a rebuild of the parent that did not finish left is found by a
  // listing of the folder above it.
  const Handle listed = listable(top, *programData);
  auto parent = container(listed.Valid() ? listed : *programData, parentPath, false);
  if (!parent) return parent.error();
  auto dir = container(*parent, base, true);
  if (!dir) return dir.error();

  if (Error err = winfs::SetSecurity(*dir, admins, kFolderSDDL)) {
    return Errorf("sealing {}: {}", Quote(base), err);
  }
  if (Error err = quarantineIn(*dir)) return err;
  if (Error err = walk(*dir, base, 0, 0)) return err;
  for (const std::string& name : names) ensure(*dir, name);
  verify(*dir);
  if (!enrolmentStranded) enrolmentAside(*parent, *dir);
  if (Error err = winfs::Sealed(*dir, true))
    return Errorf("{} is not sealed: {}", Quote(base), err);
  return {};
}

Result<Handle> Folder::container(const Handle& parent, const std::string& path, bool isBase) {
  const std::string name = lastOf(path);
  std::vector<std::string> leftovers;
  if (auto all = winfs::Names(parent)) leftovers = unfinished(parent, *all, name);
  for (int removed = 0;;) {
    auto opened = winfs::Open(parent, name);
    if (!opened && Is(opened.error(), winfs::ErrNotFound) && !takeBack(parent, path, leftovers)) {
      auto made = winfs::CreateDir(parent, name, kFolderSDDL);
      if (!made) return Errorf("creating {}: {}", Quote(path), made.error());
      made->Close();
      // Whatever stands at the name now is judged like a folder found there.
      opened = winfs::Open(parent, name);
    } else if (!opened && Is(opened.error(), winfs::ErrNotFound)) {
      opened = winfs::Open(parent, name);
    }
    if (!opened) return Errorf("opening {}: {}", Quote(path), opened.error());
    Object obj = std::move(*opened);

    if (obj.IsLink() || !obj.IsDir()) {
      note("{} was a link or a file where a folder belongs: removed", Quote(path));
      Error err = obj.Deletable ? winfs::Remove(obj.H) : heldOpen();
      obj.Close();
      if (err) return Errorf("removing {}: {}", Quote(path), err);
      if (++removed == 3) {
        return Errorf("{} was replaced again while it was being made the agent's", Quote(path));
      }
      continue;
    }

    auto owner = winfs::Owner(obj.H);
    if (!owner) return Errorf("owner of {}: {}", Quote(path), owner.error());
    auto exposure = winfs::Exposure(obj.H);
    if (!exposure) return Errorf("access list of {}: {}", Quote(path), exposure.error());
    auto pending = winfs::Pending(obj.H);
    if (!pending) return Errorf("access list of {}: {}", Quote(path), pending.error());
    const auto [readable, changeable] = *exposure;

    if (!winfs::Trusted(*owner) || readable || changeable || *pending) {
      const std::string why =
          *pending ? std::string(kStillToBeMade) : reason(*owner, readable, changeable);
      auto made = rebuild(parent, parent, obj, path, why, winfs::Unique(name + ".foreign"));
      if (made) {
        putBack(parent, path, *made, leftovers);
        return std::move(*made);
      }
      Error err = made.error();
      if (Is(err, ErrNotSetAside) && winfs::Trusted(*owner)) {
        if (Error c = winfs::SetSecurity(obj.H, admins, kClosedSDDL)) {
          err = Errorf("{}; closing it where it is: {}", err, c.Text());
        }
        return Errorf(
            "{} {} and cannot be made anew yet — closed where it is, tried again at every "
            "pass: {}",
            Quote(path), why, err);
      }
      return err;
    }

    if (isBase && !(obj.Deletable && obj.Listable)) {
      return Errorf("{} is held open by another process: it cannot be walked", Quote(path));
    }
    if (Error err = winfs::AsContainer(parent, name, obj)) {
      return Errorf("opening {}: {}", Quote(path), err);
    }
    putBack(parent, path, obj.H, leftovers);
    return std::move(obj.H);
  }
}

Result<Handle> Folder::rebuild(const Handle& newParent, const Handle& asideParent, Object& obj,
                               const std::string& path, std::string_view why,
                               const std::string& asideName) {
  if (!obj.Deletable || !obj.Listable) {
    return Errorf("{} {} and is held open by another process: it cannot be made anew: {}",
                  Quote(path), why, ErrNotSetAside);
  }
  const std::string name = lastOf(path);
  // The new folder first, under a name of its own: when it cannot be made
  // (no room, no inodes) the old one stays where it is, with its content.
  const std::string fresh = winfs::Unique(name + ".new");
  auto made = winfs::CreateDir(newParent, fresh, kFolderSDDL);
  if (!made) {
    return Errorf("making {} anew: {}: {}", Quote(path), made.error().Text(), ErrNotSetAside);
  }
  auto opened = winfs::Open(newParent, fresh);
  if (opened) {
    auto same = winfs::sameObject(*made, opened->H);
    if (!same || !*same || opened->IsLink()) {
      opened = Result<Object>(Error::New("it was replaced while it was being made"));
    }
  }
  made->Close();
  if (!opened) {
    return Errorf("making {} anew: {}: {}", Quote(path), opened.error().Text(), ErrNotSetAside);
  }
  Object next = std::move(*opened);

  // The content across, while the old folder still stands at its name.
  bool all = true;
  std::vector<std::string> moved, left;
  auto names = winfs::Names(obj.H);
  if (!names) {
    problem(Errorf("listing {}: {}", Quote(path), names.error()));
    all = false;
  } else {
    for (const std::string& entryName : *names) {
      const std::string p = os::JoinPath(path, entryName);
      auto e = winfs::Open(obj.H, entryName);
      if (!e) {
        // Gone meanwhile: nothing of it stays behind.
        if (Is(e.error(), winfs::ErrNotFound)) continue;
        problem(Errorf("opening {}: {}", Quote(p), e.error()));
        all = false;
        continue;
      }
      // A link is never carried into the agent's folder.
      if (e->IsLink()) {
        all = false;
        continue;
      }
      if (!e->Deletable) {
        problem(Errorf("{} is held open and stays with the folder set aside", Quote(p)));
        left.push_back(entryName);
        all = false;
        continue;
      }
      if (Error err = winfs::Move(e->H, next.H, entryName)) {
        problem(Errorf("moving {} across: {}", Quote(p), err));
        left.push_back(entryName);
        all = false;
        continue;
      }
      moved.push_back(entryName);
      crashpoint::Reach("seal.moved-across", entryName);
    }
  }

  // Then the old folder aside, and the new one onto its name.
  Error failed;
  const Error aside = winfs::Move(obj.H, asideParent, asideName);
  if (!aside) crashpoint::Reach("seal.set-aside", name);
  if (aside) {
    failed = Errorf("setting {} aside: {}: {}", Quote(path), aside.Text(), ErrNotSetAside);
  } else if (Error placed = winfs::Move(next.H, newParent, name)) {
    failed = Errorf("making {} anew: {}: {}", Quote(path), placed.Text(), ErrNotSetAside);
    if (Error back = winfs::Move(obj.H, newParent, name)) {
      // Neither stands at the name now; the content stays in the new folder.
      problem(Errorf("putting {} back: {}", Quote(path), back));
      for (const std::string& n : moved) stranded(n, path, fresh);
      for (const std::string& n : left) stranded(n, path, asideName);
      return Errorf("making {} anew: {}", Quote(path), placed);
    }
  }
  if (failed) {
    // The old folder stays where it is and takes its content back.
    for (const std::string& n : moved) {
      auto e = winfs::Open(next.H, n);
      Error err = e ? winfs::Move(e->H, obj.H, n) : e.error();
      if (err) {
        problem(Errorf("moving {} back: {}", Quote(os::JoinPath(path, n)), err));
        stranded(n, path, fresh);
      }
    }
    (void)winfs::Remove(next.H);
    return failed;
  }

  for (const std::string& n : left) stranded(n, path, asideName);
  if (all && !winfs::Remove(obj.H)) {
    note("{} {}: made anew and its content moved across; the old folder is removed", Quote(path),
         why);
  } else {
    note(
        "{} {}: made anew and its content moved across; the old folder is kept as {} with what "
        "could not be moved",
        Quote(path), why, Quote(asideName));
  }
  if (Error err = winfs::AsContainer(newParent, name, next)) {
    return Errorf("opening {}: {}", Quote(path), err);
  }
  return std::move(next.H);
}

void Folder::stranded(std::string_view name, const std::string& path,
                      const std::string& asideName) {
  if (!EqualFold(name, "agent.json") && !EqualFold(name, "devices.json")) return;
  if (EqualFold(name, "agent.json")) enrolmentStranded = true;
  std::string sentence = fmt::format(
      "{} could not be moved out of {}, which was set aside as {}: until it is put back by an "
      "administrator this machine looks unenrolled, or without remote assistance",
      Quote(name), Quote(path), Quote(asideName));
  notes.push_back(sentence);
  warnings.push_back(std::move(sentence));
}

// A rebuild makes its new folder beside the old one under the unique name of
// the old one's name followed by ".new", and moves it onto the name last: a
// pass killed on the way leaves the content, or part of it, there.
std::vector<std::string> Folder::unfinished(const Handle& parent,
                                            const std::vector<std::string>& names,
                                            std::string_view name) {
  std::vector<std::string> out;
  const std::string made = std::string(name) + std::string(kNew);
  for (const std::string& n : names) {
    if (!winfs::IsUniqueOf(n, made)) continue;
    auto o = winfs::Open(parent, n);
    if (o && ownLeftover(*o)) out.push_back(n);
  }
  // The unique names start with the time they were made.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::map<std::string, std::vector<std::string>> Folder::unfinishedIn(
    const Handle& parent, const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> out;
  const std::size_t prefix = winfs::Unique("").size();
  // For names cut short: the folder's names by what a unique name of
  // "<name>.new" keeps, made once at the first need. A look through every
  // name for each of them would make a folder filled with such names cost
  // its size squared at every pass.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byTail;
  std::vector<std::string> made;
  for (const std::string& n : names) {
    // Most names are not of that form, which a look at their start shows.
    if (n.size() <= prefix || !winfs::IsUniqueOf(std::string_view(n).substr(0, prefix), "")) {
      continue;
    }
    // The name it was made for, unless that was too long to keep whole.
    std::string target;
    const std::string kept = n.substr(prefix);
    if (HasSuffix(kept, kNew) && kept.size() > kNew.size() && winfs::IsUniqueOf(n, kept)) {
      target = kept.substr(0, kept.size() - kNew.size());
    } else {
      if (made.empty() && !names.empty()) {
        made.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
          made.push_back(names[i] + std::string(kNew));
          byTail[winfs::UniqueTail(made.back())].push_back(i);
        }
      }
      // The last such name in the folder's order, as a look through all
      // would find.
      if (auto it = byTail.find(kept); it != byTail.end()) {
        for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) {
          if (names[*i] != n) {
            target = names[*i];
            break;
          }
        }
      }
    }
    if (target.empty()) continue;
    auto o = winfs::Open(parent, n);
    if (o && ownLeftover(*o)) out[target].push_back(n);
  }
  for (auto& [target, leftovers] : out) {
    std::sort(leftovers.begin(), leftovers.end(), std::greater<>());
  }
  return out;
}

bool Folder::takeBack(const Handle& parent, const std::string& path,
                      const std::vector<std::string>& leftovers) {
  const std::string name = lastOf(path);
  auto there = winfs::Open(parent, name);
  if (there || !Is(there.error(), winfs::ErrNotFound)) return false;
  for (const std::string& l : leftovers) {
    auto o = winfs::Open(parent, l);
    if (!o || !ownLeftover(*o) || !o->Deletable) continue;
    if (winfs::Move(o->H, parent, name)) continue;
    note("{} was left by a rebuild that did not finish: put back as {}",
         Quote(os::JoinPath(folderOf(path), l)), Quote(path));
    return true;
  }
  return false;
}

bool Folder::putBack(const Handle& parent, const std::string& path, const Handle& into,
                     const std::vector<std::string>& leftovers) {
  bool any = false;
  for (const std::string& l : leftovers) {
    const std::string lp = os::JoinPath(folderOf(path), l);
    auto o = winfs::Open(parent, l);
    if (!o || !ownLeftover(*o) || !o->Listable) continue;
    auto names = winfs::Names(o->H);
    if (!names) {
      problem(Errorf("listing {}: {}", Quote(lp), names.error()));
      continue;
    }
    bool all = true;
    std::vector<std::string> taken;
    for (const std::string& n : *names) {
      auto e = winfs::Open(o->H, n);
      if (!e && Is(e.error(), winfs::ErrNotFound)) continue;
      Error err = !e ? e.error() : e->Deletable ? winfs::Move(e->H, into, n) : heldOpen();
      if (err) {
        all = false;
        if (winfs::Open(into, n)) {
          taken.push_back(n);
        } else {
          problem(Errorf("moving {} back: {}", Quote(os::JoinPath(lp, n)), err));
        }
        continue;
      }
      any = true;
    }
    if (all && !winfs::Remove(o->H)) {
      note("{} was left by a rebuild that did not finish: its content is back in {}", Quote(lp),
           Quote(path));
    } else if (!taken.empty()) {
      note("{} was left by a rebuild that did not finish: it keeps {}, a name {} has already",
           Quote(lp), Quote(Join(taken, ", ")), Quote(path));
    }
  }
  return any;
}

void Folder::settle(const Handle& parent, const std::string& path, const std::string& name,
                    int depth, Use use, const std::vector<std::string>& leftovers) {
  const std::string p = os::JoinPath(path, name);
  auto o = winfs::Open(parent, name);
  if (o && ownLeftover(*o) && o->Listable && !winfs::AsContainer(parent, name, *o) &&
      putBack(parent, p, o->H, leftovers)) {
    // What came back is judged as the rest of the folder was.
    (void)walk(o->H, p, depth + 1, use);
  }
  // What stays is judged as it stands.
  for (const std::string& l : leftovers) {
    auto e = winfs::Open(parent, l);
    if (!e) continue;
    entry(parent, *e, l, os::JoinPath(path, l), depth, depth == 0 ? useOf(l) : use);
  }
}

void Folder::enrolmentAside(const Handle& parent, const Handle& dir) {
  auto own = winfs::Open(dir, "agent.json");
  if (own || !Is(own.error(), winfs::ErrNotFound)) return;
  auto names = winfs::Names(parent);
  if (!names) return;
  // A base folder made anew, or set aside by a pass that did not finish,
  // stays beside the base folder until an administrator removes it.
  const std::string here = lastOf(base);
  for (const std::string& name : *names) {
    if (name == here) continue;
    auto o = winfs::Open(parent, name);
    if (!o || o->IsLink() || !o->IsDir() || !o->Listable) continue;
    auto cfg = winfs::Open(o->H, "agent.json");
    if (!cfg || cfg->IsLink() || cfg->IsDir()) continue;
    std::string sentence = fmt::format(
        "{} holds no agent.json, but {} beside it does: until an administrator moves it back this "
        "machine looks unenrolled",
        Quote(base), Quote(os::JoinPath(folderOf(base), name)));
    notes.push_back(sentence);
    warnings.push_back(std::move(sentence));
  }
}

Error Folder::quarantineIn(const Handle& dir) {
  // Creates the quarantine and opens it as it now stands.
  auto make = [&]() -> Result<Object> {
    auto made = winfs::CreateDir(dir, kQuarantine, kFolderSDDL);
    if (!made) return made.error();
    made->Close();
    auto o = winfs::Open(dir, kQuarantine);
    if (!o) return Errorf("opening the quarantine: {}", o.error());
    return o;
  };

  auto opened = winfs::Open(dir, kQuarantine);
  if (!opened) {
    if (!Is(opened.error(), winfs::ErrNotFound)) {
      return Errorf("opening the quarantine: {}", opened.error());
    }
    opened = make();
    if (!opened) return opened.error();
  }
  Object obj = std::move(*opened);

  bool foreign = obj.IsLink() || !obj.IsDir();
  if (!foreign) {
    auto owner = winfs::Owner(obj.H);
    auto exposure = owner ? winfs::Exposure(obj.H) : Result<std::pair<bool, bool>>(owner.error());
    foreign = !owner || !winfs::Trusted(*owner) || !exposure || exposure->first || exposure->second;
  }
  if (foreign) {
    Error err =
        obj.Deletable ? winfs::Move(obj.H, dir, winfs::Unique("quarantine.foreign")) : heldOpen();
    obj.Close();
    if (err) return Errorf("the quarantine is not the agent's and cannot be set aside: {}", err);
    opened = make();
    if (!opened) return opened.error();
    obj = std::move(*opened);
  } else if (Error err = winfs::SetSecurity(obj.H, "", kFolderSDDL)) {
    problem(Errorf("sealing the quarantine: {}", err));
  }
  if (Error err = winfs::AsContainer(dir, kQuarantine, obj)) {
    return Errorf("opening the quarantine: {}", err);
  }
  q = std::move(obj.H);
  return {};
}

Error Folder::walk(const Handle& h, const std::string& path, int depth, Use use) {
  if (depth > kMaxDepth) {
    std::string sentence =
        fmt::format("{} is more than {} folders deep: not looked into", Quote(path), kMaxDepth);
    if (use == 0) notes.push_back(sentence);
    holdUp(use, std::move(sentence));
    return {};
  }
  auto names = winfs::Names(h);
  if (!names) {
    if (depth == 0) return Errorf("listing {}: {}", Quote(path), names.error());
    block(use, "listing {}: {}", Quote(path), names.error().Text());
    return {};
  }
  // What a rebuild that did not finish left goes back where it belongs: a
  // missing folder is taken back first, the rest once its folder is judged.
  auto leftovers = unfinishedIn(h, *names);
  if (depth == 0) {
    std::erase_if(leftovers, [](const auto& l) { return EqualFold(l.first, kQuarantine); });
  }
  std::set<std::string> later;
  for (const auto& [target, l] : leftovers) {
    later.insert(l.begin(), l.end());
    takeBack(h, os::JoinPath(path, target), l);
  }
  auto judge = [&](const std::string& name) {
    if (depth == 0 && name == kQuarantine) return;
    if (inOrder(h, name)) return;
    const Use u = depth == 0 ? useOf(name) : use;
    const std::string p = os::JoinPath(path, name);
    auto o = winfs::Open(h, name);
    if (!o) {
      if (Is(o.error(), winfs::ErrNotFound)) return;
      block(u, "opening {}: {}", Quote(p), o.error().Text());
      return;
    }
    // Where names differ in case only, a name spelled otherwise is the
    // quarantine only when it is the same folder.
    if (depth == 0 && EqualFold(name, kQuarantine)) {
      auto same = winfs::sameObject(q, o->H);
      if (same && *same) return;
    }
    entry(h, *o, name, p, depth, u);
  };
  for (const std::string& name : *names) {
    if (later.count(name) == 0 && leftovers.count(name) == 0) judge(name);
  }
  // A folder with leftovers is judged as any entry, then given back what
  // they hold.
  for (const auto& [target, l] : leftovers) {
    judge(target);
    settle(h, path, target, depth, depth == 0 ? useOf(target) : use, l);
  }
  return {};
}

bool Folder::inOrder(const Handle& folder, const std::string& name) {
  // What the steps would remove or judge by how it is held is opened.
  if (isLeftover(name) || isOwnTemp(name)) return false;
  winfs::Stamp stamp;
  if (!looksSealed(folder, name, &stamp)) return false;
  judged.insert(stamp);
  return true;
}

bool Folder::looksSealed(const Handle& folder, const std::string& name, winfs::Stamp* stamp) {
  auto look = winfs::Peek(folder, name, kFileSDDL);
  if (!look || look->info.Attrs != winfs::kAttrNormal || look->info.Links >= 2 ||
      !look->Settled || !winfs::Trusted(look->Owner)) {
    return false;
  }
  // Files mostly share one access list: it is judged once.
  if (look->Owner != sealedFile.first || look->DACL != sealedFile.second) {
    auto exposure = winfs::exposure(look->DACL);
    if (!exposure || exposure->first || exposure->second) return false;
    if (winfs::sealed(look->Owner, look->DACL, false)) return false;
    sealedFile = {look->Owner, look->DACL};
  }
  if (stamp) *stamp = look->stamp;
  return true;
}

bool Folder::unchanged(const Handle& folder, const std::string& name) const {
  if (judged.empty()) return false;
  auto stamp = winfs::StampOf(folder, name);
  return stamp && judged.count(*stamp) != 0;
}

bool Folder::toQuarantine(Object& obj, const std::string& name, const std::string& path, Use use) {
  Error err = obj.Deletable ? winfs::Move(obj.H, q, winfs::Unique(name)) : heldOpen();
  if (err) {
    block(use, "{} cannot be removed (the next try may): {}", Quote(path), err.Text());
    return false;
  }
  crashpoint::Reach("seal.quarantined", name);
  return true;
}

bool Folder::discard(Object& obj, const std::string& name, const std::string& path, Use use) {
  if (obj.Deletable && !winfs::Remove(obj.H)) return true;
  return toQuarantine(obj, name, path, use);
}

void Folder::entry(const Handle& parent, Object& obj, const std::string& name,
                   const std::string& path, int depth, Use use) {
  // 1. A link.
  if (obj.IsLink()) {
    if (discard(obj, name, path, use)) note("{} was a link: removed", Quote(path));
    return;
  }
  const bool dir = obj.IsDir();
  // 2. One of several names of a file: the others are not ours to judge.
  if (!dir && obj.Links >= 2) {
    if (discard(obj, name, path, use)) {
      note("{} was one of {} names of a file: that name removed, the file left alone", Quote(path),
           obj.Links);
    }
    return;
  }
  // 3.
  auto owner = winfs::Owner(obj.H);
  if (!owner) {
    block(use, "owner of {}: {}", Quote(path), owner.error().Text());
    return;
  }
  if (!winfs::Trusted(*owner)) {
    // 4.
    if (dir && depth == 0 && use != 0) {
      remake(parent, obj, path, reason(*owner, false, false), depth, use, false);
      return;
    }
    // 5.
    if (dir) {
      if (toQuarantine(obj, name, path, use)) {
        note("{} belonged to {}: moved to the quarantine", Quote(path), Quote(*owner));
      }
      return;
    }
    // 6.
    if (discard(obj, name, path, use))
      note("{} belonged to {}: removed", Quote(path), Quote(*owner));
    return;
  }
  // 7. Also this process's own, once no write holds it any more: a write
  // that failed and could not remove it.
  if (!dir && (isLeftover(name) || (isOwnTemp(name) && obj.Deletable && obj.Listable))) {
    if (discard(obj, name, path, use)) {
      note("{} was left by a write that did not finish: removed", Quote(path));
    }
    return;
  }
  // 8.
  auto exposure = winfs::Exposure(obj.H);
  if (!exposure) {
    block(use, "access list of {}: {}", Quote(path), exposure.error().Text());
    return;
  }
  const auto [readable, changeable] = *exposure;

  if (dir) {
    // 9.
    if (use != 0) {
      auto pending = winfs::Pending(obj.H);
      if (!pending) {
        block(use, "access list of {}: {}", Quote(path), pending.error().Text());
        return;
      }
      if (readable || changeable || *pending) {
        const std::string why = *pending && !readable && !changeable
                                    ? std::string(kStillToBeMade)
                                    : reason(*owner, readable, changeable);
        remake(parent, obj, path, why, depth, use, true);
        return;
      }
    }
    // 10.
    if (Error err = winfs::SetSecurity(obj.H, "", kFolderSDDL)) {
      block(use, "sealing {}: {}", Quote(path), err.Text());
    }
    if (!obj.Listable) {
      block(use, "{} is held open by another process: it cannot be walked", Quote(path));
      return;
    }
    if (Error err = winfs::AsContainer(parent, name, obj)) {
      block(use, "opening {}: {}", Quote(path), err.Text());
      return;
    }
    (void)walk(obj.H, path, depth + 1, use);
    return;
  }

  // 11.
  if (isLog(name) && (readable || changeable)) {
    if (!obj.Deletable || (changeable && !obj.Listable)) {
      block(use, "{} let other accounts read it and is held open: it cannot be set aside",
            Quote(path));
      return;
    }
    const std::string aside = name + ".1";
    if (changeable) {
      // Another account may still hold it open for writing, and its
      // descriptor would follow a rename into the older generation: the
      // content is copied aside instead and the file they hold goes.
      Error err = winfs::CopyOnto(parent, obj.H, aside);
      if (!err) err = winfs::Remove(obj.H);
      if (err) {
        block(use, "setting {} aside: {}", Quote(path), err.Text());
        return;
      }
      note("{} let other accounts read it: set aside as {}, a new one is started", Quote(path),
           Quote(aside));
      return;
    }
    if (Error err = winfs::Replace(obj.H, parent, aside)) {
      block(use, "setting {} aside: {}", Quote(path), err.Text());
      return;
    }
    note("{} let other accounts read it: set aside as {}, a new one is started", Quote(path),
         Quote(aside));
    if (Error err = winfs::SetSecurity(obj.H, "", kFileSDDL)) {
      block(use, "sealing {}: {}", Quote(os::JoinPath(folderOf(path), aside)), err.Text());
    }
    return;
  }
  // 12.
  if (changeable) {
    if (Error err = winfs::Recreate(parent, obj, name)) {
      block(use, "{} let other accounts change it and could not be made anew: {}", Quote(path),
            err.Text());
      return;
    }
    if (isKey(name)) exposed.push_back(path);
    note(
        "{} let other accounts change it: made anew — with the content it had, which they could "
        "have written: check it",
        Quote(path));
    return;
  }
  // 13.
  if (readable && isKey(name)) {
    exposed.push_back(path);
    note(
        "{} was readable by other accounts until now: treat the key in it as exposed and replace "
        "it — enrol the device again, or give the client a new identity",
        Quote(path));
  }
  if (Error err = winfs::SetSecurity(obj.H, "", kFileSDDL)) {
    block(use, "sealing {}: {}", Quote(path), err.Text());
  }
}

void Folder::remake(const Handle& parent, Object& obj, const std::string& path,
                    std::string_view why, int depth, Use use, bool ours) {
  auto made = rebuild(parent, q, obj, path, why, winfs::Unique(lastOf(path)));
  if (made) {
    (void)walk(*made, path, depth + 1, use);
    return;
  }
  Error err = made.error();
  if (Is(err, ErrNotSetAside) && ours) {
    if (Error c = winfs::SetSecurity(obj.H, "", kClosedSDDL)) {
      err = Errorf("{}; closing it where it is: {}", err, c.Text());
    }
    block(use,
          "{} {} and cannot be made anew yet — closed where it is, tried again at every pass: {}",
          Quote(path), why, err.Text());
    return;
  }
  holdUp(use, err.Text());
}

void Folder::ensure(const Handle& dir, const std::string& name) {
  auto o = winfs::Open(dir, name);
  // Other failures are the verification's to report.
  if (o || !Is(o.error(), winfs::ErrNotFound)) return;
  auto made = winfs::CreateDir(dir, name, kFolderSDDL);
  if (!made) {
    block(useOf(name), "creating {}: {}", Quote(os::JoinPath(base, name)), made.error().Text());
  }
}

void Folder::verify(const Handle& dir) {
  std::vector<std::string> names = knownNames();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const Use use = useOf(name);
    const std::string path = os::JoinPath(base, name);
    auto o = winfs::Open(dir, name);
    if (!o) {
      if (!Is(o.error(), winfs::ErrNotFound)) {
        block(use, "{} cannot be checked: {}", Quote(path), o.error().Text());
      }
      continue;
    }
    check(*o, path, use, 1);
  }
}

void Folder::check(Object& obj, const std::string& path, Use use, int depth) {
  if (obj.IsLink()) {
    block(use, "{} is a link", Quote(path));
    return;
  }
  const bool dir = obj.IsDir();
  if (!dir && obj.Links >= 2) {
    block(use, "{} has {} names", Quote(path), obj.Links);
    return;
  }
  if (Error err = winfs::Sealed(obj.H, dir)) {
    block(use, "{} is not the agent's: {}", Quote(path), err.Text());
    return;
  }
  if (!dir) return;
  if (depth > kMaxDepth || !obj.Listable) {
    block(use, "{} cannot be checked to the bottom", Quote(path));
    return;
  }
  auto names = winfs::Names(obj.H);
  if (!names) {
    block(use, "listing {}: {}", Quote(path), names.error().Text());
    return;
  }
  for (const std::string& name : *names) {
    // A file the walk found in order, or one it sealed that a look shows
    // sealed now, needs no opening.
    if (unchanged(obj.H, name) || looksSealed(obj.H, name)) continue;
    const std::string p = os::JoinPath(path, name);
    auto o = winfs::Open(obj.H, name);
    if (!o) {
      if (!Is(o.error(), winfs::ErrNotFound)) {
        block(use, "{} cannot be checked: {}", Quote(p), o.error().Text());
      }
      continue;
    }
    check(*o, p, use, depth + 1);
  }
}

// ---- Users of the pass --------------------------------------------------------

void LogSeal(const Seal& seal) {
  for (const std::string& n : seal.Notes) Logf("agent folder: {}", n);
  for (const std::string& w : seal.Why) Logf("agent folder: held up: {}", w);
  if (seal.Err) {
    for (const std::string& line : Split(seal.Err.Text(), "\n")) Logf("agent folder: {}", line);
  }
}

Error EnsureStateDir() { return EnsureStateDir(BaseDir()); }

Error EnsureStateDir(const std::string& base) {
  const Seal seal = SealBaseDir({lastOf(StateFolder())}, base);
  LogSeal(seal);
  if (seal.Allows(UseBackups)) return {};
  return Errorf("{} is not sealed for the backups: {} {}", Quote(base), Join(seal.Why, "; "),
                seal.Err.String());
}

Error internal::prepareConfigDir() { return prepareConfigDir(folderOf(ConfigFile())); }

Error internal::prepareConfigDir(const std::string& base) {
  const Seal seal = SealBaseDir({}, base);
  if (seal.Allows(UseBackups)) return {};
  LogSeal(seal);
  return Errorf("{} is not sealed: agent.json is not written ({} {})", Quote(base),
                Join(seal.Why, "; "), seal.Err.String());
}

Error Save(const Config& cfg) { return Save(cfg, folderOf(ConfigFile())); }

Error Save(const Config& cfg, const std::string& base) {
  if (Error err = prepareConfigDir(base)) return err;
  return secfile::WriteFile(os::JoinPath(base, "agent.json"), Encode(cfg), 0600);
}

Result<StagedConfig> StageSave(const Config& cfg) { return StageSave(cfg, folderOf(ConfigFile())); }

Result<StagedConfig> StageSave(const Config& cfg, const std::string& base) {
  if (Error err = prepareConfigDir(base)) return err;
  std::string path = os::JoinPath(base, "agent.json");
  std::string text = Encode(cfg);
  auto f = secfile::Stage(path, text, 0600);
  if (!f) return f.error();
  return StagedConfig{std::move(*f), std::move(path), std::move(text)};
}

Error CommitSave(StagedConfig& staged) { return secfile::Commit(staged.file, staged.path); }

}  // namespace tavo::config
