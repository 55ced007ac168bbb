#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"

namespace tavo::schedule {

using internal::LoadZone;
using internal::LocalZone;
using std::chrono::nanoseconds;

date::local_time<nanoseconds> Time::Local() const {
  if (Zone == nullptr) return date::local_time<nanoseconds>(Instant.time_since_epoch());
  return Zone->to_local(Instant);
}

Time Time::FromLocal(date::local_time<nanoseconds> local, const date::time_zone* zone) {
  if (zone == nullptr) return Time{SysTime(local.time_since_epoch()), nullptr};
  // `first` is the offset in force just before the reading: for a unique
  // reading the only one, for a repeated reading the earlier occurrence's, and
  // for a skipped reading the pre-gap offset, which lands the gap's length later.
  date::local_info info = zone->get_info(local);
  return Time{SysTime((local - info.first.offset).time_since_epoch()), zone};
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
  date::sys_info info = Zone->get_info(Instant);
  auto off = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format(" {}{:02}{:02} {}", sign, off / 60, off % 60, info.abbrev);
}

const date::time_zone* internal::LoadZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    const date::time_zone* zone = date::locate_zone(name);
    // Zone data is read lazily; read it now so that a damaged file counts as
    // unknown here instead of failing inside the calendar code later.
    (void)zone->get_info(date::sys_seconds{});
    return zone;
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* internal::LocalZone() {
  // The C library honours TZ before the system setting; so do we, for the
  // names the database knows. Rule strings such as "CET-1CEST" fall through.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return nullptr;
    if (const date::time_zone* zone = LoadZone(name)) return zone;
  }
  try {
    const date::time_zone* zone = date::current_zone();
    (void)zone->get_info(date::sys_seconds{});
    return zone;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Time InZone(SysTime now, std::string_view zoneName) {
  if (const date::time_zone* zone = LoadZone(zoneName)) return Time{now, zone};
  return Time{now, LocalZone()};
}

}  // namespace tavo::schedule
