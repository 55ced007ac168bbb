// Time zones from compiled zone files (TZif, version 2 and later): the table
// of transitions and the rule that continues it. Pure functions of bytes; the
// platform files say where the bytes come from.
#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"
#include "common/sync.h"

namespace tavo::schedule {

namespace {

using Period = TimeZone::Period;

constexpr std::int64_t kMinStart = std::numeric_limits<std::int64_t>::min();
// Offsets beyond a day and two hours are not a place on earth.
constexpr std::int32_t kMaxOffset = 26 * 3600;
// Room on either side of an instant for the periods that may decide it.
constexpr std::int64_t kMargin = 3 * 86400;
constexpr std::int64_t kFarTransition = std::int64_t{1} << 59;

// Reads big-endian integers over a byte span; a read past the end sets ok = false.
struct Reader {
  std::string_view data;
  std::size_t at = 0;
  bool ok = true;

  bool has(std::size_t n) const { return ok && data.size() - at >= n; }
  std::uint64_t be(std::size_t n) {
    if (!has(n)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    at += n;
    return v;
  }
  std::string_view take(std::size_t n) {
    if (!has(n)) {
      ok = false;
      return {};
    }
    std::string_view out = data.substr(at, n);
    at += n;
    return out;
  }
};

struct Counts {
  std::uint64_t isut, isstd, leap, time, type, chars;
};

Result<Counts> header(Reader& r, char& version) {
  if (r.take(4) != "TZif") return Error::New("zone data: not a zone file");
  std::string_view v = r.take(1);
  r.take(15);
  Counts c{r.be(4), r.be(4), r.be(4), r.be(4), r.be(4), r.be(4)};
  if (!r.ok) return Error::New("zone data: truncated header");
  version = v[0];
  if (c.type == 0 || c.type > 256 || c.chars == 0 || c.chars > 256 ||
      (c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type)) {
    return Error::New("zone data: bad counts");
  }
  return c;
}

// The size of a data block; the counts are at most 2^32 each, so no overflow.
std::uint64_t blockSize(const Counts& c, std::uint64_t timeSize) {
  return c.time * timeSize + c.time + c.type * 6 + c.chars + c.leap * (timeSize + 4) + c.isstd + c.isut;
}

bool abbrevChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
         ch == '-';
}

// ---- The rule of the footer: std offset [dst [offset] ,start[/time],end[/time]] ----

struct Text {
  std::string_view s;
  std::size_t at = 0;
  bool end() const { return at >= s.size(); }
  char peek() const { return end() ? '\0' : s[at]; }
  bool eat(char ch) {
    if (peek() != ch) return false;
    ++at;
    return true;
  }
  // Digits as a number, at most `maxDigits` of them; none is a failure.
  std::optional<int> number(int maxDigits) {
    int v = 0, n = 0;
    while (!end() && s[at] >= '0' && s[at] <= '9' && n < maxDigits) v = v * 10 + (s[at++] - '0'), ++n;
    if (n == 0) return std::nullopt;
    return v;
  }
};

std::optional<std::string> ruleName(Text& t) {
  std::string out;
  if (t.eat('<')) {
    while (!t.end() && t.peek() != '>') {
      if (!abbrevChar(t.peek())) return std::nullopt;
      out += t.s[t.at++];
    }
    if (!t.eat('>')) return std::nullopt;
  } else {
    while ((t.peek() >= 'A' && t.peek() <= 'Z') || (t.peek() >= 'a' && t.peek() <= 'z')) out += t.s[t.at++];
  }
  if (out.size() < 3 || out.size() > 16) return std::nullopt;
  return out;
}

// [+-]hh[:mm[:ss]] with hours up to maxHours, in seconds.
std::optional<std::int32_t> ruleTime(Text& t, int maxHours) {
  int sign = 1;
  if (t.eat('-')) {
    sign = -1;
  } else {
    t.eat('+');
  }
  auto h = t.number(3);
  if (!h || *h > maxHours) return std::nullopt;
  int m = 0, sec = 0;
  if (t.eat(':')) {
    auto mm = t.number(2);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
    if (t.eat(':')) {
      auto ss = t.number(2);
      if (!ss || *ss > 59) return std::nullopt;
      sec = *ss;
    }
  }
  return sign * (*h * 3600 + m * 60 + sec);
}

std::optional<ZoneRule::Date> ruleDate(Text& t) {
  ZoneRule::Date d;
  if (t.eat('M')) {
    auto m = t.number(2);
    if (!m || *m < 1 || *m > 12 || !t.eat('.')) return std::nullopt;
    auto w = t.number(1);
    if (!w || *w < 1 || *w > 5 || !t.eat('.')) return std::nullopt;
    auto wd = t.number(1);
    if (!wd || *wd > 6) return std::nullopt;
    d.kind = ZoneRule::Date::MonthWeekDay;
    d.month = *m;
    d.week = *w;
    d.weekday = *wd;
  } else if (t.eat('J')) {
    auto n = t.number(3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.kind = ZoneRule::Date::Julian;
    d.day = *n;
  } else {
    auto n = t.number(3);
    if (!n || *n > 365) return std::nullopt;
    d.kind = ZoneRule::Date::DayOfYear;
    d.day = *n;
  }
  d.time = 2 * 3600;
  if (t.eat('/')) {
    auto tm = ruleTime(t, 167);
    if (!tm) return std::nullopt;
    d.time = *tm;
  }
  return d;
}

// The day of `year` a rule date names.
date::sys_days ruleDay(int year, const ZoneRule::Date& d) {
  const date::year y{year};
  switch (d.kind) {
    case ZoneRule::Date::Julian: {
      // 1..365, February 29 never counted.
      int day = d.day - 1;
      if (y.is_leap() && d.day >= 60) ++day;
      return date::sys_days(y / date::January / 1) + date::days(day);
    }
    case ZoneRule::Date::DayOfYear:
      return date::sys_days(y / date::January / 1) + date::days(d.day);
    case ZoneRule::Date::MonthWeekDay:
      break;
  }
  const date::month m{static_cast<unsigned>(d.month)};
  const date::weekday wd{static_cast<unsigned>(d.weekday)};
  if (d.week == 5) return date::sys_days(y / m / wd[date::last]);
  return date::sys_days(y / m / wd[static_cast<unsigned>(d.week)]);
}

}  // namespace

Result<ZoneRule> internal::ParseZoneRule(std::string_view text) {
  const Error bad = Error::New("zone rule: malformed");
  Text t{text};
  ZoneRule rule;
  auto stdName = ruleName(t);
  auto stdOff = stdName ? ruleTime(t, 24) : std::nullopt;
  if (!stdOff) return bad;
  rule.stdAbbrev = *stdName;
  rule.stdOffset = -*stdOff;
  if (t.end()) return rule;
  auto dstName = ruleName(t);
  if (!dstName) return bad;
  rule.dstAbbrev = *dstName;
  rule.dstOffset = rule.stdOffset + 3600;
  if (t.peek() != ',') {
    auto off = ruleTime(t, 24);
    if (!off) return bad;
    rule.dstOffset = -*off;
  }
  // Daylight saving needs its dates: there is no default worth guessing.
  if (!t.eat(',')) return bad;
  auto start = ruleDate(t);
  if (!start || !t.eat(',')) return bad;
  auto end = ruleDate(t);
  if (!end || !t.end()) return bad;
  rule.start = *start;
  rule.end = *end;
  rule.hasDst = true;
  return rule;
}

std::vector<Period> internal::RulePeriods(const ZoneRule& rule, int firstYear, int lastYear) {
  std::vector<Period> out;
  if (!rule.hasDst) return out;
  for (int y = firstYear; y <= lastYear; ++y) {
    // Each change is written in the wall-clock time in force before it.
    auto at = [&](const ZoneRule::Date& d, std::int32_t before) {
      return std::chrono::duration_cast<std::chrono::seconds>(ruleDay(y, d).time_since_epoch()).count() +
             d.time - before;
    };
    out.push_back({at(rule.start, rule.stdOffset), rule.dstOffset, rule.dstAbbrev, true});
    out.push_back({at(rule.end, rule.dstOffset), rule.stdOffset, rule.stdAbbrev, false});
  }
  std::stable_sort(out.begin(), out.end(), [](const Period& a, const Period& b) { return a.start < b.start; });
  return out;
}

Result<TimeZone> internal::ParseZoneFile(std::string name, std::string_view data) {
  if (data.size() > kMaxZoneFile) return Error::New("zone data: too large");
  Reader r{data};
  char version = 0;
  auto v1 = header(r, version);
  if (!v1) return v1.error();
  if (version < '2') return Error::New("zone data: version 1 files are not read");
  // Skip the 32-bit block; the 64-bit one follows with its own header.
  std::uint64_t skip = blockSize(*v1, 4);
  if (skip > data.size() - r.at) return Error::New("zone data: truncated");
  r.at += static_cast<std::size_t>(skip);
  char version2 = 0;
  auto c = header(r, version2);
  if (!c) return c.error();
  if (blockSize(*c, 8) > data.size() - r.at) return Error::New("zone data: truncated");

  std::vector<std::int64_t> times(static_cast<std::size_t>(c->time));
  for (auto& t : times) {
    t = static_cast<std::int64_t>(r.be(8));
    // The compiler of zone files writes nothing earlier than -2^59; so that
    // readings (instant + offset) never overflow, nothing later either.
    if (t < -kFarTransition || t > kFarTransition) return Error::New("zone data: transition out of range");
  }
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] <= times[i - 1]) return Error::New("zone data: transitions out of order");
  }
  std::vector<std::uint8_t> idx(static_cast<std::size_t>(c->time));
  for (auto& i : idx) {
    i = static_cast<std::uint8_t>(r.be(1));
    if (i >= c->type) return Error::New("zone data: transition to an unknown type");
  }
  struct Type {
    std::int32_t offset;
    bool dst;
    std::uint8_t abbrev;
  };
  std::vector<Type> types(static_cast<std::size_t>(c->type));
  for (auto& ty : types) {
    ty.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.be(4)));
    std::uint64_t dst = r.be(1);
    ty.abbrev = static_cast<std::uint8_t>(r.be(1));
    if (ty.offset < -kMaxOffset || ty.offset > kMaxOffset || dst > 1 || ty.abbrev >= c->chars) {
      return Error::New("zone data: bad local time type");
    }
    ty.dst = dst == 1;
  }
  std::string_view chars = r.take(static_cast<std::size_t>(c->chars));
  auto abbrev = [&](std::uint8_t at) -> std::optional<std::string> {
    std::string_view rest = chars.substr(at);
    std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos || nul == 0 || nul > 16) return std::nullopt;
    rest = rest.substr(0, nul);
    if (!std::all_of(rest.begin(), rest.end(), abbrevChar)) return std::nullopt;
    return std::string(rest);
  };
  r.take(static_cast<std::size_t>(c->leap * 12 + c->isstd + c->isut));
  if (!r.ok) return Error::New("zone data: truncated");

  std::vector<Period> periods;
  periods.reserve(times.size() + 1);
  // Before the first transition the first type is in force.
  auto period = [&](std::int64_t start, const Type& ty) -> std::optional<Period> {
    auto a = abbrev(ty.abbrev);
    if (!a) return std::nullopt;
    return Period{start, ty.offset, *a, ty.dst};
  };
  auto first = period(kMinStart, types[0]);
  if (!first) return Error::New("zone data: bad abbreviation");
  periods.push_back(*first);
  for (std::size_t i = 0; i < times.size(); ++i) {
    auto p = period(times[i], types[idx[i]]);
    if (!p) return Error::New("zone data: bad abbreviation");
    periods.push_back(std::move(*p));
  }

  // The footer: the rule for instants after the last transition.
  std::optional<ZoneRule> rule;
  std::string_view rest = data.substr(r.at);
  if (rest.size() < 2 || rest.front() != '\n') return Error::New("zone data: no footer");
  rest.remove_prefix(1);
  std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return Error::New("zone data: no footer");
  if (nl > 0) {
    auto parsed = ParseZoneRule(rest.substr(0, nl));
    if (!parsed) return parsed.error();
    rule = std::move(*parsed);
  }
  return TimeZone(std::move(name), std::move(periods), std::move(rule));
}

