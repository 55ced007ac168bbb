#include "support/agents.h"

#include "common/context.h"

namespace tavo::testsupport::agents {

using namespace std::chrono_literals;

Result<Server> Info(Appliance& a) {
  auto j = a.Call("GET", "/control/agents");
  if (!j) return j.error();
  return Server{j->value("addr", ""), j->value("serverId", ""), (*j)["devices"]};
}

Error Behave(Appliance& a, const nlohmann::json& behaviour) {
  return a.Call("PATCH", "/control/agents/behaviour", behaviour).err();
}

Error Reset(Appliance& a) { return a.Call("DELETE", "/control/agents").err(); }

Result<nlohmann::json> Nodes(Appliance& a) { return a.Call("GET", "/control/agents/nodes"); }

Result<nlohmann::json> Connections(Appliance& a) {
  return a.Call("GET", "/control/agents/connections");
}

namespace {

Result<nlohmann::json> waitOn(Appliance& a, const char* what,
                              const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  nlohmann::json last;
  for (;;) {
    auto j = a.Call("GET", what);
    if (!j) return j.error();
    last = *j;
    if (pred(last)) return last;
    if (SteadyClock::now() > until) {
      return Error::New(fmt::format("waited in vain on {}: {}", what, last.dump()));
    }
    Sleep(Context::Background(), 50ms);
  }
}

}  // namespace

Result<nlohmann::json> WaitNodes(Appliance& a,
                                 const std::function<bool(const nlohmann::json&)>& pred,
                                 std::chrono::milliseconds limit) {
  return waitOn(a, "/control/agents/nodes", pred, limit);
}

Result<nlohmann::json> WaitConnections(Appliance& a,
                                       const std::function<bool(const nlohmann::json&)>& pred,
                                       std::chrono::milliseconds limit) {
  return waitOn(a, "/control/agents/connections", pred, limit);
}

Error SendJSON(Appliance& a, nlohmann::json target, const nlohmann::json& value, int opcode) {
  target["json"] = value;
  target["opcode"] = opcode;
  return a.Call("POST", "/control/agents/send", target).err();
}

Error SendFrames(Appliance& a, nlohmann::json target, const nlohmann::json& frames) {
  target["frames"] = frames;
  return a.Call("POST", "/control/agents/send", target).err();
}

Error Drop(Appliance& a, const std::string& nodeID) {
  return a.Call("POST", "/control/agents/drop", nlohmann::json{{"nodeId", nodeID}}).err();
}

}  // namespace tavo::testsupport::agents
