/*
 * Works out which backup cycles are due at a given time. Each date is taken in the zone of the
 * Time it comes from. LastDueAt walks back whole calendar days from now, takes each day at
 * BackupTime, and returns the first such time that is not after now and falls on a due day. A due
 * day is a working day, or for the monthly kind the second working day of its month; working days
 * come from the weekday bit mask minus the holidays, matched as text. DueCycles asks LastDueAt
 * again one nanosecond before the latest result to get the occurrence before it. It marks each
 * cycle open while now lies before its window end.
 */
#include "backup/schedule/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "backup/schedule/schedule_internal.h"

namespace tavo::schedule {

using internal::ExecWindowEnd;
using internal::IsoDate;
using internal::LastDueAt;

namespace {

using std::chrono::nanoseconds;

// How far back LastDueAt looks: today and 40 days before it.
constexpr int kLookbackDays = 40;
// The schedule's monthly cycle falls on the second working day.
constexpr int kMonthlyWorkingDay = 2;

// The calendar date of `t` in its zone.
date::local_days localDate(const Time& t) { return date::floor<date::days>(t.Local()); }

// Monday 0 ... Sunday 6, the bit order of the weekday mask.
unsigned weekdayIndex(date::local_days day) { return date::weekday(day).iso_encoding() - 1; }

// The cast makes the shift act on an unsigned value. For example, mask 0x1f (Monday to Friday) and
// a Saturday (index 5) give 0.
bool isWeekdaySelected(date::local_days day, std::int64_t mask) {
  return (static_cast<std::uint64_t>(mask) >> weekdayIndex(day)) & 1u;
}

// Zero-padded, so 6 January 2025 becomes "2025-01-06", the form holidays must use to match.
std::string isoDate(date::local_days day) {
  date::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

// Exact text comparison: "2025-1-6" never matches 2025-01-06.
bool isHoliday(date::local_days day, const std::vector<std::string>& holidays) {
  return std::find(holidays.begin(), holidays.end(), isoDate(day)) != holidays.end();
}

bool isWorkingDate(date::local_days day, const Settings& s) {
  return isWeekdaySelected(day, s.Weekdays) && !isHoliday(day, s.Holidays);
}

struct ClockTime {
  int hour;
  int minute;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts exactly what ^([01]\d|2[0-3]):([0-5]\d)$ accepts: ASCII digits only,
// nothing before or after (not even a line feed).
std::optional<ClockTime> parseBackupTime(std::string_view s) {
  // "07:05" gives 7 and 5. "7:05" fails the length check, and "24:00" passes the digit checks but
  // fails the range check.
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  if (!isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[3]) || !isDigit(s[4])) return std::nullopt;
  int hour = (s[0] - '0') * 10 + (s[1] - '0');
  int minute = (s[3] - '0') * 10 + (s[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return ClockTime{hour, minute};
}

Time midnight(date::local_days day, const TimeZone* zone) {
  return Time::FromLocal(date::local_time<nanoseconds>(day), zone);
}

// Where a window too long for the instant type ends; the margin leaves room
// for reading that instant in any zone.
constexpr SysTime kFarFuture = SysTime::max() - date::days(2);

// Checks hours against limit / kNsPerHour before multiplying, so the product cannot overflow; that
// cap is roughly 2.56 million hours. It then checks t against limit - add, so the sum cannot
// overflow either. Both cases give kFarFuture.
SysTime addHours(SysTime t, std::int64_t hours) {
  constexpr std::int64_t kNsPerHour = 3'600'000'000'000;
  const std::int64_t limit = kFarFuture.time_since_epoch().count();
  if (hours > limit / kNsPerHour) return kFarFuture;
  const std::int64_t add = hours * kNsPerHour;
  if (t.time_since_epoch().count() > limit - add) return kFarFuture;
  return t + nanoseconds(add);
}

}  // namespace

std::string Cycle::Day() const { return IsoDate(At); }

namespace internal {

std::string IsoDate(const Time& t) { return isoDate(localDate(t)); }

// Only the calendar date of `day` is used; its time of day is dropped before the backup time is
// added.
std::optional<Time> ScheduledAt(const Time& day, std::string_view backupTime) {
  std::optional<ClockTime> hm = parseBackupTime(backupTime);
  if (!hm) return std::nullopt;
  date::local_time<nanoseconds> local =
      localDate(day) + std::chrono::hours(hm->hour) + std::chrono::minutes(hm->minute);
  return Time::FromLocal(local, day.Zone);
}

bool IsWorkingDay(const Time& day, const Settings& settings) {
  return isWorkingDate(localDate(day), settings);
}

// Counts working days from the 1st up to and including `day`. With a Monday-to-Friday mask and a
// month starting on Saturday, the 3rd is the first working day, so n = 2 matches only the 4th.
bool NthWorkingDayOfMonth(const Time& day, int n, const Settings& settings) {
  date::local_days date = localDate(day);
  if (!isWorkingDate(date, settings)) return false;
  date::year_month_day ymd(date);
  date::local_days first(ymd.year() / ymd.month() / 1);
  int count = 0;
  for (date::local_days d = first; d <= date; d += date::days(1)) {
    if (isWorkingDate(d, settings)) ++count;
  }
  return count == n;
}

// Looks at 41 days, today included. A BackupTime that does not parse ends the search at once with
// no result, since no day could have a time.
std::optional<Time> LastDueAt(const Time& now, std::string_view kind, const Settings& settings) {
  const date::local_days today = localDate(now);
  for (int i = 0; i <= kLookbackDays; ++i) {
    // Whole calendar days back, so a 23- or 25-hour day still counts as one.
    Time day = midnight(today - date::days(i), now.Zone);
    std::optional<Time> at = ScheduledAt(day, settings.BackupTime);
    if (!at) return std::nullopt;
    // For example, today is skipped when now is still before today's backup time.
    if (at->Instant > now.Instant) continue;
    bool due = kind == KindMonth ? NthWorkingDayOfMonth(day, kMonthlyWorkingDay, settings)
                                 : IsWorkingDay(day, settings);
    if (due) return at;
  }
  return std::nullopt;
}

// With no positive window length, the window runs to the next local midnight after the cycle's
// date.
Time ExecWindowEnd(const Time& at, const Settings& settings) {
  if (settings.ExecWindowHours > 0) {
    return Time{addHours(at.Instant, settings.ExecWindowHours), at.Zone};
  }
  return midnight(localDate(at) + date::days(1), at.Zone);
}

}  // namespace internal

std::vector<Cycle> DueCycles(const Time& now, const Settings& settings) {
  const std::array<std::pair<std::string_view, bool>, 4> kinds = {{
      {KindMonth, settings.MonthlyEnabled},
      {KindWeek, settings.WeeklyAlternateEnabled},
      {KindDay, settings.DailyAlternateEnabled},
      {KindDs, settings.RunsDs()},
  }};
  std::vector<Cycle> out;
  for (const auto& [kind, enabled] : kinds) {
    if (!enabled) continue;
    std::optional<Time> latest = LastDueAt(now, kind, settings);
    if (!latest) continue;
    // One nanosecond earlier, so the second search cannot return `latest` again. Its 41-day
    // lookback starts from latest's date.
    Time justBefore{latest->Instant - nanoseconds(1), latest->Zone};
    if (std::optional<Time> previous = LastDueAt(justBefore, kind, settings)) {
      // The earlier occurrence is pushed first, so each kind lists its cycles oldest first.
      out.push_back(Cycle{std::string(kind), *previous,
                          now.Instant < ExecWindowEnd(*previous, settings).Instant});
    }
    out.push_back(
        Cycle{std::string(kind), *latest, now.Instant < ExecWindowEnd(*latest, settings).Instant});
  }
  return out;
}

}  // namespace tavo::schedule
