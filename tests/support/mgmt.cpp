/*
 * Drives the test appliance's management listener through its control API. Each function makes one
 * or more Calls to paths under /control/mgmt and returns any failure of those calls as the Error.
 * Latest and WaitFrames poll the connection list every 20 ms until their condition holds or the
 * deadline passes, then fetch the full record with Get. decode turns each JSON record into a
 * Connection and its ClientFrames.
 */
#include "support/mgmt.h"

#include "common/context.h"
#include "common/crypto.h"

namespace tavo::testsupport::mgmt {

using namespace std::chrono_literals;

namespace {

// Missing fields fall back to defaults. path and sni are read only when they are strings, so a
// null sni stays unset. A payload that is not valid Base64 fails the whole decode.
Result<Connection> decode(const nlohmann::json& j) {
  Connection c;
  c.id = j.value("id", "");
  if (j["path"].is_string()) c.path = j["path"];
  if (j["sni"].is_string()) c.sni = j["sni"].get<std::string>();
  c.upgraded = j.value("upgraded", false);
  c.closed = j.value("closed", false);
  c.request = j.value("request", nlohmann::json());
  c.violations = j.value("violations", nlohmann::json::array());
  for (const auto& f : j.value("frames", nlohmann::json::array())) {
    ClientFrame cf;
    cf.seq = f.value("seq", std::int64_t{0});
    cf.fin = f.value("fin", false);
    cf.rsv = f.value("rsv", 0);
    cf.opcode = f.value("opcode", 0);
    cf.masked = f.value("masked", false);
    cf.length = f.value("length", std::uint64_t{0});
    cf.lengthForm = f.value("lengthForm", 0);
    cf.sha256 = f.value("sha256", "");
    cf.head = f.value("head", "");
    if (f.contains("payloadBase64")) {
      auto p = crypto::Base64Decode(f["payloadBase64"].get<std::string>());
      if (!p) return p.error();
      cf.payload = std::move(*p);
    }
    c.frames.push_back(std::move(cf));
  }
  return c;
}

}  // namespace

Result<std::vector<Connection>> Connections(Appliance& a) {
  auto list = a.Call("GET", "/control/mgmt/connections");
  if (!list) return list.error();
  std::vector<Connection> out;
  // Each summary's id is fetched in full, so a single failed Get fails the whole list.
  for (const auto& s : *list) {
    auto c = Get(a, s.value("id", ""));
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Connection> Latest(Appliance& a, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto list = a.Call("GET", "/control/mgmt/connections");
    if (!list) return list.error();
    // The list's last entry is taken, and its record is fetched by id.
    if (!list->empty()) return Get(a, list->back().value("id", ""));
    // The deadline is checked after a fetch, so a zero timeout still makes one attempt.
    if (SteadyClock::now() > deadline)
      return Error::New("no connection reached the management listener");
    Sleep(Context::Background(), 20ms);
  }
}

Result<Connection> Get(Appliance& a, const std::string& id) {
  auto j = a.Call("GET", "/control/mgmt/connections/" + id);
  if (!j) return j.error();
  return decode(*j);
}

Result<Connection> WaitFrames(Appliance& a, const std::string& id, std::size_t n,
                              std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The summaries carry the count; the frames themselves are fetched once.
    auto list = a.Call("GET", "/control/mgmt/connections");
    if (!list) return list.error();
    std::size_t count = 0;
    for (const auto& s : *list) {
      // An id missing from the list leaves count at 0, so an n of 0 goes straight to Get.
      if (s.value("id", "") == id) count = s.value("frameCount", std::size_t{0});
    }
    if (count >= n) return Get(a, id);
    if (SteadyClock::now() > deadline) {
      // The error gives both counts, for example "2 frames recorded, 3 awaited".
      return Error::New(fmt::format("{} frames recorded, {} awaited", count, n));
    }
    Sleep(Context::Background(), 20ms);
  }
}

// Only the call's error is kept; any body the listener sends back is dropped.
Error Send(Appliance& a, const std::string& id, const nlohmann::json& frames, bool close) {
  return a
      .Call("POST", "/control/mgmt/connections/" + id + "/send",
            nlohmann::json{{"frames", frames}, {"close", close}})
      .err();
}

Error Pause(Appliance& a, const std::string& id, bool paused) {
  return a
      .Call("POST", "/control/mgmt/connections/" + id + "/pause",
            nlohmann::json{{"paused", paused}})
      .err();
}

Error QueueAnswer(Appliance& a, const nlohmann::json& answer) {
  return a.Call("POST", "/control/mgmt/answers", answer).err();
}

Error Reset(Appliance& a) { return a.Call("DELETE", "/control/mgmt").err(); }

// Only the port comes from the appliance; the host is always loopback.
std::string Address(Appliance& a) { return fmt::format("127.0.0.1:{}", a.Port("mgmt")); }

}  // namespace tavo::testsupport::mgmt
