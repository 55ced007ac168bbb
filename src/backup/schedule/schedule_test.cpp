/*
 * Tests the backup calendar against tables written as local wall-clock text. Most tests build a
 * Settings, take an instant in Europe/Rome and compare what DueCycles returns with rows of kind,
 * instant and open flag. Other tests cover the calendar steps (scheduled instant, working day,
 * n-th working day, window end), the date and text form of Time, the JSON decoder and encoder, and
 * zone loading. Expected instants are written in UTC with the date library alone, so they do not
 * pass through the conversion under test. The TZ test changes the process environment and puts the
 * old value back at its end.
 */
#include "backup/schedule/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "backup/schedule/schedule_internal.h"
#include "common/json.h"

namespace tavo::schedule {

// Readable failure output: instants in their zone.
void PrintTo(const Time& t, std::ostream* os) { *os << t.String(); }
// Prints a cycle in the same "{kind instant open|closed}" form as WantCycle, so a failing
// comparison of raw cycles reads like the tables.
void PrintTo(const Cycle& c, std::ostream* os) {
  *os << "{" << c.Kind << " " << c.At.String() << (c.Open ? " open}" : " closed}");
}

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

using internal::DecodeSettings;
using internal::EncodeSettings;
using internal::ExecWindowEnd;
using internal::IsoDate;
using internal::IsWorkingDay;
using internal::LastDueAt;
using internal::LoadZone;
using internal::LocalZone;
using internal::NthWorkingDayOfMonth;
using internal::ScheduledAt;

// Loaded once through a function-local static; null when the database lacks the zone, which the
// fixture's SetUp turns into a fatal failure before any test body runs.
const TimeZone* rome() {
  static const TimeZone* zone = LoadZone("Europe/Rome");
  return zone;
}

// An instant written in UTC, so that expectations do not go through the code
// under test.
SysTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  // Adds hours and minutes to a UTC midnight, so an instant is exact to the minute and independent
  // of any TimeZone.
  return date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi);
}

// A wall-clock reading in `zone` (for inputs; the conversion itself is tested
// against UTC instants below).
Time local(const TimeZone* zone, int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  // FromLocal picks the earlier offset for a repeated reading and moves a skipped reading later by
  // the gap, so inputs should avoid the DST hour unless that is the point.
  return Time::FromLocal(date::local_days(date::year(y) / mo / d) + hours(h) + minutes(mi), zone);
}

Time inRome(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return local(rome(), y, mo, d, h, mi);
}

// A cycle as text, so that tables read like the calendar.
struct WantCycle {
  // Matches Cycle::Kind, such as "day", "week", "month" or "ds".
  std::string kind;
  // Time::String output, including offset and abbreviation, so a wrong zone or offset shows up in
  // the text even when the wall-clock time is right.
  std::string at;
  bool open;
};

// Keeps the order of `cycles`, so comparing the tables also checks the order DueCycles returns.
std::vector<WantCycle> describe(const std::vector<Cycle>& cycles) {
  std::vector<WantCycle> out;
  for (const Cycle& c : cycles) out.push_back({c.Kind, c.At.String(), c.Open});
  return out;
}

// Needed by EXPECT_EQ on vectors of WantCycle; found by argument-dependent lookup because it
// shares the anonymous namespace with the type.
bool operator==(const WantCycle& a, const WantCycle& b) {
  return a.kind == b.kind && a.at == b.at && a.open == b.open;
}
void PrintTo(const WantCycle& c, std::ostream* os) {
  *os << "{" << c.kind << " " << c.at << (c.open ? " open}" : " closed}");
}

// The schedule of the worked example: weekdays, 22:00, Christmas off, the
// daily and monthly kinds, no execution window.
Settings workedExample() {
  Settings s;
  // Mask 31 sets bits 0 to 4, Monday to Friday (bit i is weekday i counted from Monday, as
  // WorkingDays checks).
  s.Weekdays = 31;
  s.BackupTime = "22:00";
  s.Holidays = {"2025-12-25"};
  s.DailyAlternateEnabled = true;
  // With no execution window set, each cycle's window ends at the next local midnight.
  s.MonthlyEnabled = true;
  return s;
}

