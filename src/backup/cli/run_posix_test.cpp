// The foreground run: the not-enrolled message, and SIGINT/SIGTERM as the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "backup/cli/cli_internal.h"
#include "common/os.h"

namespace tavo::cli {
namespace {

using namespace internal;

TEST(RunVerb, NotEnrolled) {
  const std::string tmp = std::filesystem::temp_directory_path() / "tavo-cli-run-test";
  os::Setenv("ProgramData", tmp);  // in effect unless another test fixed the paths first
  if (std::filesystem::exists(config::ConfigFile())) GTEST_SKIP() << "this machine is enrolled";
  bool ran = false;
  Error err = runForeground(config::Load, [&](const Context&, const config::Config&) {
    ran = true;
    return Error();
  });
  EXPECT_EQ(err.Text(),
            "not enrolled (" + config::ConfigFile() + "): run 'tavo-agent install' first");
  EXPECT_FALSE(ran);
}

TEST(RunVerb, SignalsStopTheRunAndItsResultIsReturned) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const Error result = Error::New("the run's own result");
    config::Config seen;
    Error err = runForeground(
        [] {
          config::Config c;
          c.ClientID = "client-7";
          return Result<config::Config>(c);
        },
        [&](const Context& ctx, const config::Config& cfg) {
          seen = cfg;
          ::raise(sig);
          EXPECT_FALSE(Sleep(ctx, std::chrono::seconds(20))) << "the signal ends the context";
          return result;
        });
    EXPECT_EQ(err, result);
    EXPECT_EQ(seen.ClientID, "client-7");
    // Afterwards the signal's own handling is back.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(RunVerb, StopEndsTheContextWithoutASignal) {
  auto [ctx, stop] = notifyInterrupt(Context::Background());
  EXPECT_FALSE(ctx.Done());
  stop();
  EXPECT_TRUE(ctx.Done());
  stop();  // a second call does nothing
}

}  // namespace
}  // namespace tavo::cli
