// The test appliance's management server, agent side (tools/appliance/
// agents.py): its ServerID and address, how it misbehaves, the nodes that
// proved themselves with what they reported, every connection with its
// events, and messages or a drop sent to a node.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/process.h"
#include "support/appliance.h"

namespace tavo::testsupport::agents {

struct Server {
  std::string addr;      // "127.0.0.1:<port>"
  std::string serverID;  // 96 hexadecimal digits
  // {"server", "serverId", "meshId"}: what enrolment offers to point at it.
  nlohmann::json devices;
};
Result<Server> Info(Appliance& a);

// Sets behaviour keys (see agents.py): authRequest, authVerify, coreHash,
// coreOk, early, closeAfterCoreOk.
Error Behave(Appliance& a, const nlohmann::json& behaviour);
// Ends every connection and forgets nodes, connections and behaviour.
Error Reset(Appliance& a);

// Every node that proved itself: {"nodeId", "connected", "connection",
// "authInfo", "coreinfo", "netinfo", "sysinfo", "connects", ...}.
Result<nlohmann::json> Nodes(Appliance& a);
// Every connection: {"id", "stage", "nodeId", "refused", "closed", "events"}.
Result<nlohmann::json> Connections(Appliance& a);

// Waits until `pred` holds for the nodes (or the connections).
Result<nlohmann::json> WaitNodes(Appliance& a, const std::function<bool(const nlohmann::json&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
Result<nlohmann::json> WaitConnections(Appliance& a,
                                       const std::function<bool(const nlohmann::json&)>& pred,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sends a JSON value (as text, opcode 1, or binary, 2) to a node's
// connection; `target` is {"nodeId": ...} or {"connection": ...}.
Error SendJSON(Appliance& a, nlohmann::json target, const nlohmann::json& value, int opcode = 1);
// Sends frames in mgmt.py's form.
Error SendFrames(Appliance& a, nlohmann::json target, const nlohmann::json& frames);
// Ends the node's connection.
Error Drop(Appliance& a, const std::string& nodeID);

// Has the appliance ask a connected node for a relay tunnel (tools/appliance/
// relay.py): {"nodeId", "consent", "username", "realname", "sessionid",
// "soptions", "value"}; answers {"id", "operatorUrl", "operatorPath", "value"}.
Result<nlohmann::json> OpenTunnel(Appliance& a, const nlohmann::json& request);
// Every tunnel: {"id", "state", "nodeConnected", "operatorConnected",
// "frames", "bytes", "closedBy", "closeReason", ...}.
Result<nlohmann::json> Tunnels(Appliance& a);

// tools/operator run as a person runs it against `a` (its --appliance folder
// given), with `input` on its standard input; killed after `limit`.
struct OperatorRun {
  ExitStatus status;
  std::string out;
  std::string err;
};
Result<OperatorRun> RunOperator(Appliance& a, const std::vector<std::string>& args,
                                std::string_view input = "",
                                std::chrono::seconds limit = std::chrono::seconds(60));

// tools/operator started with its standard input and output on the terminal
// `tty` (a pseudo-terminal's slave), as a person runs it in a window: it
// switches the terminal to raw mode and reads the window's size from it. Its
// standard error is captured; it is killed when `ctx` ends.
Result<Process> StartOperatorOn(const Context& ctx, Appliance& a, const std::string& tty,
                                const std::vector<std::string>& args);

// A suite whose tests share one appliance: its agents listener is reset and
// its address read before each test.
class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Appliance::Start();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    appliance_ = a->release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(appliance_, nullptr);
    ASSERT_FALSE(Reset(app()));
    auto info = Info(app());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    server_ = *info;
  }
  static Appliance& app() { return *appliance_; }

  inline static Appliance* appliance_ = nullptr;
  Server server_;
};

}  // namespace tavo::testsupport::agents
