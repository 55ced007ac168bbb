// Remote assistance end to end: the appliance offers its management server at
// enrolment, `tavo-agent run` starts `tavo-devices` against it, the node
// keeps the identity of its state folder across the restarts the supervisor
// makes, and stopping the agent ends the device agent. And `tavo-devices`
// alone, as the supervisor or an operator runs it: the 20-second handshake
// limit, the verdict and the exit code.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "devices/identity/identity.h"
#include "e2e/agent_e2e.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;
namespace agents = testsupport::agents;

class DevicesE2E : public AgentE2E {
 protected:
  DevicesE2E() : AgentE2E("tavo-e2e-devices") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    auto info = agents::Info(*appliance_);
    ASSERT_TRUE(info) << info.error().Text();
    server_ = *info;
    makeFolders();
  }

  Result<Process> start(std::string program, std::vector<std::string> args,
                        std::optional<std::vector<std::string>> vars = std::nullopt) {
    return Start(Context::Background(), {.program = std::move(program),
                                         .args = std::move(args),
                                         .env = std::move(vars),
                                         .stdoutTo = Output::kCapture,
                                         .stderrTo = Output::kCapture});
  }

  // The one node, once `pred` holds for it.
  json waitNode(std::chrono::seconds limit, const std::function<bool(const json&)>& pred) {
    auto nodes = agents::WaitNodes(
        *appliance_, [&](const json& n) { return n.size() == 1 && pred(n[0]); }, limit);
    EXPECT_TRUE(nodes) << nodes.error().Text() << "\nagent log:\n"
                       << readFile(base() / "agent.log") << "\ndevice agent log:\n"
                       << readFile(base() / "tavo-devices.log");
    return nodes ? (*nodes)[0] : json();
  }

  agents::Server server_;
};

TEST_F(DevicesE2E, TheAgentRunsTheDeviceAgentAndRestartsIt) {
  // 1. Enrolment offers remote assistance on the appliance's management server.
  ASSERT_FALSE(appliance_->SetState({{"devices", server_.devices}}));
  auto install = start(TAVO_AGENT_BIN,
                       installArgs(dir()),
                       env());
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed && installed->Success()) << install->CapturedStdout();
  auto settings = ParseJSON(readFile(base() / "devices.json"));
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ((*settings)["server"], server_.addr);
  EXPECT_EQ((*settings)["serverId"], server_.serverID);

  // 2. The agent in the foreground starts the device agent, which becomes a
  // node with the identity it keeps in the state folder.
  auto agent = start(TAVO_AGENT_BIN, {"run"}, env());
  ASSERT_TRUE(agent) << agent.error().Text();
  agent_ = std::move(*agent);
  json node = waitNode(60s, [](const json& n) {
    return n["connected"] == true && !n["netinfo"].is_null();
  });
  ASSERT_FALSE(node.is_null());
  const std::string state = (base() / "devices").string();
  auto id = devices::identity::Load(state);
  ASSERT_TRUE(id) << id.error().Text();
  const std::string nodeID = *devices::identity::NodeIDFromPublicKey(id->Key);
  EXPECT_EQ(node["nodeId"], nodeID);
  EXPECT_EQ(node["authInfo"]["agentId"], 1001);
  EXPECT_EQ(node["authInfo"]["meshId"], server_.devices["meshId"]);
  EXPECT_EQ(node["coreinfo"]["action"], "coreinfo");
  // The command line the supervisor gave it.
  const std::string program = (fs::path(TAVO_AGENT_BIN).parent_path() / "tavo-devices").string();
  const std::string log = (base() / "tavo-devices.log").string();
  EXPECT_EQ(processesWith({program, "-addr", server_.addr, "-serverid", server_.serverID,
                           "-meshid", "-state", state, "-log", log})
                .size(),
            1u);

  // 3. The appliance drops the node; the supervisor starts it again after
  // its first restart delay (5 s), with the same identity.
  const auto dropped = SteadyClock::now();
  ASSERT_FALSE(agents::Drop(*appliance_, nodeID));
  node = waitNode(60s, [](const json& n) { return n["connects"] == 2 && n["connected"] == true; });
  const auto back = SteadyClock::now() - dropped;
  EXPECT_EQ(node["nodeId"], nodeID);
  EXPECT_GE(back, 5s);
  EXPECT_LT(back, 30s);
  const std::string agentLog = readFile(base() / "agent.log");
  EXPECT_NE(agentLog.find("remote assistance: client started"), std::string::npos) << agentLog;
  EXPECT_NE(agentLog.find("remote assistance: client exited after "), std::string::npos);
  EXPECT_NE(agentLog.find("exit status 0 — last output: \"ESITO: canale di controllo chiuso "
                          "senza errore\""),
            std::string::npos)
      << agentLog;
  EXPECT_NE(agentLog.find("remote assistance: restarting it in 5s"), std::string::npos);

  // The device agent's log: stamped entries of both runs.
  const auto lines = Split(TrimSpace(readFile(log)), "\n");
  int starts = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                line[16] == ':' && line[19] == ' ');
    starts += line.find(" tavo-devices ") == 19 && line.find(" started, pid ") != std::string::npos;
  }
  EXPECT_EQ(starts, 2) << readFile(log);

  // 4. Stopping the agent ends the device agent too.
  ASSERT_EQ(::kill(static_cast<pid_t>(agent_->Pid()), SIGTERM), 0);
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 0) << agent_->CapturedStdout() << agent_->CapturedStderr();
  EXPECT_TRUE(processesWith({program, "-state", state}).empty());
  waitNode(10s, [](const json& n) { return n["connected"] == false; });
  EXPECT_NE(readFile(base() / "agent.log").find("remote assistance: client stopped with the agent"),
            std::string::npos);
}

