// What only the log file's own code and its tests reach: the access list,
// the rotation size, the writer behind the standard log, and the judgement
// of an opened log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "platform/logfile/logfile.h"
#include "platform/winfs/winfs.h"

namespace tavo::logfile::internal {

// The access list of every log file and of its older generation.
inline constexpr std::string_view kLogSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
// A log of this size or more is rotated at start.
inline constexpr std::int64_t kRotateSize = 10'485'760;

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

}  // namespace tavo::logfile::internal
