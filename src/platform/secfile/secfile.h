// Every file the agent writes into its base folder is written whole under a
// temporary name with the agent's access list and then swapped onto its
// name in one step: readers see the old content or the new, never a part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/winfs/winfs.h"
#include "common/error.h"

namespace tavo::secfile {

// The access list of every file made here: LocalSystem and Administrators.
inline constexpr std::string_view kFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// A new file made by Create, open for writing. Closed when destroyed.
class File {
 public:
  explicit File(winfs::Handle h) : H(std::move(h)) {}

  Error Write(std::string_view data) { return winfs::Write(H, data); }
  // Flushes what was written to the disk.
  Error Sync() { return winfs::Flush(H); }
  Error Close() { return H.CloseWithError(); }

  winfs::Handle H;
  // Set once the file is on its target name.
  bool swapped = false;
};

// Writes `data` to `path` by way of a temporary file. `perm` is the POSIX
// mode callers ask for; the access list is always kFileSDDL. (On Linux an
// execute bit in `perm` keeps the owner's execute bit, so a program written
// here can run.)
Error WriteFile(const std::string& path, std::string_view data, unsigned perm);

// Creates a new file at `path` with kFileSDDL, replacing whatever was there
// (a link is removed, not followed), and returns it open for writing.
Result<File> Create(const std::string& path, unsigned perm);

// The two halves of WriteFile, for files that must change together: every
// one is written and flushed first, so that only the one-step swaps are left
// to do. Stage writes `data` under the next temporary name of `path`;
// Commit puts the staged file onto `path`; Discard removes a staged file
// that was not committed (and only closes one that was).
Result<File> Stage(const std::string& path, std::string_view data, unsigned perm);
Error Commit(File& f, const std::string& path);
void Discard(File& f);

}  // namespace tavo::secfile
