// The console as an operator meets it: tavo-devices runs against the test
// appliance, and tools/operator, in a terminal window of its own, attaches to
// a real console on the node through the appliance's relay.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/context.h"
#include "common/process.h"
#include "common/strings.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/consoles.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace tavo::devices {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;
using testsupport::ChildrenOf;
using testsupport::Eventually;
using testsupport::SleepsWith;
using testsupport::Terminal;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace agents = testsupport::agents;

class ConsoleThroughRelay : public agents::ListenerTest {
 protected:
  // A device agent of its own for each test, connected when the test starts.
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    auto p = Start(Context::Background(),
                   {.program = TAVO_DEVICES_BIN,
                    .args = {"-addr", server_.addr, "-serverid", server_.serverID, "-log", log()}});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    devices_ = std::make_unique<Process>(std::move(*p));
    auto nodes = agents::WaitNodes(*appliance_, [](const json& n) {
      return n.size() == 1 && n[0]["connected"] == true;
    });
    ASSERT_TRUE(nodes.has_value()) << nodes.error().Text() << "\n" << devicesLog();
    node_ = (*nodes)[0]["nodeId"];
  }

  std::string log() const { return dir_ / "tavo-devices.log"; }
  std::string devicesLog() const {
    auto text = os::ReadFile(log());
    return text ? *text : "(no log)";
  }

  // The operator's tool attached to a console on the node, in `window`;
  // it returns once the console is there (the tool has made the window raw).
  std::unique_ptr<Process> attach(Terminal& window) {
    EXPECT_TRUE(window.ok());
    auto p = agents::StartOperatorOn(ctx_, *appliance_, window.path(), {"console", node_});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    if (!p) return nullptr;
    EXPECT_TRUE(Eventually([&] { return window.Raw(); }, 30s))
        << p->CapturedStderr() << "\n" << devicesLog();
    return std::make_unique<Process>(std::move(*p));
  }

  // The device agent's console processes (its only children).
  std::vector<std::int64_t> consoles() const { return ChildrenOf(devices_->Pid()); }

  testsupport::TempDir dir_;
  ~ConsoleThroughRelay() override { cancel_(); }

  // Whatever a test leaves running ends with it, or when it takes too long.
  std::pair<Context, CancelFunc> life_ = WithTimeout(Context::Background(), 240s);
  Context& ctx_ = life_.first;
  CancelFunc& cancel_ = life_.second;
  std::unique_ptr<Process> devices_;
  std::string node_;
};

// Keys typed in the operator's window run on a terminal on the node, whose
// size is the window's and follows it.
TEST_F(ConsoleThroughRelay, TypedCommandsRunOnATerminalOfTheWindowsSize) {
  Terminal window(100, 30);
  auto op = attach(window);
  ASSERT_TRUE(op);
  // The markers are computed, so the echo of the typed line never matches.
  window.Type("echo hi-$((40+2)); test -t 0 && test -t 1 && echo tty-$((1+1)); echo \"$TERM\"\r");
  EXPECT_TRUE(window.WaitFor("hi-42")) << window.Text();
  EXPECT_TRUE(window.WaitFor("tty-2")) << window.Text();
  EXPECT_TRUE(window.WaitFor("\nxterm-256color\r\n")) << window.Text();
  window.Type("stty size\r");
  EXPECT_TRUE(window.WaitFor("30 100\r\n")) << window.Text();

  // The window grows: the tool hears of it and sends the new size.
  const std::size_t mark = window.Size();
  window.Resize(132, 50, op->Pid());
  bool resized = false;
  for (int i = 0; i < 20 && !resized; ++i) {
    window.Type("stty size\r");
    resized = window.WaitFor("50 132\r\n", 1s, mark);
  }
  EXPECT_TRUE(resized) << window.Text().substr(mark);
  EXPECT_THAT(devicesLog(), HasSubstr("100x30"));
}