Settings everyKind() {
  Settings s;
  // Mask 127 selects all seven weekdays.
  s.Weekdays = 127;
  s.BackupTime = "22:00";
  s.ContinuousEnabled = true;
  s.DailyAlternateEnabled = true;
  s.WeeklyAlternateEnabled = true;
  s.MonthlyEnabled = true;
  // Both ds switches are set, because ds cycles need both (see RunsDs and the dsHalf cases).
  s.DsEnabled = true;
  s.DsCycle = true;
  return s;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so later calls to rome() in the tests can assume
    // it is non-null.
    ASSERT_NE(rome(), nullptr) << "Europe/Rome is missing from the tz database";
  }
};

struct DueCase {
  std::string name;
  Settings settings;
  Time now;
  std::vector<WantCycle> want;
};

void runDueCases(const std::vector<DueCase>& cases) {
  for (const DueCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case name is added to any failure message from this iteration.
    EXPECT_EQ(describe(DueCycles(tc.now, tc.settings)), tc.want);
  }
}

// Wednesday 2025-12-03 in Rome with a Monday-to-Friday schedule. The month cycle falls on the
// second working day: November 2025 starts on a Saturday, so Monday the 3rd is the first and
// Tuesday the 4th the second; December's second is Tuesday the 2nd. Each enabled kind yields its
// previous and its latest cycle, older first, and only the latest can be open.
TEST_F(ScheduleTest, WorkedExample) {
  Settings base = workedExample();
  Settings window3 = base;
  window3.ExecWindowHours = 3;
  Settings newYear = base;
  // January 1 is a holiday, so Friday the 2nd is January's first working day and Monday the 5th
  // its second; the day kind is off so only month cycles remain.
  newYear.Holidays.push_back("2026-01-01");
  newYear.DailyAlternateEnabled = false;

  runDueCases({
      {"wednesday evening after the backup time",
       base,
       inRome(2025, 12, 3, 23, 10),
       {
           {"month", "2025-11-04 22:00:00 +0100 CET", false},
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-03 22:00:00 +0100 CET", true},
       }},
      {"one minute before the backup time",
       base,
       inRome(2025, 12, 3, 21, 59),
       {
           {"month", "2025-11-04 22:00:00 +0100 CET", false},
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-01 22:00:00 +0100 CET", false},
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
       }},
      {"three-hour window still open after midnight",
       window3,
       inRome(2025, 12, 4, 0, 59),
       {
           {"month", "2025-11-04 22:00:00 +0100 CET", false},
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-03 22:00:00 +0100 CET", true},
       }},
      {"three-hour window ends at one",
       window3,
       inRome(2025, 12, 4, 1, 0),
       {
           {"month", "2025-11-04 22:00:00 +0100 CET", false},
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-03 22:00:00 +0100 CET", false},
       }},
      {"new year: on january 2 the latest month cycle is december's",
       newYear,
       inRome(2026, 1, 2, 23, 0),
       {
           {"month", "2025-11-04 22:00:00 +0100 CET", false},
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
       }},
      {"new year: january's month cycle falls on monday the 5th",
       newYear,
       inRome(2026, 1, 5, 22, 30),
       {
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
           {"month", "2026-01-05 22:00:00 +0100 CET", true},
       }},
  });

  // 22:00 CET is 21:00 UTC; three elapsed hours later is 00:00 UTC, 01:00 in Rome. That end is
  // exclusive: the table above shows the cycle open at 00:59 and closed at 01:00.
  EXPECT_EQ(ExecWindowEnd(inRome(2025, 12, 3, 22, 0), window3).Instant, utc(2025, 12, 4, 0, 0));
  // With no window length the end is the next Rome midnight, 2025-12-04 00:00 CET, which is 23:00
  // UTC on the 3rd.
  EXPECT_EQ(ExecWindowEnd(inRome(2025, 12, 3, 22, 0), base).Instant, utc(2025, 12, 3, 23, 0));
}

