// Sealing of the base folder: one pass makes the folder and everything in it
// the agent's alone (owned by the system or the administrators, readable and
// changeable by them only, free of links, extra names of files, other
// accounts' objects and leftovers of unfinished writes), repairs what it can
// and says which functions must wait for what it could not repair. Passes
// are repeated; whatever is left is tried again by the next one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/config/config.h"
#include "common/error.h"
#include "platform/secfile/secfile.h"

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

// Save in two halves, for an agent.json that must change together with
// other files: StageSave seals the folder and writes the new agent.json
// under its temporary name, CommitSave swaps it in; a staged file that is
// not committed is removed with secfile::Discard.
struct StagedConfig {
  secfile::File file;
  std::string path;
  std::string text;  // what agent.json gets
};
Result<StagedConfig> StageSave(const Config& cfg);
Result<StagedConfig> StageSave(const Config& cfg, const std::string& base);
Error CommitSave(StagedConfig& staged);

}  // namespace tavo::config
