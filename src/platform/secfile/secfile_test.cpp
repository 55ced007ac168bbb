/*
 * Checks how temporary names are formed: tempName joins the target path, a process ID and a
 * sequence number, and nextTempName draws the sequence from a counter that each process starts at
 * 1. The counter is shared by every path in a process, so only a fresh process can show where it
 * starts.
 */
#include "platform/secfile/secfile.h"
#include "platform/secfile/secfile_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/os.h"

namespace tavo::secfile {
namespace {

using namespace internal;

// Each case gives a path, a process ID and a sequence, and tempName must append ".tmp-<pid>-<seq>"
// to the path unchanged. The last case uses the largest 64-bit sequence, 18446744073709551615,
// which must be printed in full.
TEST(TempName, TargetProcessAndSequence) {
  struct {
    std::string path;
    std::int64_t pid;
    std::uint64_t seq;
    std::string want;
  } cases[] = {
      {R"(C:\x\agent.json)", 4242, 1, R"(C:\x\agent.json.tmp-4242-1)"},
      {R"(C:\x\agent.json)", 4242, 2, R"(C:\x\agent.json.tmp-4242-2)"},
      {"/var/lib/tavo/agent/state/ledger.json", 7, 18446744073709551615u,
       "/var/lib/tavo/agent/state/ledger.json.tmp-7-18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tempName(c.path, c.pid, c.seq), c.want);
  }
}

// A death test runs in a fresh process, whose counter starts anew.
TEST(TempNameDeathTest, AProcessCountsFromOne) {
  // The threadsafe style starts the test binary again to run the statement, so the counter is
  // fresh. The first call must get 1 and the second must get 2 even though the second path
  // differs, which shows the count belongs to the process and not to the path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string pid = std::to_string(os::ProcessID());
        const bool ok = nextTempName("agent.json") == "agent.json.tmp-" + pid + "-1" &&
                        nextTempName("jobs.json") == "jobs.json.tmp-" + pid + "-2";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::secfile