TEST_F(ScheduleTest, EdgeCases) {
  const Time now = inRome(2025, 12, 3, 23, 10);

  // The 41 days the lookback covers, today first.
  auto daysBack = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
      // Noon UTC with no zone gives the plain UTC date i days before 2025-12-03; index 40 is
      // 2025-10-24 and index 41 is 2025-10-23.
      out.push_back(IsoDate(Time{utc(2025, 12, 3, 12) - date::days(i), nullptr}));
    }
    return out;
  };
  Settings dayOnly;
  dayOnly.Weekdays = 127;
  dayOnly.BackupTime = "22:00";
  dayOnly.DailyAlternateEnabled = true;

  Settings allHolidays = dayOnly;
  // Every date from today back to day 40 is a holiday, so no working day is left within the
  // lookback and the kind yields nothing.
  allHolidays.Holidays = daysBack(0, 40);
  Settings lastLookbackDayFree = dayOnly;
  // Days 0 to 39 are holidays, leaving 2025-10-24 (day 40) as the latest, at the edge of the
  // lookback; the previous cycle, searched back from that one, is 2025-10-23.
  lastLookbackDayFree.Holidays = daysBack(0, 39);
  Settings noPreviousInReach = dayOnly;
  // Only today is free; days 1 to 41 are holidays, so the search for a previous cycle back from
  // today finds no free date within reach and the kind yields its latest cycle alone.
  noPreviousInReach.Holidays = daysBack(1, 41);

  Settings weekdaysNone = everyKind();
  // All kinds are enabled but no weekday is selected, so nothing is ever a working day.
  weekdaysNone.Weekdays = 0;

  Settings longWeekend = workedExample();
  // Monday 2025-12-08 is a holiday: at 23:00 that evening the latest day cycle is Friday the 5th,
  // three days back, and the previous one is Thursday the 4th.
  longWeekend.Holidays = {"2025-12-08"};
  longWeekend.MonthlyEnabled = false;

  Settings firstTwoHolidays;
  firstTwoHolidays.Weekdays = 31;
  firstTwoHolidays.BackupTime = "22:00";
  // June 2026 starts on a Monday; with the 1st and 2nd off, the second working day is Thursday the
  // 4th. May 2026 starts on a Friday, so its second working day is Monday the 4th.
  firstTwoHolidays.Holidays = {"2026-06-01", "2026-06-02"};
  firstTwoHolidays.MonthlyEnabled = true;

  Settings dsHalf = dayOnly;
  dsHalf.DailyAlternateEnabled = false;
  dsHalf.DsEnabled = true;
  Settings dsOtherHalf = dayOnly;
  dsOtherHalf.DailyAlternateEnabled = false;
  dsOtherHalf.DsCycle = true;

  Settings midnightBackup = dayOnly;
  // A backup at 00:00, queried exactly at midnight: an instant equal to now counts as due, so
  // today's cycle is the latest and is open.
  midnightBackup.BackupTime = "00:00";

  runDueCases({
      {"weekday mask zero", weekdaysNone, now, {}},
      {"every day of the lookback a holiday", allHolidays, now, {}},
      {"only the oldest day of the lookback is free",
       lastLookbackDayFree,
       now,
       {
           {"day", "2025-10-23 22:00:00 +0200 CEST", false},
           {"day", "2025-10-24 22:00:00 +0200 CEST", false},
       }},
      {"previous occurrence beyond the lookback",
       noPreviousInReach,
       now,
       {{"day", "2025-12-03 22:00:00 +0100 CET", true}}},
      {"exactly at the scheduled instant",
       dayOnly,
       inRome(2025, 12, 3, 22, 0),
       {
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-03 22:00:00 +0100 CET", true},
       }},
      {"one nanosecond before the scheduled instant",
       dayOnly,
       Time{inRome(2025, 12, 3, 22, 0).Instant - nanoseconds(1), rome()},
       {
           {"day", "2025-12-01 22:00:00 +0100 CET", false},
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
       }},
      {"long weekend: friday is three days back, thursday before it",
       longWeekend,
       inRome(2025, 12, 8, 23, 0),
       {
           {"day", "2025-12-04 22:00:00 +0100 CET", false},
           {"day", "2025-12-05 22:00:00 +0100 CET", false},
       }},
      {"month whose first two weekdays are holidays",
       firstTwoHolidays,
       inRome(2026, 6, 30, 12, 0),
       {
           {"month", "2026-05-04 22:00:00 +0200 CEST", false},
           {"month", "2026-06-04 22:00:00 +0200 CEST", false},
       }},
      {"ds needs both switches (first only)", dsHalf, now, {}},
      {"ds needs both switches (second only)", dsOtherHalf, now, {}},
      {"midnight backup: previous is the day before",
       midnightBackup,
       inRome(2025, 12, 3, 0, 0),
       {
           {"day", "2025-12-02 00:00:00 +0100 CET", false},
           {"day", "2025-12-03 00:00:00 +0100 CET", true},
       }},
      {"every kind, in the fixed order, older first",
       everyKind(),
       now,
       {
           {"month", "2025-11-02 22:00:00 +0100 CET", false},
           {"month", "2025-12-02 22:00:00 +0100 CET", false},
           {"week", "2025-12-02 22:00:00 +0100 CET", false},
           {"week", "2025-12-03 22:00:00 +0100 CET", true},
           {"day", "2025-12-02 22:00:00 +0100 CET", false},
           {"day", "2025-12-03 22:00:00 +0100 CET", true},
           {"ds", "2025-12-02 22:00:00 +0100 CET", false},
           {"ds", "2025-12-03 22:00:00 +0100 CET", true},
       }},
  });
}

