// Remote assistance as a support engineer uses it: `tavo-agent install`
// against an appliance that offers it, `tavo-agent run`, the supervisor
// starts `tavo-devices`, and tools/operator reaches the machine through the
// appliance's relay for a file session — lists "/", uploads a file, downloads
// it again, renames and deletes it. Stopping the agent leaves no device agent
// behind.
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

TEST_F(RemoteE2E, FileSessionThroughTheRelay) {
  ASSERT_FALSE(appliance_->SetState({{"devices", server_.devices}}));
  auto install = start({"install", "--no-service", "--yes", "--server",
                        fmt::format("127.0.0.1:{}", appliance_->Port("enroll")), "--username",
                        "admin", "--password", "tavo-admin-password", "--paths", dir().string()});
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

  // Stopping the agent ends the device agent and everything it started.
  const std::string program = (fs::path(TAVO_AGENT_BIN).parent_path() / "tavo-devices").string();
  EXPECT_EQ(processesWith({program, "-state"}).size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(agent_->Pid()), SIGTERM), 0);
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 0) << agent_->CapturedStderr();
  EXPECT_TRUE(processesWith({program, "-state"}).empty());
}

}  // namespace
}  // namespace tavo
