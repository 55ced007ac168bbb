// tavo-devices run as a program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "common/process.h"
#include "devices/build/build.h"

namespace tavo::devices {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = TAVO_DEVICES_PROGRAM;
  spec.args = std::move(args);
  spec.stdoutTo = Output::kCapture;
  spec.stderrTo = Output::kCapture;
  auto p = Start(Context::Background(), std::move(spec));
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  if (!p) return {};
  auto st = p->Wait();
  Outcome r;
  r.code = st ? st->code : -1;
  r.out = p->CapturedStdout();
  r.err = p->CapturedStderr();
  return r;
}

TEST(Program, VersionPrintsTheBuildText) {
  for (const std::string flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    const Outcome r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, build::String() + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Nothing else is built yet: no option may pretend to work.
TEST(Program, EverythingElseIsRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-inventory"},
      {"-addr", "127.0.0.1:1", "-serverid", std::string(96, 'a')},
      {"version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not built yet"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tavo::devices
