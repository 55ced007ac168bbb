// Remote assistance as a support engineer uses it: `tavo-agent install`
// against an appliance that offers it, `tavo-agent run`, the supervisor
// starts `tavo-devices`, and tools/operator reaches the machine through the
// appliance's relay for a file session — lists "/", uploads a file, downloads
// it again, renames and deletes it — and for a console, in a terminal window,
// where a command runs. Stopping the agent leaves no device agent and no
// console process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/consoles.h"
#include "support/log_capture.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
namespace agents = testsupport::agents;

class RemoteE2E : public AgentE2E {
 protected:
  RemoteE2E() : AgentE2E("tavo-e2e-remote") {}

  void SetUp() override {
    auto a = testsupport::Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    auto info = agents::Info(*appliance_);
    ASSERT_TRUE(info) << info.error().Text();
    server_ = *info;
    makeFolders();
  }

  Result<Process> start(std::vector<std::string> args) {
    return Start(Context::Background(), {.program = TAVO_AGENT_BIN,
                                         .args = std::move(args),
                                         .env = env(),
                                         .stdoutTo = Output::kCapture,
                                         .stderrTo = Output::kCapture});
  }

  // One operator command; its standard output when it succeeded.
  std::string op(const std::vector<std::string>& args) {
    auto r = agents::RunOperator(*appliance_, args, "", 30s);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    EXPECT_TRUE(r->status.Success())
        << Join(args, " ") << ": " << r->out << r->err << "\ndevice agent log:\n"
        << readFile(base() / "tavo-devices.log");
    return r->out;
  }

  agents::Server server_;
};

TEST_F(RemoteE2E, FileSessionAndConsoleThroughTheRelay) {
  ASSERT_FALSE(appliance_->SetState({{"devices", server_.devices}}));
  auto install = start(installArgs(dir()));
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed && installed->Success()) << install->CapturedStdout();

  auto agent = start({"run"});
  ASSERT_TRUE(agent) << agent.error().Text();
  agent_ = std::move(*agent);
  auto nodes = agents::WaitNodes(
      *appliance_, [](const json& n) { return n.size() == 1 && n[0]["connected"] == true; }, 60s);
  ASSERT_TRUE(nodes) << nodes.error().Text() << "\n" << readFile(base() / "agent.log");
  const std::string node = (*nodes)[0]["nodeId"];

  // The drives: "/" first.
  const std::string drives = op({"files", node, "ls", ""});
  EXPECT_TRUE(HasPrefix(drives, "drive ")) << drives;
  EXPECT_NE(drives.find(" /\n"), std::string::npos) << drives;
  const std::string root = op({"files", node, "ls", "/"});
  EXPECT_NE(root.find("dir "), std::string::npos) << root;
  EXPECT_NE(root.find(" tmp\n"), std::string::npos) << root;

  // A file of a few blocks, its first byte one that needs escaping.
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 2654435761u) >> 13);
  data[0] = '{';
  const fs::path local = dir() / "local.bin";
  ASSERT_FALSE(testsupport::WriteFile(local.string(), data));
  const fs::path remoteDir = dir() / "remote";
  op({"files", node, "mkdir", remoteDir.string()});
  ASSERT_TRUE(fs::is_directory(remoteDir));
  const std::string remote = (remoteDir / "up.bin").string();
  op({"files", node, "put", local.string(), remote});
  EXPECT_EQ(readFile(remote), data);

  const fs::path back = dir() / "back.bin";
  op({"files", node, "get", remote, back.string()});
  EXPECT_EQ(crypto::SHA256Hex(readFile(back)), crypto::SHA256Hex(data));

  const std::string renamed = (remoteDir / "renamed.bin").string();
  op({"files", node, "mv", remote, renamed});
  EXPECT_FALSE(fs::exists(remote));
  EXPECT_EQ(readFile(renamed), data);
  op({"files", node, "rm", "-r", remoteDir.string()});
  EXPECT_FALSE(fs::exists(remoteDir));

  // The device agent's log tells the session.
  const std::string log = readFile(base() / "tavo-devices.log");
  EXPECT_NE(log.find("  sessione file aperta\n"), std::string::npos) << log;

  const std::string program = (fs::path(TAVO_AGENT_BIN).parent_path() / "tavo-devices").string();
  EXPECT_EQ(processesWith({program, "-state", (base() / "devices").string()}).size(), 1u);

  // A console in the operator's window: a command runs and its output comes
  // back; a background job is left running in it. (The console's first
  // process is a copy of the device agent, with its command line.)
  testsupport::Terminal window(100, 30);
  ASSERT_TRUE(window.ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  auto console = agents::StartOperatorOn(ctx, *appliance_, window.path(), {"console", node});
  ASSERT_TRUE(console) << console.error().Text();
  ASSERT_TRUE(testsupport::Eventually([&] { return window.Raw(); }, 30s))
      << console->CapturedStderr() << readFile(base() / "tavo-devices.log");
  const std::string token = testsupport::UniqueNumber();
  window.Type(fmt::format("sleep 1{} & echo console-$((6*7)); id -un; stty size\r", token));
  EXPECT_TRUE(window.WaitFor("console-42\r\nroot\r\n30 100\r\n")) << window.Text();
  EXPECT_EQ(testsupport::SleepsWith(token).size(), 1u);

  // Stopping the agent ends the device agent and everything it started:
  // the console and its background job too, and the operator is told.
  ASSERT_EQ(::kill(static_cast<pid_t>(agent_->Pid()), SIGTERM), 0);
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 0) << agent_->CapturedStderr();
  EXPECT_TRUE(processesWith({program, "-state"}).empty());
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::SleepsWith(token).empty(); }, 20s));
  auto ended = console->Wait();
  cancel();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->String() << console->CapturedStderr();
  EXPECT_NE(console->CapturedStderr().find("operator: the console ended"), std::string::npos)
      << console->CapturedStderr();
}

}  // namespace
}  // namespace tavo