TEST_F(ScheduleTest, InvalidBackupTimeMeansNothingIsDue) {
  const Time now = inRome(2025, 12, 3, 23, 10);
  // Each text must be refused alike by ScheduledAt, LastDueAt and DueCycles: wrong digit counts,
  // hours or minutes out of range, surrounding or trailing whitespace, seconds, other separators,
  // non-digits and non-ASCII bytes. The non-ASCII entry is split into two literals so that the hex
  // escape does not absorb the digit 7 that follows it.
  for (std::string text : {"7:30", "24:00", "07:60", "", "07:30\n", " 07:30", "07:30 ", "07:30:00",
                           "07.30", "0x:30", "-1:30",
                           "\xef\xbc\x90"
                           "7:30",
                           "7:3"}) {
    SCOPED_TRACE("backup time \"" + text + "\"");
    Settings s = everyKind();
    s.BackupTime = text;
    EXPECT_EQ(DueCycles(now, s), std::vector<Cycle>{});
    EXPECT_EQ(ScheduledAt(now, text), std::nullopt);
    EXPECT_EQ(LastDueAt(now, KindDay, s), std::nullopt);
  }
  // The boundaries that are valid.
  for (std::string text : {"00:00", "19:59", "20:00", "23:59"}) {
    SCOPED_TRACE("backup time \"" + text + "\"");
    EXPECT_NE(ScheduledAt(now, text), std::nullopt);
  }
}

