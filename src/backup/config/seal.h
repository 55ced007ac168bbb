// Sealing of the base folder: one pass makes the folder and everything in it
// the agent's alone (owned by the system or the administrators, readable and
// changeable by them only, free of links, extra names of files, other
// accounts' objects and leftovers of unfinished writes), repairs what it can
// and says which functions must wait for what it could not repair. Passes
// are repeated; whatever is left is tried again by the next one.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "backup/config/config.h"
#include "platform/winfs/winfs.h"
#include "common/error.h"

namespace tavo::config {

// The result of one pass.
struct Seal {
  // The pass ran to its end and the base folder itself is sealed.
  bool Sealed = false;
  // One sentence per hold-up, sorted as byte strings.
  std::vector<std::string> Why;
  Use Blocked = 0;
  // What the pass changed.
  std::vector<std::string> Notes;
  // Key files that other accounts could read or change.
  std::vector<std::string> Exposed;
  // Sentences to show an administrator once.
  std::vector<std::string> Warnings;
  // Failures that concern no particular function, one per line.
  Error Err;

  bool Allows(Use use) const { return Sealed && (Blocked & use) == 0; }
};

// Marks a folder that could not be moved aside.
inline const Error ErrNotSetAside = Error::New("not set aside");

// Runs one pass over the base folder (BaseDir(), or `base`). The top-level
// folders in `names` are created when missing.
Seal SealBaseDir(const std::vector<std::string>& names);
Seal SealBaseDir(const std::vector<std::string>& names, const std::string& base);

// Writes the notes, the hold-ups and the problems of a pass to the log.
void LogSeal(const Seal& seal);

// Runs a pass that keeps the state folder and logs it; an error unless the
// backups are allowed.
Error EnsureStateDir();
Error EnsureStateDir(const std::string& base);

// Writes agent.json (ConfigFile(), or "agent.json" in `base`) through the
// secure file replacement, into a sealed folder only. A failure leaves the
// previous file in place.
Error Save(const Config& cfg);
Error Save(const Config& cfg, const std::string& base);

// A pass with no names; an error (and the seal logged) unless the backups
// are allowed, so that agent.json is written into a sealed folder only.
Error prepareConfigDir();
Error prepareConfigDir(const std::string& base);

// ---- The pass, step by step (used by the tests) ---------------------------

inline constexpr std::string_view kFolderSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// A folder still to be made anew: sealed, with the pending mark.
inline constexpr std::string_view kClosedSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;SY)";

// Folders below the base that are still listed.
inline constexpr int kMaxDepth = 16;

// The use of a top-level name; 0 for a name that is not the agent's.
Use useOf(std::string_view name);

// Why an object must be made anew.
std::string reason(std::string_view owner, bool readable, bool changeable);

// The state of one pass.
struct Folder {
  std::string base;
  std::string admins;
  winfs::Handle q;
  std::vector<std::string> notes;
  std::vector<std::string> exposed;
  std::vector<std::string> warnings;
  std::vector<Error> problems;
  Use blocked = 0;
  std::vector<std::string> why;
  // A warning already says where agent.json was left.
  bool enrolmentStranded = false;

  template <typename... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) {
    notes.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
  // A hold-up of `use`; with no use, a problem.
  template <typename... Args>
  void block(Use use, fmt::format_string<Args...> format, Args&&... args) {
    holdUp(use, fmt::format(format, std::forward<Args>(args)...));
  }
  void holdUp(Use use, std::string sentence);
  void problem(Error err) { problems.push_back(std::move(err)); }

  // Steps 1 to 9 of a pass; an error ends it unsealed.
  Error run(const std::vector<std::string>& names);
  // The folder `path` (whose last element is in `parent`) made the agent's
  // and opened as a container; `isBase` for the base folder itself.
  Result<winfs::Handle> container(const winfs::Handle& parent, const std::string& path,
                                  bool isBase);
  // Makes the folder of `obj` anew in `newParent` with its content, the old
  // one set aside in `asideParent` as `asideName`; the new folder's handle.
  Result<winfs::Handle> rebuild(const winfs::Handle& newParent, const winfs::Handle& asideParent,
                                winfs::Object& obj, const std::string& path,
                                std::string_view reason, const std::string& asideName);
  void stranded(std::string_view name, const std::string& path, const std::string& asideName);
  // Warns when the base folder holds no agent.json but a folder beside it
  // (one set aside or half made by an earlier pass) does.
  void enrolmentAside(const winfs::Handle& parent, const winfs::Handle& base);
  Error quarantineIn(const winfs::Handle& base);
  Error walk(const winfs::Handle& h, const std::string& path, int depth, Use use);
  void entry(const winfs::Handle& parent, winfs::Object& obj, const std::string& name,
             const std::string& path, int depth, Use use);
  void remake(const winfs::Handle& parent, winfs::Object& obj, const std::string& path,
              std::string_view reason, int depth, Use use, bool ours);
  void ensure(const winfs::Handle& base, const std::string& name);
  void verify(const winfs::Handle& base);
  void check(winfs::Object& obj, const std::string& path, Use use, int depth);

  // Removes the entry, or moves it to the quarantine when it cannot be
  // removed; false (and a hold-up) when neither worked.
  bool discard(winfs::Object& obj, const std::string& name, const std::string& path, Use use);
  bool toQuarantine(winfs::Object& obj, const std::string& name, const std::string& path, Use use);

  // The Seal of the pass that ended with `err`.
  Seal result(Error err) const;
};

}  // namespace tavo::config