std::string internal::WindowsZoneRule(int bias, int standardBias, int daylightBias,
                                      const WindowsZoneDate& standard, const WindowsZoneDate& daylight) {
  // West of UTC in minutes, as the rule writes it; the name shows it east, as "+0530".
  auto offset = [](int west) {
    const char sign = west <= 0 ? '-' : '+';
    const int m = west < 0 ? -west : west;
    return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
  };
  auto name = [](int west) {
    const char sign = west <= 0 ? '+' : '-';
    const int m = west < 0 ? -west : west;
    if (m % 60 == 0) return fmt::format("<{}{:02}>", sign, m / 60);
    return fmt::format("<{}{:02}{:02}>", sign, m / 60, m % 60);
  };
  auto fit = [](const WindowsZoneDate& d) {
    return d.year == 0 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 5 && d.dayOfWeek >= 0 &&
           d.dayOfWeek <= 6 && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 &&
           d.second >= 0 && d.second <= 59;
  };
  auto when = [](const WindowsZoneDate& d) {
    return fmt::format("M{}.{}.{}/{:02}:{:02}:{:02}", d.month, d.day, d.dayOfWeek, d.hour, d.minute, d.second);
  };
  const int stdWest = bias + standardBias, dstWest = bias + daylightBias;
  std::string out = name(stdWest) + offset(stdWest);
  if (!fit(standard) || !fit(daylight) || stdWest == dstWest) return out;
  return out + name(dstWest) + offset(dstWest) + "," + when(daylight) + "," + when(standard);
}

