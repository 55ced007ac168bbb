// Windows: where the running program lives, and the one release format it reads.
#include <string>

#include "backup/restic/restic_internal.h"
#include "common/os.h"

namespace tavo::restic {

Result<std::string> internal::programDir() {
  auto exe = os::Executable();
  if (!exe) return exe.error();
  return os::DirName(*exe);
}

// A Windows agent downloads the zip release only (archiveName(true)).
Result<std::string> internal::bzip2Program(std::string_view) {
  return Error::New("reading restic archive: the bzip2 release is not read on Windows");
}

}  // namespace tavo::restic
