// The backup calendar: which cycles of the server's schedule are due at a
// given time. Everything here is a pure function of its arguments; the only
// outside thing it consults is the time-zone database.
#pragma once

#include <date/date.h>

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

// The rule a zone follows after its table of changes: standard time, and
// daylight saving time between two dates of every year.
struct ZoneRule {
  struct Date {
    enum Kind { MonthWeekDay, Julian, DayOfYear } kind = MonthWeekDay;
    int month = 0, week = 0, weekday = 0;  // Mm.w.d: week 5 is the last, weekday 0 Sunday
    int day = 0;                           // Jn (1-365, no February 29) or n (0-365)
    std::int32_t time = 0;                 // seconds after midnight of the clock in force before
    friend bool operator==(const Date&, const Date&) = default;
  };
  std::string stdAbbrev, dstAbbrev;
  std::int32_t stdOffset = 0, dstOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  Date start, end;
  friend bool operator==(const ZoneRule&, const ZoneRule&) = default;
};

// A time zone of the IANA database (or the machine's own): its offsets from
// UTC over time. Instants and readings are whole seconds since the epoch.
class TimeZone {
 public:
  // From `start` on (up to the next period's start), clocks read UTC + offset.
  struct Period {
    std::int64_t start;
    std::int32_t offset;
    std::string abbrev;
    bool dst = false;
    friend bool operator==(const Period&, const Period&) = default;
  };

  // `periods` sorted by start, the first starting at the earliest instant;
  // `rule` goes on after the last of them.
  TimeZone(std::string name, std::vector<Period> periods, std::optional<ZoneRule> rule);

  const std::string& name() const { return name_; }
  // The period in force at `instant`.
  Period At(std::int64_t instant) const;
  // The offset in force just before the wall-clock `reading`: for a unique
  // reading the only one, for a repeated one the earlier occurrence's, for a
  // skipped one the offset before the gap.
  std::chrono::seconds OffsetBefore(std::int64_t reading) const;

 private:
  std::vector<Period> around(std::int64_t t) const;

  std::string name_;
  std::vector<Period> periods_;
  std::optional<ZoneRule> rule_;
};

// An instant together with the zone its calendar is read in. Calendar dates,
// midnights and "the next day" are taken in that zone, so that a day of 23 or
// 25 hours still is one day. A null zone reads the calendar in UTC.
struct Time {
  SysTime Instant;
  const TimeZone* Zone = nullptr;

  // The wall-clock reading of the instant in its zone.
  date::local_time<std::chrono::nanoseconds> Local() const;

  // The instant at which the clocks of `zone` read `local`. A reading that a
  // spring-forward gap skips is moved later by the length of the gap (02:30
  // becomes 03:30); a reading that a fall-back repeats is its first occurrence.
  static Time FromLocal(date::local_time<std::chrono::nanoseconds> local,
                        const TimeZone* zone);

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
