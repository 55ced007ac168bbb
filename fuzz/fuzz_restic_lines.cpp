// restic's --json lines as the backup reads them. Every input is one line;
// the scanner that reads it in place must reach exactly what the document
// parser reaches: the same statistics from a summary, the same progress from
// a status, nothing from anything else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "backup/restic/restic_internal.h"

namespace {

using tavo::restic::Stats;
using tavo::restic::Status;

struct Outcome {
  Stats stats;
  std::vector<Status> statuses;
  bool operator==(const Outcome&) const = default;
};

template <typename Read>
Outcome outcome(std::string_view line, Read read) {
  Outcome o;
  o.stats.FilesNew = -1;  // untouched unless a summary is read
  read(line, o.stats, [&](const Status& s) { o.statuses.push_back(s); });
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Outcome parsed = outcome(line, tavo::restic::internal::jsonLine);
  const Outcome scanned = outcome(line, tavo::restic::internal::scanLine);
  if (!(parsed == scanned)) {
    std::fprintf(stderr, "the scanner and the parser disagree: statuses %zu and %zu\n",
                 parsed.statuses.size(), scanned.statuses.size());
    std::abort();
  }
  return 0;
}