Result<TimeZone> internal::ZoneFromRule(std::string name, std::string_view text) {
  auto rule = ParseZoneRule(text);
  if (!rule) return rule.error();
  std::vector<Period> periods{{kMinStart, rule->stdOffset, rule->stdAbbrev, false}};
  return TimeZone(std::move(name), std::move(periods), std::move(*rule));
}

TimeZone::TimeZone(std::string name, std::vector<Period> periods, std::optional<ZoneRule> rule)
    : name_(std::move(name)), periods_(std::move(periods)), rule_(std::move(rule)) {}

std::vector<Period> TimeZone::around(std::int64_t t) const {
  const std::int64_t from = t - kMargin, to = t + kMargin;
  // The last period of the table that starts at or before `from`, and what follows up to `to`.
  auto it = std::upper_bound(periods_.begin(), periods_.end(), from,
                             [](std::int64_t v, const Period& p) { return v < p.start; });
  if (it != periods_.begin()) --it;
  std::vector<Period> out;
  for (; it != periods_.end() && (out.empty() || it->start <= to); ++it) out.push_back(*it);
  const std::int64_t last = periods_.back().start;
  if (rule_ && rule_->hasDst && to > last) {
    // After the table, the rule goes on; two years back so that the change in
    // force at `from` is always among them.
    const auto day = date::floor<date::days>(date::sys_seconds(std::chrono::seconds(t)));
    const int year = int(date::year_month_day(day).year());
    for (Period& p : internal::RulePeriods(*rule_, year - 2, year + 1)) {
      if (p.start > last && p.start <= to) out.push_back(std::move(p));
    }
  }
  // Keep only the period in force at `from` and what starts after it.
  std::size_t drop = 0;
  while (drop + 1 < out.size() && out[drop + 1].start <= from) ++drop;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  return out;
}