// These cases show that the day before is found by calendar date, not by subtracting 24 hours. For
// example, 2025-03-31 00:15 CEST is 2025-03-30 22:15 UTC; 24 hours earlier is 2025-03-29 23:15
// CET, a day too early. Going the same way back from 2025-10-27 00:15 CET gives 2025-10-26 01:15
// CEST instead of 00:15.
TEST_F(ScheduleTest, DaylightSavingKeepsDaysAndWindows) {
  // Rome: 2025-03-30 has 23 hours (02:00 CET -> 03:00 CEST), 2025-10-26 has
  // 25 hours (03:00 CEST -> 02:00 CET).
  struct Case {
    std::string name;
    std::string backupTime;
    Time now;
    std::vector<WantCycle> want;
  };
  std::vector<Case> cases = {
      {"spring-forward day is one calendar day back",
       "00:15",
       inRome(2025, 3, 31, 0, 30),
       {
           {"day", "2025-03-30 00:15:00 +0100 CET", false},
           {"day", "2025-03-31 00:15:00 +0200 CEST", true},
       }},
      {"spring-forward day's window ends at the next local midnight",
       "22:00",
       inRome(2025, 3, 30, 23, 59),
       {
           {"day", "2025-03-29 22:00:00 +0100 CET", false},
           {"day", "2025-03-30 22:00:00 +0200 CEST", true},
       }},
      {"fall-back day is one calendar day back",
       "00:15",
       inRome(2025, 10, 27, 0, 30),
       {
           {"day", "2025-10-26 00:15:00 +0200 CEST", false},
           {"day", "2025-10-27 00:15:00 +0100 CET", true},
       }},
      {"fall-back day's window lasts its 25 hours",
       "00:15",
       inRome(2025, 10, 26, 23, 30),
       {
           {"day", "2025-10-25 00:15:00 +0200 CEST", false},
           {"day", "2025-10-26 00:15:00 +0200 CEST", true},
       }},
  };
  // Daily kind only, every weekday, no window, so each window ends at the next Rome midnight.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings s;
    s.Weekdays = 127;
    s.BackupTime = tc.backupTime;
    s.DailyAlternateEnabled = true;
    EXPECT_EQ(describe(DueCycles(tc.now, s)), tc.want);
  }

  Settings noWindow;
  Settings window3;
  window3.ExecWindowHours = 3;
  struct WindowCase {
    std::string name;
    Time at;
    Settings settings;
    SysTime want;
  };
  // 2025-03-31 00:00 CEST is 2025-03-30 22:00 UTC and 2025-10-27 00:00 CET is 2025-10-26 23:00
  // UTC. In the third case, 01:30 CET is 00:30 UTC; three elapsed hours later is 03:30 UTC, which
  // reads 05:30 CEST on the wall clock, not 04:30.
  std::vector<WindowCase> windows = {
      {"23-hour day ends at local midnight", inRome(2025, 3, 30, 0, 15), noWindow,
       utc(2025, 3, 30, 22, 0)},
      {"25-hour day ends at local midnight", inRome(2025, 10, 26, 0, 15), noWindow,
       utc(2025, 10, 26, 23, 0)},
      {"window hours are elapsed hours across the gap", inRome(2025, 3, 30, 1, 30), window3,
       utc(2025, 3, 30, 3, 30)},
  };
  for (const WindowCase& tc : windows) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ExecWindowEnd(tc.at, tc.settings).Instant, tc.want);
    // The end keeps the zone of the cycle's instant.
    EXPECT_EQ(ExecWindowEnd(tc.at, tc.settings).Zone, rome());
  }
}

TEST_F(ScheduleTest, ScheduledAtReadsTheWallClockOfTheDaysZone) {
  struct Case {
    std::string name;
    Time day;
    std::string backupTime;
    SysTime want;
  };
  // The third case is 23:30 UTC, already 2025-12-04 00:30 in Rome, so "01:00" lands on the 4th, at
  // 00:00 UTC. With no zone the same instant is still the 3rd, and 01:00 comes out earlier than
  // the day instant itself. 02:30 on 2025-03-30 does not exist in Rome, and the pre-gap offset +1
  // gives 01:30 UTC (03:30 CEST). 02:30 on 2025-10-26 occurs twice, and the CEST reading gives
  // 00:30 UTC.
  std::vector<Case> cases = {
      {"winter", inRome(2025, 12, 3, 15, 0), "22:00", utc(2025, 12, 3, 21, 0)},
      {"summer", inRome(2025, 7, 1, 0, 0), "22:00", utc(2025, 7, 1, 20, 0)},
      {"date of the day's zone, not of UTC", Time{utc(2025, 12, 3, 23, 30), rome()}, "01:00",
       utc(2025, 12, 4, 0, 0)},
      {"no zone is UTC", Time{utc(2025, 12, 3, 23, 30), nullptr}, "01:00", utc(2025, 12, 3, 1, 0)},
      {"skipped by spring-forward: moved later by the gap", inRome(2025, 3, 30), "02:30",
       utc(2025, 3, 30, 1, 30)},
      {"repeated by fall-back: the first occurrence", inRome(2025, 10, 26), "02:30",
       utc(2025, 10, 26, 0, 30)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<Time> got = ScheduledAt(tc.day, tc.backupTime);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Instant, tc.want);
    EXPECT_EQ(got->Zone, tc.day.Zone);
  }
}

