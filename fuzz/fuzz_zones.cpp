// Compiled zone files and zone rules, which the agent reads from the system's
// zone database (or the one it carries on Windows). The first byte picks the
// parser. Whatever is accepted must answer every question about any instant
// with an offset within a day and two hours and a printable abbreviation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"

namespace schedule = tavo::schedule;

namespace {

void check(const schedule::TimeZone& zone) {
  // From 1900 to 2200, in steps that land on every part of a year.
  for (std::int64_t t = -2208988800LL; t < 7258118400LL; t += 86400LL * 97 + 3607) {
    const schedule::TimeZone::Period p = zone.At(t);
    if (p.offset < -26 * 3600 || p.offset > 26 * 3600) std::abort();
    if (p.abbrev.empty() || p.abbrev.size() > 16) std::abort();
    for (char c : p.abbrev) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-';
      if (!ok) std::abort();
    }
    const auto before = zone.OffsetBefore(t).count();
    if (before < -26 * 3600 || before > 26 * 3600) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto zone = schedule::internal::ParseZoneFile("Fuzz", in)) check(*zone);
  } else {
    if (auto zone = schedule::internal::ZoneFromRule("Fuzz", in)) check(*zone);
  }
  return 0;
}
