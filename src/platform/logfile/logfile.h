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

// The access list of every log file and of its older generation.
inline constexpr std::string_view kLogSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// A log of this size or more is rotated at start.
inline constexpr std::int64_t kRotateSize = 10'485'760;

// A log file open for appending.
class File final : public LogWriter {
 public:
  explicit File(winfs::Handle h) : H(std::move(h)) {}
  Error Write(std::string_view data) override { return winfs::Write(H, data); }
  Error Close() { return H.CloseWithError(); }

  winfs::Handle H;
};

// The standard log's output once the log file is open: every line to
// `file`, then to `console` (when present) whose failures are ignored.
class TeeWriter final : public LogWriter {
 public:
  TeeWriter(std::shared_ptr<LogWriter> f, std::shared_ptr<LogWriter> c)
      : file(std::move(f)), console(std::move(c)) {}
  Error Write(std::string_view data) override;

  std::shared_ptr<LogWriter> file;
  std::shared_ptr<LogWriter> console;
};
std::shared_ptr<LogWriter> Tee(std::shared_ptr<LogWriter> file, std::shared_ptr<LogWriter> console);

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
// Re-applies the log's access list to an existing file, or removes it when
// it is a link; a missing file is no error.
Error Restrict(const std::string& path);

// Why the opened log is not fit to be kept, or success. `exposed` marks the
// one reason that sets the file aside instead of removing it.
struct Verdict {
  Error reason;
  bool exposed = false;
  // Exposed, and other accounts could write to it.
  bool changeable = false;
};
Verdict unfit(const winfs::Handle& h);

}  // namespace tavo::logfile
