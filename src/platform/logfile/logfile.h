// The agent's log file: one append-only text file that only LocalSystem and
// the Administrators can read or change, and that is never a link, a
// folder, a second name of a file or another account's file. Everything the
// process logs goes to it and to the standard error stream at once. It is
// rotated to one older generation ("<path>.1") at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/winfs/winfs.h"
#include "common/error.h"
#include "common/log.h"

namespace tavo::logfile {

// A log file open for appending.
class File final : public LogWriter {
 public:
  explicit File(winfs::Handle h) : H(std::move(h)) {}
  Error Write(std::string_view data) override { return winfs::Write(H, data); }
  Error Close() { return H.CloseWithError(); }

  winfs::Handle H;
};

// Makes `path` the destination of the standard log, with the standard
// error stream, once per process: after a successful start further calls do
// nothing; after a failed one the next call tries again.
void Start(const std::string& path);
// The log at `path` made safe and opened for appending.
Result<File> Open(const std::string& path);
// Renames `path` to "<path>.1" when it has reached kRotateSize, and
// restricts "<path>.1" in any case. A log that other accounts could write to
// is not renamed (a descriptor they hold would follow it): Open copies it
// aside.
Error Rotate(const std::string& path);
}  // namespace tavo::logfile