TEST_F(ScheduleTest, WorkingDays) {
  // 2025-12-01 is a Monday; bit i of the mask selects weekday i from Monday.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("weekday index " + std::to_string(i));
    // Noon on 2025-12-01 + i runs Monday to Sunday, matching bit i.
    Time day = inRome(2025, 12, 1 + i, 12);
    Settings only;
    only.Weekdays = std::int64_t(1) << i;
    Settings allBut;
    allBut.Weekdays = 127 & ~(std::int64_t(1) << i);
    EXPECT_TRUE(IsWorkingDay(day, only));
    EXPECT_FALSE(IsWorkingDay(day, allBut));
  }

  struct Case {
    std::string name;
    std::vector<std::string> holidays;
    Time day;
    bool want;
  };
  // Holidays are compared as exact text with the ISO date of the day in its own zone: "2025-12-3"
  // never matches, and 23:30 UTC on the 3rd counts as Rome's 4th.
  std::vector<Case> cases = {
      {"listed date", {"2025-12-03"}, inRome(2025, 12, 3, 12), false},
      {"other date", {"2025-12-04"}, inRome(2025, 12, 3, 12), true},
      {"written without leading zeros never matches", {"2025-12-3"}, inRome(2025, 12, 3, 12), true},
      {"compared with the date in the day's zone",
       {"2025-12-04"},
       Time{utc(2025, 12, 3, 23, 30), rome()},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings s;
    s.Weekdays = 127;
    s.Holidays = tc.holidays;
    EXPECT_EQ(IsWorkingDay(tc.day, s), tc.want);
  }
}

TEST_F(ScheduleTest, NthWorkingDayOfMonth) {
  Settings s;
  s.Weekdays = 31;
  s.Holidays = {"2025-11-04"};
  struct Case {
    std::string name;
    Time day;
    int n;
    bool want;
  };
  // November 2025 starts on a Saturday; the 4th is a holiday.
  std::vector<Case> cases = {
      {"weekend before the first working day", inRome(2025, 11, 2), 2, false},
      {"first working day", inRome(2025, 11, 3), 1, true},
      {"first working day is not the second", inRome(2025, 11, 3), 2, false},
      {"a holiday is no working day at all", inRome(2025, 11, 4), 2, false},
      {"the day after the holiday is the second", inRome(2025, 11, 5), 2, true},
      {"the third", inRome(2025, 11, 6), 3, true},
  };
  // A holiday fails for every n. Counting skips both the weekend and the holiday, so Wednesday the
  // 5th is the second working day.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(NthWorkingDayOfMonth(tc.day, tc.n, s), tc.want);
  }
}

TEST_F(ScheduleTest, DatesAndTexts) {
  struct Case {
    std::string name;
    Time t;
    std::string wantDate;
    std::string wantText;
  };
  // The fraction is printed only when non-zero, with trailing zeros removed (1.5 s gives "01.5").
  // West of Greenwich the offset prints with a minus sign and the date falls on the previous day.
  std::vector<Case> cases = {
      {"rome in winter", Time{utc(2025, 12, 3, 21, 0), rome()}, "2025-12-03",
       "2025-12-03 22:00:00 +0100 CET"},
      {"rome's date is ahead of UTC's", Time{utc(2025, 12, 3, 23, 30), rome()}, "2025-12-04",
       "2025-12-04 00:30:00 +0100 CET"},
      {"utc", Time{utc(2025, 12, 3, 23, 30), nullptr}, "2025-12-03",
       "2025-12-03 23:30:00 +0000 UTC"},
      {"fraction of a second",
       Time{utc(2025, 7, 1, 10, 0) + std::chrono::milliseconds(1500), rome()}, "2025-07-01",
       "2025-07-01 12:00:01.5 +0200 CEST"},
      {"west of greenwich", Time{utc(2025, 1, 2, 3, 0), LoadZone("America/New_York")}, "2025-01-01",
       "2025-01-01 22:00:00 -0500 EST"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsoDate(tc.t), tc.wantDate);
    EXPECT_EQ(tc.t.String(), tc.wantText);
  }
  Cycle c{"day", Time{utc(2025, 12, 3, 23, 30), rome()}, true};
  // Day() is the cycle's date in its own zone, not in UTC.
  EXPECT_EQ(c.Day(), "2025-12-04");
}

