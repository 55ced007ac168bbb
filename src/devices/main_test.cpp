// tavo-devices run as a program.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "common/context.h"
#include "common/process.h"
#include "devices/build/build.h"
#include <nlohmann/json.hpp>

namespace tavo::devices {
namespace {

// code stays -1 when the program could not be started or gave no exit status. A check for 0 or 2
// then fails instead of passing.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Starts the built program with both streams captured and waits for it. A failure to start is
// recorded as a test failure, and the empty Outcome it returns makes the caller's checks fail too.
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
  // The single-dash and double-dash spellings must behave the same.
  for (const std::string flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    const Outcome r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, build::String() + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// A bad command line ends with 2 and says why on standard error alone.
TEST(Program, BadCommandLinesEndWith2) {
  struct Case {
    std::vector<std::string> args;
    // Only a prefix is checked, because some messages go on with text from the system, such as the
    // reason opening "/" as a log file failed.
    std::string wantErr;  // a prefix
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"version"}, "argomento inatteso: \"version\"\n"},
      {{}, "servono -addr e -serverid\n"},
      {{"-addr", "127.0.0.1:1", "-serverid", std::string(95, 'a')},
       "ServerID non valido: servono 96 caratteri esadecimali\n"},
      {{"-log", "/", "-inventory"}, "apertura del log: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can only match at the start, so this checks that the text starts with
    // the prefix.
    EXPECT_EQ(r.err.rfind(c.wantErr, 0), 0u) << r.err;
  }
}

// The three messages, each a JSON object indented by two blanks, in their
// order, and nothing else.
TEST(Program, InventoryPrintsTheThreeMessages) {
  const Outcome r = run({"-inventory"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string heads[] = {"=== coreinfo ===\n", "=== netinfo ===\n", "=== sysinfo ===\n"};
  std::size_t at = 0;
  // Each header must begin exactly at at. Its body runs up to the next header, or to the end of
  // the output for the last one.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(heads[i]);
    ASSERT_EQ(r.out.compare(at, heads[i].size(), heads[i]), 0) << r.out;
    const std::size_t start = at + heads[i].size();
    const std::size_t end = i < 2 ? r.out.find(heads[i + 1], start) : r.out.size();
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string body = r.out.substr(start, end - start);
    // The body must open with "{", a line feed, two blanks and the quote of a key, which is what
    // the two-blank indent looks like.
    ASSERT_EQ(body.rfind("{\n  \"", 0), 0u) << body;
    // With exceptions turned off, bad JSON gives a discarded value rather than a throw, so
    // is_object reports it.
    const nlohmann::json msg = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(msg.is_object()) << body;
    // A header is 17 bytes: dropping "=== " (4) and " ===\n" (5) leaves the 8 bytes of "coreinfo".
    const std::string action = heads[i].substr(4, heads[i].size() - 9);
    EXPECT_EQ(msg["action"], action);
    // Moving at to the end of this body means the next header must follow it directly, with
    // nothing in between.
    at = end;
  }
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "line ends are bare line feeds";
}

#ifndef _WIN32
// -inventory needs no network at all: in a network namespace of its own,
// without even a loopback interface up, it prints the three messages.
TEST(Program, InventoryNeedsNoNetwork) {
  // Creating a network namespace needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  auto unshare = LookPath("unshare");
  if (!unshare) GTEST_SKIP() << unshare.error().Text();
  ProcessSpec spec;
  spec.program = *unshare;
  // unshare -n runs the program in a new network namespace. The test expects exit code 0 even
  // though "x" is not a 96-character ServerID.
  spec.args = {"-n", TAVO_DEVICES_PROGRAM, "-inventory", "-addr", "127.0.0.1:1", "-serverid", "x"};
  spec.stdoutTo = Output::kCapture;
  spec.stderrTo = Output::kCapture;
  auto p = Start(Context::Background(), std::move(spec));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << p->CapturedStderr();
  const std::string out = p->CapturedStdout();
  const auto core = out.find("=== coreinfo ===\n{\n");
  const auto net = out.find("=== netinfo ===\n{\n");
  const auto sys = out.find("=== sysinfo ===\n{\n");
  // coreinfo must open the output, and the three headers must appear in order.
  EXPECT_EQ(core, 0u) << out;
  EXPECT_NE(net, std::string::npos) << out;
  EXPECT_NE(sys, std::string::npos) << out;
  EXPECT_LT(core, net);
  EXPECT_LT(net, sys);
}
#endif

}  // namespace
}  // namespace tavo::devices
