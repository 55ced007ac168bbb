#include <fmt/format.h>

#include <cstdlib>

#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"

namespace tavo::schedule {

using internal::LoadZone;
using internal::LocalZone;
using std::chrono::nanoseconds;

namespace {
std::int64_t wholeSeconds(nanoseconds d) { return std::chrono::floor<std::chrono::seconds>(d).count(); }
}  // namespace

date::local_time<nanoseconds> Time::Local() const {
  if (Zone == nullptr) return date::local_time<nanoseconds>(Instant.time_since_epoch());
  const auto offset = std::chrono::seconds(Zone->At(wholeSeconds(Instant.time_since_epoch())).offset);
  return date::local_time<nanoseconds>(Instant.time_since_epoch() + offset);
}

Time Time::FromLocal(date::local_time<nanoseconds> local, const TimeZone* zone) {
  if (zone == nullptr) return Time{SysTime(local.time_since_epoch()), nullptr};
  // The offset in force just before the reading: for a unique reading the
  // only one, for a repeated reading the earlier occurrence's, and for a
  // skipped reading the pre-gap offset, which lands the gap's length later.
  const auto offset = zone->OffsetBefore(wholeSeconds(local.time_since_epoch()));
  return Time{SysTime(local.time_since_epoch() - offset), zone};
}

std::string Time::String() const {
  auto local = Local();
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<nanoseconds> tod(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (Zone == nullptr) return out + " +0000 UTC";
  TimeZone::Period info = Zone->At(wholeSeconds(Instant.time_since_epoch()));
  auto off = info.offset / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format(" {}{:02}{:02} {}", sign, off / 60, off % 60, info.abbrev);
}

bool internal::ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

const TimeZone* internal::LoadZone(std::string_view name) {
  // The name comes from the server: only a well-formed one reaches the database.
  if (!ValidZoneName(name)) return nullptr;
  if (const TimeZone* kept = FindKeptZone(name)) return kept;
  auto data = ZoneData(name);
  if (!data) return nullptr;
  // A damaged file counts as unknown here instead of failing inside the calendar later.
  auto zone = ParseZoneFile(std::string(name), *data);
  if (!zone) return nullptr;
  return KeepZone(std::string(name), std::move(*zone));
}

const TimeZone* internal::LocalZone() {
  // The C library honours TZ before the system setting; so do we, for the
  // names the database knows. Rule strings such as "CET-1CEST" fall through.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return nullptr;
    if (const TimeZone* zone = LoadZone(name)) return zone;
  }
  return SystemZone();
}

Time InZone(SysTime now, std::string_view zoneName) {
  if (const TimeZone* zone = LoadZone(zoneName)) return Time{now, zone};
  return Time{now, LocalZone()};
}

}  // namespace tavo::schedule