TEST(Settings, MaxDurationAndRunsDs) {
  struct Case {
    std::int64_t hours;
    nanoseconds want;
  };
  // Zero and negative hours give zero. Hours whose nanoseconds would overflow a 64-bit count give
  // nanoseconds::max() instead of wrapping.
  for (const Case& tc : std::vector<Case>{
           {0, nanoseconds::zero()},
           {-3, nanoseconds::zero()},
           {1, hours(1)},
           {6, hours(6)},
           {std::numeric_limits<std::int64_t>::max(), nanoseconds::max()},
       }) {
    SCOPED_TRACE("hours " + std::to_string(tc.hours));
    Settings s;
    s.MaxDurationHours = tc.hours;
    EXPECT_EQ(s.MaxDuration(), tc.want);
  }
  // Only both switches together run ds.
  for (auto [enabled, cycle, want] : std::vector<std::tuple<bool, bool, bool>>{
           {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}}) {
    Settings s;
    s.DsEnabled = enabled;
    s.DsCycle = cycle;
    EXPECT_EQ(s.RunsDs(), want) << "dsEnabled " << enabled << " dsCycle " << cycle;
  }
}

// An enormous window must not overflow: its end lands far in the future. Both day cycles,
// 2025-12-02 and 2025-12-03 at 22:00 UTC, are then still open at 23:00.
TEST(Settings, HugeWindowSaturates) {
  Settings s;
  s.ExecWindowHours = std::numeric_limits<std::int64_t>::max();
  Time at{utc(2025, 12, 3, 22), nullptr};
  Time end = ExecWindowEnd(at, s);
  EXPECT_GT(end.Instant, utc(2200, 1, 1));
  s.Weekdays = 127;
  s.BackupTime = "22:00";
  s.DailyAlternateEnabled = true;
  std::vector<Cycle> due = DueCycles(Time{utc(2025, 12, 3, 23), nullptr}, s);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(due[0].Open);
  EXPECT_TRUE(due[1].Open);
}

TEST(Settings, DecodeReadsTheServersKeys) {
  // A null holiday reads as an empty string; the unknown nested key is ignored; a negative
  // maxDurationHours is kept as given.
  auto j = nlohmann::json::parse(R"({
    "weekdays": 31, "backupTime": "22:00", "holidays": ["2025-12-25", null],
    "continuousEnabled": true, "dailyAlternateEnabled": true, "weeklyAlternateEnabled": true,
    "monthlyEnabled": true, "dsEnabled": true, "dsCycle": true,
    "execWindowHours": 3, "maxDurationHours": -2,
    "somethingNew": {"nested": [1, 2]}
  })");
  Result<Settings> got = DecodeSettings(j);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Settings want;
  want.Weekdays = 31;
  want.BackupTime = "22:00";
  want.Holidays = {"2025-12-25", ""};
  want.ContinuousEnabled = want.DailyAlternateEnabled = want.WeeklyAlternateEnabled = true;
  want.MonthlyEnabled = want.DsEnabled = want.DsCycle = true;
  want.ExecWindowHours = 3;
  want.MaxDurationHours = -2;
  EXPECT_EQ(*got, want);

  // The encoder writes every key in the server's order and reads back the same.
  EXPECT_EQ(EncodeSettings(want).dump(),
            R"({"weekdays":31,"backupTime":"22:00","holidays":["2025-12-25",""],)"
            R"("continuousEnabled":true,"dailyAlternateEnabled":true,)"
            R"("weeklyAlternateEnabled":true,"monthlyEnabled":true,"dsEnabled":true,)"
            R"("dsCycle":true,"execWindowHours":3,"maxDurationHours":-2})");
  // Round trip: dumping the encoder's output and decoding it gives the same Settings.
  Result<Settings> back = DecodeSettings(nlohmann::json::parse(EncodeSettings(want).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, want);
}

TEST(Settings, DecodeEmptyAndWrongValues) {
  struct Case {
    std::string name;
    std::string json;
    std::string wantInErr;  // empty: decodes to the zero settings
  };
  // A null object, an empty object and all-null keys all give default Settings. Each error names
  // the offending key in quotes, and for array elements also the index. The type checks are
  // strict: text, a fraction, a number beyond the 64-bit range, or 1 for a switch are all refused.
  std::vector<Case> cases = {
      {"null object", "null", ""},
      {"empty object", "{}", ""},
      {"every key null",
       R"({"weekdays":null,"backupTime":null,"holidays":null,"monthlyEnabled":null,)"
       R"("execWindowHours":null,"maxDurationHours":null})",
       ""},
      {"not an object", "[1]", "object"},
      {"weekdays as text", R"({"weekdays":"31"})", "\"weekdays\""},
      {"fractional hours", R"({"execWindowHours":1.5})", "\"execWindowHours\""},
      {"integer beyond range", R"({"maxDurationHours":18446744073709551615})",
       "\"maxDurationHours\""},
      {"time as number", R"({"backupTime":2200})", "\"backupTime\""},
      {"holidays as text", R"({"holidays":"2025-12-25"})", "\"holidays\""},
      {"holiday as number", R"({"holidays":[20251225]})", "\"holidays[0]\""},
      {"switch as number", R"({"dsCycle":1})", "\"dsCycle\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<Settings> got = DecodeSettings(nlohmann::json::parse(tc.json));
    if (tc.wantInErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, Settings{});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(tc.wantInErr), std::string::npos) << got.error().Text();
    }
  }
}

