/*
 * Unit tests of the sealing result and its helpers that touch no files. They build Seal and Folder
 * values by hand and check four things: how Allows weighs Sealed against Blocked, how
 * Folder::result gathers hold-ups, notes and problems into a Seal, how reason words another
 * owner's access, and how LogSeal writes a Seal through a swapped log output and clock.
 */
#include "backup/config/seal.h"
#include "backup/config/config_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/log.h"

namespace tavo::config {
namespace {

using namespace internal;

using ::testing::ElementsAre;

// A use is allowed only when the pass sealed and none of the asked bits is in Blocked, so asking
// for two uses with one of them blocked is refused.
TEST(Seal, AllowsOnlyWhatASealedPassDidNotHoldUp) {
  struct {
    std::string name;
    bool sealed;
    Use blocked, use;
    bool want;
  } cases[] = {
      {"sealed, nothing held up", true, 0, UseBackups, true},
      {"sealed, another use held up", true, UseRemoteAssistance, UseBackups, true},
      {"sealed, this use held up", true, UseBackups | UseAgentLog, UseAgentLog, false},
      {"sealed, one of two asked held up", true, UseDevicesLog, UseBackups | UseDevicesLog, false},
      {"not sealed", false, 0, UseBackups, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seal s;
    s.Sealed = c.sealed;
    s.Blocked = c.blocked;
    EXPECT_EQ(s.Allows(c.use), c.want);
  }
}

// The first three owners get a read or change wording chosen by the flags, with change winning
// when both are set; the last owner is named in the reason instead.
TEST(Seal, ReasonsNameWhoElseHadAccess) {
  struct {
    std::string owner;
    bool readable, changeable;
    std::string want;
  } cases[] = {
      {"S-1-5-18", true, false, "let other accounts read it"},
      {"S-1-5-32-544", true, true, "let other accounts change it"},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", false, true,
       "let other accounts change it"},
      {"S-1-22-1-1000", true, true, R"(belonged to "S-1-22-1-1000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(reason(c.owner, c.readable, c.changeable), c.want);
  }
}

// A hold-up with use 0 blocks nothing and becomes the pass's problem, so the seal still holds; the
// others are formatted with their arguments and their uses are joined into Blocked.
TEST(Seal, HoldUpsWithoutAUseAreProblems) {
  Folder f;
  f.block(UseRemoteAssistance, "{} b", 2);
  f.block(0, "lost {}", "x");
  f.block(UseBackups, "a {}", 1);
  f.note("n");
  const Seal s = f.result(Error());
  EXPECT_TRUE(s.Sealed);
  EXPECT_EQ(s.Blocked, UseBackups | UseRemoteAssistance);
  EXPECT_THAT(s.Why, ElementsAre("2 b", "a 1")) << "sorted as bytes";
  EXPECT_THAT(s.Notes, ElementsAre("n"));
  EXPECT_EQ(s.Err.Text(), "lost x");
}

TEST(Seal, ProblemsAreJoinedOncePerLine) {
  const Error a = Error::New("a"), b = Error::New("b");
  const Error joined = Join({a, b});

  Folder none;
  EXPECT_TRUE(none.result(Error()).Err.ok());

  Folder one;
  one.problem(joined);
  const Seal s1 = one.result(Error());
  EXPECT_EQ(s1.Err, joined) << "a single joined error goes on as it is";

  // stop is passed both as a problem and as the result's error, yet it appears only once, after
  // the two lines of the joined error, and Is still finds each part.
  Folder two;
  two.problem(joined);
  const Error stop = Error::New("sealing: no");
  two.problem(stop);
  const Seal s2 = two.result(stop);
  EXPECT_FALSE(s2.Sealed);
  EXPECT_EQ(s2.Err.Text(), "a\nb\nsealing: no");
  EXPECT_TRUE(Is(s2.Err, a) && Is(s2.Err, stop));
}

// Keeps each written line and reports success, so the test can read the log's output back.
class Lines : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    got.emplace_back(line);
    return {};
  }
  std::vector<std::string> got;
};

TEST(Seal, LogSealWritesNotesHoldUpsAndEachProblemLine) {
  // Output and clock are swapped for the test and put back afterwards; the fixed clock gives every
  // line the zero-time stamp.
  auto lines = std::make_shared<Lines>();
  auto previous = SetLogOutput(lines);
  auto clock = SetLogClock([] { return std::chrono::system_clock::time_point{}; });
  Seal s;
  s.Notes = {"n1", "n2"};
  s.Why = {"w"};
  s.Exposed = {"/k.key"};
  s.Warnings = {"warned"};
  s.Err = Join({Error::New("p1"), Error::New("p2")});
  LogSeal(s);
  SetLogClock(clock);
  SetLogOutput(previous);
  // Exposed and Warnings write nothing here; notes come first, then hold-ups under "held up:",
  // then each line of the joined error.
  EXPECT_THAT(lines->got, ElementsAre("1970/01/01 00:00:00 agent folder: n1\n",
                                      "1970/01/01 00:00:00 agent folder: n2\n",
                                      "1970/01/01 00:00:00 agent folder: held up: w\n",
                                      "1970/01/01 00:00:00 agent folder: p1\n",
                                      "1970/01/01 00:00:00 agent folder: p2\n"));
}

// Matching ignores case and accepts a rotated log name; the quarantine and a temporary file name
// map to no use.
TEST(Seal, UsesOfTopLevelNames) {
  EXPECT_EQ(useOf("STATE"), UseBackups);
  EXPECT_EQ(useOf("Devices"), UseRemoteAssistance);
  EXPECT_EQ(useOf("agent.log.1"), UseAgentLog);
  EXPECT_EQ(useOf("tavo-devices.log"), UseDevicesLog);
  EXPECT_EQ(useOf("quarantine"), 0u);
  EXPECT_EQ(useOf("agent.json.tmp-1-1"), 0u);
  for (const std::string& name : knownNames()) EXPECT_NE(useOf(name), 0u) << name;
  EXPECT_EQ(knownNames().size(), 8u);
}

}  // namespace
}  // namespace tavo::config
