/*
 * Checks the zone code against readings computed independently: Rome and its Vatican link from the
 * platform's database, both inside the compiled table and past it by the rule. It also covers
 * wall-clock readings in the spring gap and the autumn repeat, which footer rules are accepted or
 * refused, and Windows rules read back through ZoneFromRule. Crafted zone files are built by
 * zoneFile from a Spec with one field changed per case, so each refusal in ParseZoneFile is
 * reached on its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"
#include "support/matchers.h"

namespace tavo::schedule {
namespace {

using internal::LoadZone;
using internal::ParseZoneFile;
using internal::ParseZoneRule;
using internal::WindowsZoneDate;
using internal::WindowsZoneRule;
using internal::ZoneFromRule;
using testsupport::IsOk;

// Seconds since the epoch of a UTC reading, computed apart from the code under test.
std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  // Day arithmetic from the date library plus hours and minutes; utc(2026, 3, 29, 1) is 01:00 UTC,
  // the instant Rome's clocks go from 02:00 CET to 03:00 CEST.
  return std::chrono::duration_cast<std::chrono::seconds>(
             (date::sys_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi))
                 .time_since_epoch())
      .count();
}

// The changes of Europe/Rome around `change`: CET before and CEST after in
// spring, the other way round in autumn.
void expectChange(const TimeZone* zone, std::int64_t change, int before, std::string abbrevBefore, int after,
                  std::string abbrevAfter) {
  // Stops the test here, because every check below dereferences the zone.
  ASSERT_NE(zone, nullptr);
  // One second before and exactly at the change: a period starts at its start, inclusive.
  EXPECT_EQ(zone->At(change - 1).offset, before);
  EXPECT_EQ(zone->At(change - 1).abbrev, abbrevBefore);
  EXPECT_EQ(zone->At(change).offset, after);
  EXPECT_EQ(zone->At(change).abbrev, abbrevAfter);
}

// The zone database this platform reads (on Windows the one the program
// carries) gives Rome's changes at the same instants as on every machine:
// within the compiled table and, past its end in 2037, by the zone's rule.
TEST(Zone, RomeChangesAtTheSameInstants) {
  const TimeZone* rome = LoadZone("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  struct Case {
    std::string name;
    std::int64_t change;
    int before, after;
  };
  // 2040-03-25 and 2040-10-28 are the last Sundays of their months, so these cases go through the
  // rule branch of around.
  for (const Case& c : std::vector<Case>{
           {"2026 spring", utc(2026, 3, 29, 1), 3600, 7200},
           {"2026 autumn", utc(2026, 10, 25, 1), 7200, 3600},
           {"2040 spring, by the rule", utc(2040, 3, 25, 1), 3600, 7200},
           {"2040 autumn, by the rule", utc(2040, 10, 28, 1), 7200, 3600},
       }) {
    SCOPED_TRACE(c.name);
    expectChange(rome, c.change, c.before, c.before == 3600 ? "CET" : "CEST", c.after,
                 c.after == 3600 ? "CET" : "CEST");
  }
  // A link of the database leads to its zone.
  const TimeZone* vatican = LoadZone("Europe/Vatican");
  ASSERT_NE(vatican, nullptr);
  // July falls in summer time, so the linked zone must give CEST's 7200.
  EXPECT_EQ(vatican->At(utc(2026, 7, 1)).offset, 7200);
}

// Readings on the wall clock: the spring gap and the autumn repeat of 2026.
TEST(Zone, ReadingsAroundTheChanges) {
  const TimeZone* rome = LoadZone("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  struct Case {
    std::string name;
    std::int64_t reading;
    int want;
  };
  // Each reading is a local wall-clock time written as if it were UTC. In the gap, 02:30 is at or
  // past the CET period's end (01:00 UTC + 3600 = 02:00) but before the CEST start on its own
  // clock (03:00), so 3600 is returned. In the repeat, 02:30 is before CEST's end on its own clock
  // (01:00 UTC + 7200 = 03:00), so CEST's 7200 wins.
  for (const Case& c : std::vector<Case>{
           {"before the gap", utc(2026, 3, 29, 1, 59), 3600},
           {"in the gap: the offset before it", utc(2026, 3, 29, 2, 30), 3600},
           {"after the gap", utc(2026, 3, 29, 3, 0), 7200},
           {"repeated hour: the first occurrence", utc(2026, 10, 25, 2, 30), 7200},
           {"after the repeat", utc(2026, 10, 25, 3, 0), 3600},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rome->OffsetBefore(c.reading).count(), c.want);
  }
}

TEST(Zone, Rules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // "CE-1" fails because a name needs three letters, and "CET-25" because standard hours stop at
  // 24. "CET-1CEST" fails because daylight time needs its dates, and J0 because Julian days start
  // at 1. "/168" fails because change times stop at 167 hours, and the trailing "x" because the
  // rule must end after its end date. "XXX3EDT4,J60/25,300" passes: an explicit daylight offset, a
  // Julian day with a 25-hour time, and a plain day of the year.
  for (const Case& c : std::vector<Case>{
           {"CET-1CEST,M3.5.0,M10.5.0/3", true},
           {"<+0530>-5:30", true},
           {"EST5EDT,M3.2.0,M11.1.0", true},
           {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true},
           {"XXX3EDT4,J60/25,300", true},
           {"", false},
           {"CET", false},
           {"CE-1", false},
           {"CET-25", false},
           {"CET-1CEST", false},
           {"CET-1CEST,M13.5.0,M10.5.0", false},
           {"CET-1CEST,M3.6.0,M10.5.0", false},
           {"CET-1CEST,M3.5.7,M10.5.0", false},
           {"CET-1CEST,J0,J365", false},
           {"CET-1CEST,M3.5.0,M10.5.0/168", false},
           {"CET-1CEST,M3.5.0,M10.5.0x", false},
           {"<C\x1b[31m>-1", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseZoneRule(c.text).has_value(), c.ok);
  }
}

// Sydney: daylight time across the new year, standard time in the middle.
TEST(Zone, RuleAcrossTheYearEnd) {
  auto sydney = ZoneFromRule("Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_THAT(sydney, IsOk());
  // The only table period starts at kMinStart, so the rule decides; the October 2025 start is
  // among the periods because around generates from two years back.
  EXPECT_EQ(sydney->At(utc(2026, 1, 1)).offset, 11 * 3600);
  EXPECT_EQ(sydney->At(utc(2026, 1, 1)).abbrev, "AEDT");
  EXPECT_EQ(sydney->At(utc(2026, 7, 1)).offset, 10 * 3600);
  // 2026-04-05 03:00 AEDT = 2026-04-04 16:00 UTC; 2026-10-04 02:00 AEST = 2026-10-03 16:00 UTC.
  EXPECT_EQ(sydney->At(utc(2026, 4, 4, 16) - 1).offset, 11 * 3600);
  EXPECT_EQ(sydney->At(utc(2026, 4, 4, 16)).offset, 10 * 3600);
  EXPECT_EQ(sydney->At(utc(2026, 10, 3, 16) - 1).offset, 10 * 3600);
  EXPECT_EQ(sydney->At(utc(2026, 10, 3, 16)).offset, 11 * 3600);
}

// The machine's zone on Windows: the rule written from what the system
// gives, read back as the same changes as the database's.
TEST(Zone, WindowsRules) {
  // Fields in the order changeDate fills them: year, month, day of week, day (5 meaning the last
  // week), hour, minute, second; year 0 marks a yearly rule.
  const WindowsZoneDate lastSundayOctober3{0, 10, 0, 5, 3, 0, 0};
  const WindowsZoneDate lastSundayMarch2{0, 3, 0, 5, 2, 0, 0};
  struct Case {
    std::string name;
    int bias, standardBias, daylightBias;
    WindowsZoneDate standard, daylight;
    std::string want;
  };
  // For central Europe, the standard west offset is -60, giving "<+01>-01:00", and the daylight
  // one is -120, giving "<+02>-02:00". The daylight date comes first in the rule. An empty date or
  // a date with a year fails fit, so only the standard part is written.
  for (const Case& c : std::vector<Case>{
           {"central Europe", -60, 0, -60, lastSundayOctober3, lastSundayMarch2,
            "<+01>-01:00<+02>-02:00,M3.5.0/02:00:00,M10.5.0/03:00:00"},
           {"India, no daylight time", -330, 0, 0, {}, {}, "<+0530>-05:30"},
           {"Newfoundland", 210, 0, -60, {0, 11, 0, 1, 2, 0, 0}, {0, 3, 0, 2, 2, 0, 0},
            "<-0330>+03:30<-0230>+02:30,M3.2.0/02:00:00,M11.1.0/02:00:00"},
           {"dates of one year only", -60, 0, -60, {2026, 10, 0, 25, 3, 0, 0}, lastSundayMarch2,
            "<+01>-01:00"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string rule = WindowsZoneRule(c.bias, c.standardBias, c.daylightBias, c.standard, c.daylight);
    EXPECT_EQ(rule, c.want);
    EXPECT_THAT(ZoneFromRule("Local", rule), IsOk());
  }
  auto local = ZoneFromRule("Local", WindowsZoneRule(-60, 0, -60, lastSundayOctober3, lastSundayMarch2));
  ASSERT_THAT(local, IsOk());
  // The abbreviations are the bracketed names WindowsZoneRule wrote, without their brackets.
  expectChange(&*local, utc(2026, 3, 29, 1), 3600, "+01", 7200, "+02");
  expectChange(&*local, utc(2026, 10, 25, 1), 7200, "+02", 3600, "+01");
}

// ---- Crafted zone files ----------------------------------------------------------

std::string be(std::uint64_t v, int bytes) {
  // Most significant byte first, as the Reader expects: be(0x0102, 4) gives 00 00 01 02.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

struct Type {
  std::int32_t offset;
  std::uint8_t dst, abbrev;
};

// By default, one transition at 2000 moves from type 0 (offset 3600, "AAA" at character 0) to type
// 1 (offset 7200, daylight, "BBB" at character 4). The footer rule has no daylight part, so the
// last period holds after the table.
struct Spec {
  std::vector<std::int64_t> times = {utc(2000, 1, 1)};
  std::vector<std::uint8_t> index = {1};
  std::vector<Type> types = {{3600, 0, 0}, {7200, 1, 4}};
  std::string chars = std::string("AAA\0BBB\0", 8);
  std::string footer = "\nAAA-1\n";
  char version = '2';
};

// The three zeros are the isut, isstd and leap counts, so no indicator or leap bytes follow a
// block.
std::string header(char version, std::size_t times, std::size_t types, std::size_t chars) {
  return std::string("TZif") + version + std::string(15, '\0') + be(0, 4) + be(0, 4) + be(0, 4) +
         be(times, 4) + be(types, 4) + be(chars, 4);
}

std::string zoneFile(const Spec& s) {
  // A minimal 32-bit block (one type, one character), then the 64-bit one.
  std::string out = header(s.version, 0, 1, 1) + std::string(6, '\0') + std::string(1, '\0');
  out += header(s.version, s.times.size(), s.types.size(), s.chars.size());
  for (std::int64_t t : s.times) out += be(static_cast<std::uint64_t>(t), 8);
  for (std::uint8_t i : s.index) out += static_cast<char>(i);
  for (const Type& t : s.types) {
    out += be(static_cast<std::uint32_t>(t.offset), 4) + static_cast<char>(t.dst) + static_cast<char>(t.abbrev);
  }
  return out + s.chars + s.footer;
}

TEST(ZoneFile, ReadsACraftedFile) {
  auto zone = ParseZoneFile("Test", zoneFile(Spec{}));
  ASSERT_THAT(zone, IsOk());
  EXPECT_EQ(zone->At(utc(1999, 6, 1)).abbrev, "AAA");
  EXPECT_EQ(zone->At(utc(1999, 6, 1)).offset, 3600);
  EXPECT_EQ(zone->At(utc(2000, 1, 1)).abbrev, "BBB");
  // The footer rule has no daylight time, so around adds nothing after the table and BBB's 7200
  // continues.
  EXPECT_EQ(zone->At(utc(2030, 1, 1)).offset, 7200);
}

TEST(ZoneFile, RefusesMalformedFiles) {
  struct Case {
    std::string name;
    std::string data;
  };
  auto with = [](auto change) {
    Spec s;
    change(s);
    return zoneFile(s);
  };
  const std::string good = zoneFile(Spec{});
  // "truncated" cuts the 7-byte footer and 5 of the 8 characters, so the 64-bit block no longer
  // fits. Version '\0' is below '2'. "bad footer rule" names daylight time without dates. Index 2
  // and abbreviation index 8 each equal their count. Without the end byte, "BBB" runs off the
  // characters. The escape bytes fail abbrevChar. "no types" fails the header's count check.
  std::vector<Case> cases = {
      {"empty", ""},
      {"not a zone file", "TZjf" + good.substr(4)},
      {"version 1", with([](Spec& s) { s.version = '\0'; })},
      {"truncated", good.substr(0, good.size() - 12)},
      {"no footer", with([](Spec& s) { s.footer = ""; })},
      {"footer without its end", with([](Spec& s) { s.footer = "\nAAA-1"; })},
      {"bad footer rule", with([](Spec& s) { s.footer = "\nAAA-1BBB\n"; })},
      {"transitions out of order",
       with([](Spec& s) {
         // Descending times are refused before the indexes are read.
         s.times = {utc(2001, 1, 1), utc(2000, 1, 1)};
         s.index = {1, 0};
       })},
      {"transition beyond any calendar",
       with([](Spec& s) { s.times = {std::numeric_limits<std::int64_t>::max()}; })},
      {"transition to an unknown type", with([](Spec& s) { s.index = {2}; })},
      {"offset beyond 26 hours", with([](Spec& s) { s.types[1].offset = 27 * 3600; })},
      {"abbreviation outside the characters", with([](Spec& s) { s.types[1].abbrev = 8; })},
      {"abbreviation without its end", with([](Spec& s) { s.chars = std::string("AAA\0BBB", 7); })},
      {"control characters in an abbreviation",
       with([](Spec& s) { s.chars = std::string("AAA\0\x1b[2J\0", 8); })},
      {"no types", with([](Spec& s) {
         s.types.clear();
         s.times.clear();
         s.index.clear();
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseZoneFile("Test", c.data).has_value());
  }
}

TEST(ZoneFile, NamesOutsideTheDatabaseAreRefused) {
  for (std::string name : std::vector<std::string>{"/etc/localtime", "Europe/../../etc/passwd", "Europe//Rome", ".hidden",
                           "Europe/Rome\n", "C:\\Windows", std::string(256, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(internal::ValidZoneName(name));
    EXPECT_EQ(LoadZone(name), nullptr);
  }
  EXPECT_TRUE(internal::ValidZoneName("America/Argentina/Buenos_Aires"));
  // A '+' and several levels of directories are allowed in valid names.
  EXPECT_TRUE(internal::ValidZoneName("Etc/GMT+5"));
}

}  // namespace
}  // namespace tavo::schedule