Period TimeZone::At(std::int64_t t) const {
  std::vector<Period> ps = around(t);
  Period found = ps.front();
  for (const Period& p : ps) {
    if (p.start <= t) found = p;
  }
  return found;
}

std::chrono::seconds TimeZone::OffsetBefore(std::int64_t local) const {
  std::vector<Period> ps = around(local);
  // The first period whose end, read on its own clock, is after the reading;
  // when the reading also lies before that period's start on its clock it
  // fell in a gap, and the offset before the gap is the one.
  for (std::size_t k = 0; k < ps.size(); ++k) {
    const bool last = k + 1 == ps.size();
    if (!last && local >= ps[k + 1].start + ps[k].offset) continue;
    if (k > 0 && ps[k].start != kMinStart && local < ps[k].start + ps[k].offset) {
      return std::chrono::seconds(ps[k - 1].offset);
    }
    return std::chrono::seconds(ps[k].offset);
  }
  return std::chrono::seconds(ps.back().offset);
}

namespace {
// Zones stay loaded for the life of the process: a Time keeps a pointer to
// its zone. Only names the database knows are kept, so the map is bounded by it.
Synchronized<std::map<std::string, std::unique_ptr<TimeZone>, std::less<>>>& loaded() {
  static auto* zones = new Synchronized<std::map<std::string, std::unique_ptr<TimeZone>, std::less<>>>();
  return *zones;
}
}  // namespace

const TimeZone* internal::KeepZone(const std::string& key, TimeZone zone) {
  auto zones = loaded().Lock();
  auto it = zones->find(key);
  if (it == zones->end()) it = zones->emplace(key, std::make_unique<TimeZone>(std::move(zone))).first;
  return it->second.get();
}

const TimeZone* internal::FindKeptZone(std::string_view key) {
  auto zones = loaded().Lock();
  auto it = zones->find(key);
  return it == zones->end() ? nullptr : it->second.get();
}

}  // namespace tavo::schedule
