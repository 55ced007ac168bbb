// What only the calendar's own files, its tests and the fuzz target reach:
// the zones, the settings reader and the calendar steps DueCycles is built
// from.
#pragma once

#include <date/tz.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backup/schedule/schedule.h"
#include "common/error.h"

namespace tavo::schedule::internal {

// The zone of an IANA name such as "Europe/Rome", or null when the name is
// empty or the database does not know it.
const date::time_zone* LoadZone(std::string_view name);

// The machine's own zone: TZ when it names a known zone (empty TZ is UTC),
// else the system setting; null (UTC) when neither can be determined.
const date::time_zone* LocalZone();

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
