/*
 * Tests for crash points: how the TAVO_CRASH_POINT text is parsed, that the process dies by
 * SIGKILL on exactly the n-th matching Reach and on no other point or subject, and that Arm
 * removes the variable from the environment. The killing cases run as gtest death tests, so only a
 * child process dies.
 */
#include "common/crashpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <optional>

#include "common/os.h"

namespace tavo::crashpoint {
namespace {

TEST(CrashPoint, ParseTarget) {
  struct Case {
    std::string name, text;
    std::optional<Target> want;
  };
  const std::vector<Case> cases = {
      {"point and count", "secfile.synced:3", Target{"secfile.synced", 3}},
      {"with a subject", "secfile.synced/jobs.json:1", Target{"secfile.synced/jobs.json", 1}},
      {"the last colon counts", "a:b:2", Target{"a:b", 2}},
      {"zero never comes", "secfile.synced:0", std::nullopt},
      {"no count", "secfile.synced", std::nullopt},
      {"empty count", "secfile.synced:", std::nullopt},
      {"no point", ":4", std::nullopt},
      {"signed count", "p:-1", std::nullopt},
      {"count with text after it", "p:2x", std::nullopt},
      {"count too large", "p:99999999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseTarget(c.text);
    // Presence is compared first so that both optionals are dereferenced only when both hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->point, c.want->point);
    EXPECT_EQ(got->n, c.want->n);
  }
}

// The process dies on the armed visit and not before; other points and
// other subjects do not count. (Windows ends it with exit code 137 instead.)
#ifndef _WIN32
TEST(CrashPointDeathTest, KillsOnTheArmedVisitOnly) {
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name, armed;
    int visitsBeforeDeath;  // -1: never dies
  };
  // "secfile.synced/ledger.json" matches because its length, 26, equals 14 + 1 + 11 for point,
  // slash and subject, and both halves compare equal; "agent.json" fails the subject compare.
  const std::vector<Case> cases = {
      {"the third visit", "secfile.synced:3", 2},
      {"the first visit", "secfile.synced:1", 0},
      {"the point with its subject", "secfile.synced/ledger.json:2", 1},
      {"another subject", "secfile.synced/agent.json:1", -1},
      {"another point", "secfile.replaced:1", -1},
      {"a prefix of the point", "secfile.sync:1", -1},
  };
  // Each visit reaches the point for ledger.json, then another point.
  const auto visit = [] {
    Reach("secfile.synced", "ledger.json");
    // Never matches any armed case, so it shows that other points leave the count alone.
    Reach("secfile.written", "ledger.json");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      // ArmFor resets visits to zero, so each case counts from its own first visit.
      ArmFor(ParseTarget(c.armed));
      for (int i = 0; i < 5; ++i) {
        visit();
        // These stderr lines are what the death matchers read to see how many visits were lived
        // through.
        std::fprintf(stderr, "survived %d\n", i);
      }
      std::exit(0);
    };
    if (c.visitsBeforeDeath < 0) {
      // All five visits pass, so stderr ends with "survived 4".
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "survived 4");
    } else {
      // The visits the process lived through, and not one more.
      const std::string lived = c.visitsBeforeDeath == 0
                                    ? std::string("^$")
                                    : "survived " + std::to_string(c.visitsBeforeDeath - 1) + "\n$";
      // E.g. "secfile.synced:3" kills on the third visit, after "survived 1"; for the first visit
      // nothing is printed, hence "^$".
      EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGKILL), lived);
    }
  }
  // Leaves the module disarmed with no visits counted for the tests that follow.
  ArmFor(std::nullopt);
}
#endif

TEST(CrashPoint, ArmTakesTheVariableOutOfTheEnvironment) {
  struct Case {
    std::string name, value;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"a target", "seal.quarantine:2", true},
      {"garbage", "seal.quarantine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::Setenv(std::string(kVariable), c.value);
    Arm();
    EXPECT_EQ(os::Getenv(std::string(kVariable)), "");
    // Armed, a visit is counted (the second would kill); unarmed nothing is.
    Reach("seal.quarantine");
    // "seal.quarantine:2" is armed and one visit is counted; the garbage value fails ParseTarget,
    // so Reach returns before counting.
    EXPECT_EQ(Visits(), c.armed ? 1u : 0u);
    // Disarms before the next case, whose Reach would otherwise be the second visit and kill the
    // process.
    ArmFor(std::nullopt);
  }
}

}  // namespace
}  // namespace tavo::crashpoint
