/*
 * Converts the maximum duration setting to nanoseconds, and maps Settings to and from the server's
 * JSON object. DecodeJSON chains one FieldReader read per key and returns the reader's error.
 * EncodeSettings writes every key in a fixed order.
 */
#include <cstdint>

#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"
#include "common/json.h"

namespace tavo::schedule {

std::chrono::nanoseconds Settings::MaxDuration() const {
  using std::chrono::nanoseconds;
  if (MaxDurationHours < 1) return nanoseconds::zero();
  // 3.6e12 nanoseconds per hour. nanoseconds::max() divided by this is 2562047 hours. Larger
  // values would overflow the multiplication, so they saturate.
  constexpr std::int64_t kNsPerHour = 3'600'000'000'000;
  if (MaxDurationHours > nanoseconds::max().count() / kNsPerHour) return nanoseconds::max();
  return nanoseconds(MaxDurationHours * kNsPerHour);
}

Error DecodeJSON(const nlohmann::json& j, Settings& s) {
  FieldReader r(j);
  r.Read("weekdays", s.Weekdays)
      .Read("backupTime", s.BackupTime)
      .Read("holidays", s.Holidays)
      .Read("continuousEnabled", s.ContinuousEnabled)
      .Read("dailyAlternateEnabled", s.DailyAlternateEnabled)
      .Read("weeklyAlternateEnabled", s.WeeklyAlternateEnabled)
      .Read("monthlyEnabled", s.MonthlyEnabled)
      .Read("dsEnabled", s.DsEnabled)
      .Read("dsCycle", s.DsCycle)
      .Read("execWindowHours", s.ExecWindowHours)
      .Read("maxDurationHours", s.MaxDurationHours);
  return r.Err();
}

Result<Settings> internal::DecodeSettings(const nlohmann::json& j) {
  Settings s;
  if (Error err = DecodeValue(j, s, ""); err) return err;
  return s;
}

// ordered_json keeps insertion order, so the dump lists the keys in the server's order.
nlohmann::ordered_json EncodeSettings(const Settings& s) {
  nlohmann::ordered_json j;
  j["weekdays"] = s.Weekdays;
  j["backupTime"] = s.BackupTime;
  j["holidays"] = s.Holidays;
  j["continuousEnabled"] = s.ContinuousEnabled;
  j["dailyAlternateEnabled"] = s.DailyAlternateEnabled;
  j["weeklyAlternateEnabled"] = s.WeeklyAlternateEnabled;
  j["monthlyEnabled"] = s.MonthlyEnabled;
  j["dsEnabled"] = s.DsEnabled;
  j["dsCycle"] = s.DsCycle;
  j["execWindowHours"] = s.ExecWindowHours;
  j["maxDurationHours"] = s.MaxDurationHours;
  return j;
}

}  // namespace tavo::schedule