// Several MiB of output come through complete and in order.
TEST_F(ConsoleThroughRelay, ManyMebibytesArriveWholeAndInOrder) {
  Terminal window(80, 25);
  auto op = attach(window);
  ASSERT_TRUE(op);
  constexpr int kLines = 600000;  // about 4.5 MiB with the terminal's line ends
  window.Type(fmt::format("echo start-$((1+1)); seq 1 {}; echo end-$((1+1))\r", kLines));
  ASSERT_TRUE(window.WaitFor("\nend-2", 180s)) << window.Size();
  std::string text = window.Text();
  std::erase(text, '\r');
  const auto lines = Split(text, "\n");
  // The shell's own controls may share the marker's line.
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return HasSuffix(l, "start-2"); });
  ASSERT_NE(it, lines.end()) << text.substr(0, 400);
  ++it;
  int want = 1;
  for (; it != lines.end() && *it != "end-2"; ++it, ++want) {
    ASSERT_EQ(*it, std::to_string(want));
  }
  EXPECT_EQ(want, kLines + 1);
}

// The operator detaches: the console ends with everything it started. The
// shell exits: the operator is told, and nothing of the console is left.
TEST_F(ConsoleThroughRelay, ClosingFromEitherSideEndsTheConsole) {
  {
    SCOPED_TRACE("operator first");
    const std::string token = testsupport::UniqueNumber();
    Terminal window(80, 25);
    auto op = attach(window);
    ASSERT_TRUE(op);
    window.Type(testsupport::LeaveProcesses(token) + "\r");
    ASSERT_TRUE(Eventually([&] { return SleepsWith(token).size() == 4; }, 20s)) << window.Text();
    EXPECT_EQ(consoles().size(), 1u);
    window.Type("\x1d");  // the tool's detach key, Ctrl-]
    auto st = op->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Success()) << op->CapturedStderr();
    EXPECT_THAT(op->CapturedStderr(), HasSubstr("operator: detached"));
    EXPECT_TRUE(Eventually([&] { return SleepsWith(token).empty(); }, 20s))
        << SleepsWith(token).size() << " left";
    EXPECT_TRUE(Eventually([&] { return consoles().empty(); }, 20s));
  }
  {
    SCOPED_TRACE("console first");
    const std::string token = testsupport::UniqueNumber();
    Terminal window(80, 25);
    auto op = attach(window);
    ASSERT_TRUE(op);
    window.Type(testsupport::LeaveProcesses(token) + "\r");
    ASSERT_TRUE(Eventually([&] { return SleepsWith(token).size() == 4; }, 20s)) << window.Text();
    window.Type("exit\r");
    auto st = op->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Success()) << op->CapturedStderr();
    EXPECT_THAT(op->CapturedStderr(), HasSubstr("operator: the console ended"));
    EXPECT_TRUE(Eventually([&] { return SleepsWith(token).empty(); }, 20s))
        << SleepsWith(token).size() << " left";
    EXPECT_TRUE(Eventually([&] { return consoles().empty(); }, 20s));
  }
  // The device agent is still connected, ready for the next console.
  EXPECT_EQ(::kill(static_cast<pid_t>(devices_->Pid()), 0), 0);
}

// The device agent is killed outright: its consoles and everything they
// started go with it, and the operator's tool ends.
TEST_F(ConsoleThroughRelay, NothingSurvivesTheAgentsSIGKILL) {
  const std::string token = testsupport::UniqueNumber();
  Terminal window(80, 25);
  auto op = attach(window);
  ASSERT_TRUE(op);
  window.Type(testsupport::LeaveProcesses(token) + "\r");
  ASSERT_TRUE(Eventually([&] { return SleepsWith(token).size() == 4; }, 20s)) << window.Text();
  ASSERT_EQ(::kill(static_cast<pid_t>(devices_->Pid()), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return SleepsWith(token).empty(); }, 20s))
      << SleepsWith(token).size() << " left";
  auto st = op->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->signal, SIGKILL) << "the tool did not end by itself";
}

}  // namespace
}  // namespace tavo::devices
