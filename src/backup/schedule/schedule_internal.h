// What only the calendar's own files, its tests and the fuzz target reach:
// the zones, the settings reader and the calendar steps DueCycles is built
// from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backup/schedule/schedule.h"
#include "common/error.h"

namespace tavo::schedule::internal {

// The zone of an IANA name such as "Europe/Rome", or null when the name is
// empty or the database does not know it.
const TimeZone* LoadZone(std::string_view name);

// The machine's own zone: TZ when it names a known zone (empty TZ is UTC),
// else the system setting; null (UTC) when neither can be determined.
const TimeZone* LocalZone();

// A name the database may hold: elements of letters, digits and "._+-"
// joined by '/', none empty or starting with '.', at most 255 bytes.
bool ValidZoneName(std::string_view name);

// The largest zone file read.
inline constexpr std::size_t kMaxZoneFile = 256 * 1024;

// A compiled zone file (version 2 or later): its table of changes and the
// rule in its footer. Refuses anything malformed, any offset beyond 26 hours
// and abbreviations other than letters, digits, '+' and '-'.
Result<TimeZone> ParseZoneFile(std::string name, std::string_view data);

// A rule in the footer's form: "CET-1CEST,M3.5.0,M10.5.0/3", "<+09>-9".
Result<ZoneRule> ParseZoneRule(std::string_view text);

// A zone that follows `text`'s rule at all times (the machine's zone where
// the system gives only its current rule).
Result<TimeZone> ZoneFromRule(std::string name, std::string_view text);

// A change date as Windows gives it: the day-th (5 = last) dayOfWeek of month
// at the time of day; a year other than 0 names one date, not a rule.
struct WindowsZoneDate {
  int year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The rule of the machine's zone from what Windows says of it (biases in
// minutes west of UTC), in the footer's form. Without daylight dates, or with
// dates that name one year only, standard time all year.
std::string WindowsZoneRule(int bias, int standardBias, int daylightBias, const WindowsZoneDate& standard,
                            const WindowsZoneDate& daylight);

// The rule's changes in the years from `firstYear` to `lastYear`, in order.
std::vector<TimeZone::Period> RulePeriods(const ZoneRule& rule, int firstYear, int lastYear);

// The zones loaded so far, kept for the life of the process under `key`.
const TimeZone* KeepZone(const std::string& key, TimeZone zone);
const TimeZone* FindKeptZone(std::string_view key);

// Where this platform keeps the database: the compiled file of a valid
// name, and the machine's zone (null when it cannot be determined).
Result<std::string> ZoneData(std::string_view name);
const TimeZone* SystemZone();

// Settings from the server's JSON object, by the house JSON rules: unknown
// keys are ignored; missing keys and null read as empty, false or zero (so
// does a null object); a value of the wrong type is an error.
Result<Settings> DecodeSettings(const nlohmann::json& j);

// Public: the status verb prints the server's schedule with it.
using schedule::EncodeSettings;

// The latest scheduled instant of `kind` that is not after `now`, looking at
// most 40 days back; none when BackupTime is invalid.
std::optional<Time> LastDueAt(const Time& now, std::string_view kind, const Settings& settings);

// The instant of `day`'s calendar date at `backupTime` in `day`'s zone; none
// when the text is not exactly "HH:MM" with hours 00-23 and minutes 00-59.
std::optional<Time> ScheduledAt(const Time& day, std::string_view backupTime);

// The weekday of `day` is selected and its date is no holiday.
bool IsWorkingDay(const Time& day, const Settings& settings);

// `day` is a working day and the n-th one of its month.
bool NthWorkingDayOfMonth(const Time& day, int n, const Settings& settings);

// When the execution window of a cycle scheduled at `at` ends: ExecWindowHours
// later, or the next midnight of `at`'s zone when there is no window length.
Time ExecWindowEnd(const Time& at, const Settings& settings);

// The calendar date of `t` in its own zone, "2025-12-03".
std::string IsoDate(const Time& t);

}  // namespace tavo::schedule::internal
