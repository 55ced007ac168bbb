/*
 * Wraps the appliance's agent control endpoints under /control/agents as plain calls, each sending
 * one request through Appliance::Call and passing on its error or its parsed JSON. The wait
 * helpers repeat a GET until a predicate holds or a deadline passes. The operator helpers build
 * one shell command that execs the Python operator tool with its standard streams pointed at a
 * file or a terminal named by an environment variable. RunOperator waits for that process under a
 * timeout; StartOperatorOn hands the running process back.
 */
#include "support/agents.h"

#include <atomic>

#include "common/context.h"
#include "common/os.h"

namespace tavo::testsupport::agents {

using namespace std::chrono_literals;

Result<Server> Info(Appliance& a) {
  auto j = a.Call("GET", "/control/agents");
  if (!j) return j.error();
  // Missing addr or serverId become empty strings; indexing a non-const JSON object with an absent
  // devices key yields null rather than failing.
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
  // The deadline is checked only after the predicate, so even a zero limit gets one poll; with the
  // default 20 s and 50 ms sleeps that is roughly 400 polls plus call time.
  const auto until = SteadyClock::now() + limit;
  nlohmann::json last;
  for (;;) {
    auto j = a.Call("GET", what);
    // A failed control call ends the wait at once instead of being retried.
    if (!j) return j.error();
    last = *j;
    if (pred(last)) return last;
    if (SteadyClock::now() > until) {
      // The error carries the last body seen, so a test failure shows how far the state got.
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
  // `target` is taken by value, so the caller's object is untouched; {"nodeId":"n1"} is sent as
  // {"nodeId":"n1","json":...,"opcode":1}.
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

Result<nlohmann::json> OpenTunnel(Appliance& a, const nlohmann::json& request) {
  return a.Call("POST", "/control/agents/tunnels", request);
}

Result<nlohmann::json> Tunnels(Appliance& a) { return a.Call("GET", "/control/agents/tunnels"); }

namespace {

// tools/operator run through a shell that first points its standard streams
// with `redirect` (the process launcher gives children the null device as
// standard input), the arguments passed on untouched.
ProcessSpec operatorSpec(Appliance& a, const std::vector<std::string>& args,
                         const std::string& redirect, std::string_view var,
                         std::string_view value) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // With sh -c, the word "sh" becomes $0 and everything after it becomes "$@", so exec replaces
  // the shell with Python and passes every argument through without word splitting; only
  // `redirect` is shell text.
  spec.args = {"-c", "exec \"$@\" " + redirect, "sh", TAVO_PYTHON, "-B",
               std::string(TAVO_TOOLS_DIR) + "/operator", "--appliance", a.Dir()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  std::vector<std::string> env = Environ();
  // The path or tty reaches the redirect through this variable, quoted in the shell text, so a
  // path with spaces or shell characters is never spliced into the command.
  SetEnvEntry(env, var, value);
  // The size of a terminal is the terminal's, not the environment's.
  RemoveEnvEntry(env, "COLUMNS");
  RemoveEnvEntry(env, "LINES");
  spec.env = std::move(env);
  spec.stdoutTo = Output::kCapture;
  spec.stderrTo = Output::kCapture;
  return spec;
}

}  // namespace

Result<OperatorRun> RunOperator(Appliance& a, const std::vector<std::string>& args,
                                std::string_view input, std::chrono::seconds limit) {
  // The atomic counter gives each run its own input file in the fixture folder, also across
  // threads; the files stay until the folder is removed.
  static std::atomic<int> runs{0};
  const std::string in = os::JoinPath(a.Dir(), fmt::format("operator-input-{}", ++runs));
  if (Error err = WriteFile(in, input)) return err;
  // `cancel` is called on every path once the context exists, whether Start fails or the wait
  // returns.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto proc = Start(ctx, operatorSpec(a, args, "< \"$TAVO_OPERATOR_INPUT\"",
                                      "TAVO_OPERATOR_INPUT", in));
  if (!proc) {
    cancel();
    return proc.error();
  }
  auto st = proc->Wait();
  cancel();
  // Only a failed wait is an error; the exit status, whatever it is, goes back to the caller
  // together with the captured output.
  if (!st) return st.error();
  return OperatorRun{*st, proc->CapturedStdout(), proc->CapturedStderr()};
}

Result<Process> StartOperatorOn(const Context& ctx, Appliance& a, const std::string& tty,
                                const std::vector<std::string>& args) {
  // "<>" opens the terminal read-write as standard input and ">&0" duplicates it onto standard
  // output; standard error stays captured as operatorSpec sets it.
  return Start(ctx, operatorSpec(a, args, "<>\"$TAVO_OPERATOR_TTY\" >&0",
                                 "TAVO_OPERATOR_TTY", tty));
}

}  // namespace tavo::testsupport::agents
