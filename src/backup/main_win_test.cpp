// The program tavo-agent.exe as a user runs it on Windows: its version, its
// usage and its exit codes, byte for byte what the Linux program gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "common/process.h"

namespace tavo {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args) {
  auto p = Start(Context::Background(), ProcessSpec{.program = TAVO_AGENT_BIN,
                                                    .args = args,
                                                    .stdoutTo = Output::kCapture,
                                                    .stderrTo = Output::kCapture});
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return {};
  auto status = p->Wait();
  EXPECT_TRUE(status) << status.error().Text();
  if (!status) return {};
  return {status->code, p->CapturedStdout(), p->CapturedStderr()};
}

TEST(ProgramWin, VersionUsageAndExitCodes) {
  const std::string usage =
      "usage: tavo-agent {install|run|status|identity|leave|uninstall|update|version}\n"
      "       tavo-agent devices-{configure|status|forget}\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 2, "", usage},
      {{"Version"}, 2, "", usage},
      // Not ASCII, and not in the local code page either: still no verb.
      {{"v\xC3\xA9rsion\xE2\x82\xAC"}, 2, "", usage},
      {{"version"}, 0, "tavo-agent 1.5.0\n", ""},
      {{"--version"}, 0, "tavo-agent 1.5.0\n", ""},
      {{"-v", "extra", "--flag"}, 0, "tavo-agent 1.5.0\n", ""},
      {{"identity"}, 1, "", "error: a server name is required (--server)\n"},
      {{"devices-configure", "--server", "x"},
       1,
       "",
       "error: invalid server \"x\": host:port required\n"},
      // A flag value that is not ASCII reaches the verb as UTF-8.
      {{"devices-configure", "--server", "h\xC3\xA9"},
       1,
       "",
       "error: invalid server \"h\xC3\xA9\": host:port required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(no verb)") : c.args[0]);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tavo
