// The backup calendar: which cycles of the server's schedule are due at a
// given time. Everything here is a pure function of its arguments; the only
// outside thing it consults is the time-zone database.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::schedule {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the zone its calendar is read in. Calendar dates,
// midnights and "the next day" are taken in that zone, so that a day of 23 or
// 25 hours still is one day. A null zone reads the calendar in UTC.
struct Time {
  SysTime Instant;
  const date::time_zone* Zone = nullptr;

  // The wall-clock reading of the instant in its zone.
  date::local_time<std::chrono::nanoseconds> Local() const;

  // The instant at which the clocks of `zone` read `local`. A reading that a
  // spring-forward gap skips is moved later by the length of the gap (02:30
  // becomes 03:30); a reading that a fall-back repeats is its first occurrence.
  static Time FromLocal(date::local_time<std::chrono::nanoseconds> local,
                        const date::time_zone* zone);

  // "2025-12-03 22:00:00 +0100 CET", with a fraction of a second when there is one.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;
};

// `now` read in the zone the server names; in the machine's local zone when
// the name is empty or unknown.
Time InZone(SysTime now, std::string_view zoneName);

// The cycle kinds, in the order DueCycles lists them.
inline constexpr std::string_view KindMonth = "month";
inline constexpr std::string_view KindWeek = "week";
inline constexpr std::string_view KindDay = "day";
inline constexpr std::string_view KindDs = "ds";

// The schedule as the server sends it.
struct Settings {
  std::int64_t Weekdays = 0;          // bit 0 Monday ... bit 6 Sunday
  std::string BackupTime;             // "HH:MM"
  std::vector<std::string> Holidays;  // "YYYY-MM-DD", compared as text
  bool ContinuousEnabled = false;
  bool DailyAlternateEnabled = false;
  bool WeeklyAlternateEnabled = false;
  bool MonthlyEnabled = false;
  bool DsEnabled = false;
  bool DsCycle = false;
  std::int64_t ExecWindowHours = 0;
  std::int64_t MaxDurationHours = 0;

  // The longest a job may run; zero means no limit. Saturates instead of
  // overflowing for absurdly large hour counts.
  std::chrono::nanoseconds MaxDuration() const;
  // The "ds" kind needs both of its switches.
  bool RunsDs() const { return DsEnabled && DsCycle; }

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Settings from the server's JSON object as a record decoder, so that answers
// holding a schedule can read it with the common JSON helpers. Fills `s` field
// by field.
Error DecodeJSON(const nlohmann::json& j, Settings& s);

// The settings as JSON, every key present, in the order the server uses.
nlohmann::ordered_json EncodeSettings(const Settings& s);

// One due occurrence of a kind.
struct Cycle {
  std::string Kind;
  Time At;            // the cycle's day at BackupTime
  bool Open = false;  // the time asked about lies before the end of its window

  // The cycle's date, IsoDate of At.
  std::string Day() const;

  friend bool operator==(const Cycle&, const Cycle&) = default;
};

// For each scheduled kind in the order month, week, day, ds: the occurrence
// before the latest one (when there is one) and the latest one not after `now`.
std::vector<Cycle> DueCycles(const Time& now, const Settings& settings);

}  // namespace tavo::schedule