// The server's answer carries the schedule as a nested, possibly null, object.
TEST(Settings, DecodesInsideAnAnswer) {
  struct Case {
    std::string name;
    std::string json;
    std::optional<std::int64_t> wantWeekdays;  // none: no schedule
  };
  for (const Case& tc : std::vector<Case>{
           {"schedule present", R"({"schedule":{"weekdays":31},"timezone":"Europe/Rome"})", 31},
           {"schedule null", R"({"schedule":null,"timezone":""})", std::nullopt},
           {"schedule missing", R"({"timezone":""})", std::nullopt},
       }) {
    SCOPED_TRACE(tc.name);
    std::optional<Settings> schedule;
    // ReadField into an optional leaves it empty for a null or missing value; otherwise it decodes
    // the nested object, and an error names the inner key.
    Error err = ReadField(nlohmann::json::parse(tc.json), "schedule", schedule);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(schedule.has_value(), tc.wantWeekdays.has_value());
    if (schedule) {
      EXPECT_EQ(schedule->Weekdays, *tc.wantWeekdays);
    }
  }
  std::optional<Settings> schedule;
  Error err =
      ReadField(nlohmann::json::parse(R"({"schedule":{"dsCycle":"yes"}})"), "schedule", schedule);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("\"dsCycle\""), std::string::npos) << err.Text();
}

TEST_F(ScheduleTest, Zones) {
  const SysTime now = utc(2025, 12, 3, 22, 10);
  EXPECT_EQ(LoadZone("Europe/Rome")->name(), "Europe/Rome");
  // The empty name, an unknown name, a path with elements starting with '.', and wrong case with a
  // trailing space all load nothing; InZone then falls back to the machine's zone.
  for (std::string name : {"", "Nowhere/Atlantis", "../../../etc/passwd", "europe/rome "}) {
    SCOPED_TRACE("zone \"" + name + "\"");
    EXPECT_EQ(LoadZone(name), nullptr);
    EXPECT_EQ(InZone(now, name), (Time{now, LocalZone()}));
  }
  Time t = InZone(now, "Europe/Rome");
  EXPECT_EQ(t.Instant, now);
  // Loaded zones are kept for the life of the process, so the same name gives the same pointer and
  // zones can be compared by address.
  EXPECT_EQ(t.Zone, rome());
  // 22:10 UTC on 2025-12-03 is already the 4th in Tokyo.
  EXPECT_EQ(IsoDate(InZone(now, "Asia/Tokyo")), "2025-12-04");
}

#ifndef _WIN32
// The machine's zone follows TZ the way the C library does.
TEST_F(ScheduleTest, LocalZoneFollowsTZ) {
  const char* old = std::getenv("TZ");
  // The original TZ, or its absence, is saved so that the end of the test can restore it for the
  // rest of the process.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  struct Case {
    std::string tz;
    std::string wantName;  // empty: UTC
  };
  for (const Case& tc :
       std::vector<Case>{{"Asia/Tokyo", "Asia/Tokyo"}, {":Europe/Rome", "Europe/Rome"}, {"", ""}}) {
    SCOPED_TRACE("TZ=" + tc.tz);
    setenv("TZ", tc.tz.c_str(), 1);
    const TimeZone* zone = LocalZone();
    EXPECT_EQ(zone ? zone->name() : "", tc.wantName);
    // An empty zone name is not a valid name, so InZone falls back to LocalZone and must agree
    // with it.
    EXPECT_EQ(InZone(utc(2025, 1, 1), "").Zone, zone);
  }

  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}
#endif

}  // namespace
}  // namespace tavo::schedule
