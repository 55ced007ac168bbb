// The zone database on Windows: Windows has no IANA database every machine
// can read, so the program carries its own (zonedata.h); the machine's zone
// is the rule Windows gives for it.
#include <windows.h>

#include <algorithm>

#include "backup/schedule/schedule_internal.h"
#include "backup/schedule/zonedata.h"

namespace tavo::schedule {

using internal::EmbeddedZone;

namespace {

const EmbeddedZone* findEmbedded(std::string_view name) {
  const EmbeddedZone* begin = internal::kEmbeddedZones;
  const EmbeddedZone* end = begin + internal::kEmbeddedZoneCount;
  auto it = std::lower_bound(begin, end, name, [](const EmbeddedZone& z, std::string_view n) { return z.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

internal::WindowsZoneDate changeDate(const SYSTEMTIME& t) {
  return {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace

Result<std::string> internal::ZoneData(std::string_view name) {
  const EmbeddedZone* zone = findEmbedded(name);
  // A link names a zone, never another link.
  if (zone != nullptr && zone->data.empty()) zone = findEmbedded(zone->link);
  if (zone == nullptr || zone->data.empty()) return Error::New("unknown time zone");
  return std::string(zone->data);
}

const TimeZone* internal::SystemZone() {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return nullptr;
  const std::string rule = WindowsZoneRule(info.Bias, info.StandardBias, info.DaylightBias,
                                           changeDate(info.StandardDate), changeDate(info.DaylightDate));
  const std::string key = "\nrule\n" + rule;
  if (const TimeZone* kept = FindKeptZone(key)) return kept;
  auto zone = ZoneFromRule("Local", rule);
  if (!zone) return nullptr;
  return KeepZone(key, std::move(*zone));
}

}  // namespace tavo::schedule
