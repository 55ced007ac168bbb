// What only the configuration module and its tests reach: agent.json's
// encoding, the base folder's rules for each system, the table of the
// agent's own entries, and the sealing pass step by step.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/config/config.h"
#include "backup/config/seal.h"
#include "common/error.h"
#include "platform/winfs/winfs.h"

namespace tavo::config::internal {

// agent.json's content: two-blank indentation and a final line feed.
std::string Encode(const Config& cfg);
// Decodes agent.json; unknown keys are ignored and missing ones read as empty.
Result<Config> Decode(std::string_view data);

// The Windows rule: "<ProgramData or C:\ProgramData>\Tavo\Agent".
std::string windowsBaseDir(std::string_view programData);
// The Linux rule: "$ProgramData/Tavo/Agent" when set, else /var/lib/tavo/agent.
std::string posixBaseDir(std::string_view programData);

// The use of a top-level entry of the base folder the agent owns, or nothing
// for a name that is not the agent's. Names compare without regard to case.
std::optional<Use> knownEntries(std::string_view name);
// The top-level names the agent owns, in the table's order.
std::vector<std::string> knownNames();

// The live log files, which are set aside rather than rebuilt.
bool isLog(std::string_view name);
// Files that hold a private key.
bool isKey(std::string_view name);
// A temporary file of an unfinished secure write by another process.
bool isLeftover(std::string_view name);
// The same, judged as if the running process had the identifier `self`.
bool isLeftoverOf(std::string_view name, long long self);
// A temporary file of a secure write by the running process itself: kept
// while the write holds it, removed once a failed write left it behind.
bool isOwnTemp(std::string_view name);

// A pass with no names; an error (and the seal logged) unless the backups
// are allowed, so that agent.json is written into a sealed folder only.
Error prepareConfigDir();
Error prepareConfigDir(const std::string& base);

// ---- The pass, step by step ----------------------------------------------------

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
  // The files the walk found in order, as it found them: the verification
  // passes over those still so.
  std::set<winfs::Stamp> judged;
  // An owner and access list that make a file in order.
  std::pair<std::string, std::string> sealedFile;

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
  // The folders a rebuild of `name` that did not finish left among `names`
  // of `parent` (only the agent can make them there: real folders, sealed),
  // newest first.
  std::vector<std::string> unfinished(const winfs::Handle& parent,
                                      const std::vector<std::string>& names, std::string_view name);
  // The same for every name: by the name each was being made for.
  std::map<std::string, std::vector<std::string>> unfinishedIn(
      const winfs::Handle& parent, const std::vector<std::string>& names);
  // Before `path` (in `parent`) is judged: when nothing stands at its name,
  // the newest of `leftovers` is put there; true when one was.
  bool takeBack(const winfs::Handle& parent, const std::string& path,
                const std::vector<std::string>& leftovers);
  // Once `path` is the agent's folder `into`: the leftovers' entries are
  // moved back into it where their names are free, and each leftover that
  // is empty then is removed; true when an entry was moved.
  bool putBack(const winfs::Handle& parent, const std::string& path, const winfs::Handle& into,
               const std::vector<std::string>& leftovers);
  // After the walk judged `name` of `parent` (a folder at `path`): the
  // leftovers' entries back into it, walked there, and what stays of the
  // leftovers judged as it stands.
  void settle(const winfs::Handle& parent, const std::string& path, const std::string& name,
              int depth, Use use, const std::vector<std::string>& leftovers);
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
  // The file `name` of `folder` is sealed as it stands and the steps would
  // change nothing on it, as a look without opening it shows.
  bool inOrder(const winfs::Handle& folder, const std::string& name);
  // The same look whatever the name: the file is sealed as it stands.
  // `stamp`, when given, gets what the look saw.
  bool looksSealed(const winfs::Handle& folder, const std::string& name,
                   winfs::Stamp* stamp = nullptr);
  // The entry `name` of `folder` is a file the walk found in order, unchanged.
  bool unchanged(const winfs::Handle& folder, const std::string& name) const;

  // Removes the entry, or moves it to the quarantine when it cannot be
  // removed; false (and a hold-up) when neither worked.
  bool discard(winfs::Object& obj, const std::string& name, const std::string& path, Use use);
  bool toQuarantine(winfs::Object& obj, const std::string& name, const std::string& path, Use use);

  // The Seal of the pass that ended with `err`.
  Seal result(Error err) const;
};

}  // namespace tavo::config::internal