// The program as the supervisor runs it, against a server that proves
// itself and never says CoreOk: the handshake ends at 20 seconds, exit 1,
// the verdict in the log (stamped) and on standard error.
TEST_F(DevicesE2E, HandshakeLimitOfTheProgram) {
  ASSERT_FALSE(agents::Behave(*appliance_, {{"coreOk", "never"}}));
  const std::string log = (dir() / "tavo-devices.log").string();
  const auto started = SteadyClock::now();
  auto p = start(TAVO_DEVICES_BIN,
                 {"-addr", server_.addr, "-serverid", server_.serverID, "-log", log});
  ASSERT_TRUE(p) << p.error().Text();
  auto st = p->Wait();
  const auto took = SteadyClock::now() - started;
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, 1);
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 50s);
  const std::string verdict = "ESITO: chiuso — client: lettura interrotta prima della fine: ";
  EXPECT_TRUE(HasPrefix(p->CapturedStderr(), verdict)) << p->CapturedStderr();
  EXPECT_NE(p->CapturedStderr().find("i/o timeout"), std::string::npos) << p->CapturedStderr();
  EXPECT_EQ(p->CapturedStdout(), "");
  const auto lines = Split(TrimSpace(readFile(log)), "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find(" tavo-devices "), std::string::npos);
  EXPECT_EQ(lines.back().find(verdict), 20u) << lines.back();
  auto conns = agents::Connections(*appliance_);
  ASSERT_TRUE(conns);
  EXPECT_EQ(conns->back()["stage"], "established-without-coreOk");
}

// The control channel ends while a tunnel is open (the relay waits for the
// operator): the program ends the tunnel before it exits, so its last words
// are the tunnel's end and then the verdict, and no thread of it is left to
// meet the TLS library's clean-up at exit (which a sanitizer build reports).
TEST_F(DevicesE2E, ATunnelStillOpenEndsBeforeTheProgram) {
  const std::string log = (dir() / "tavo-devices.log").string();
  auto p = start(TAVO_DEVICES_BIN,
                 {"-addr", server_.addr, "-serverid", server_.serverID, "-log", log});
  ASSERT_TRUE(p) << p.error().Text();
  json node = waitNode(30s, [](const json& n) { return n["connected"] == true; });
  ASSERT_FALSE(node.is_null());
  auto tunnel = agents::OpenTunnel(*appliance_, {{"nodeId", node["nodeId"]}});
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  auto waiting = agents::WaitNodes(
      *appliance_,
      [&](const json&) {
        auto t = agents::Tunnels(*appliance_);
        return t && !t->empty() && t->back()["nodeConnected"] == true;
      },
      20s);
  ASSERT_TRUE(waiting) << waiting.error().Text() << readFile(log);

  ASSERT_FALSE(agents::Drop(*appliance_, node["nodeId"]));
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, 0) << p->CapturedStderr();
  EXPECT_EQ(p->CapturedStderr().find("Sanitizer"), std::string::npos) << p->CapturedStderr();
  const std::string text = readFile(log);
  const auto ended = text.find("  tunnel terminato: ");
  const auto verdict = text.find("ESITO: canale di controllo chiuso senza errore");
  ASSERT_NE(ended, std::string::npos) << text;
  ASSERT_NE(verdict, std::string::npos) << text;
  EXPECT_LT(ended, verdict) << text;
}

}  // namespace
}  // namespace tavo
