#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "backup/schedule/schedule_internal.h"

namespace tavo::schedule {
namespace {

// The seconds since the epoch of a SYSTEMTIME, by the system's own conversion.
std::int64_t epochSeconds(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  ULARGE_INTEGER u{};
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

// Without TZ, the machine's zone is the rule Windows gives, and its offset
// is the one Windows applies, in winter and in summer.
TEST(ZoneWin, TheMachinesZoneIsTheOneWindowsApplies) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  _putenv_s("TZ", "");
  SetEnvironmentVariableW(L"TZ", nullptr);
  const TimeZone* zone = internal::LocalZone();
  if (saved) _putenv_s("TZ", saved->c_str());
  ASSERT_NE(zone, nullptr);
  for (WORD month : {1, 7}) {
    SCOPED_TRACE(month);
    SYSTEMTIME utc{2026, month, 0, 15, 12, 0, 0, 0};
    SYSTEMTIME local{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    const std::int64_t offset = epochSeconds(local) - epochSeconds(utc);
    EXPECT_EQ(zone->At(epochSeconds(utc)).offset, offset);
  }
}

}  // namespace
}  // namespace tavo::schedule
