// `tavo-agent run` supervising `tavo-devices` while the appliance's
// management server and relay misbehave at random: control channels dropped
// before, during and after the handshake, frames cut in the middle, stalls
// past the device agent's time limits, garbage frames and messages, and
// relays that vanish in the middle of a file download. Inventory requests and
// downloads through the relay are asked for all along; then the faults stop.
//
// First half: faults on both the control channel and the relay (the device
// agent exits and the supervisor brings it back). Second half: faults on the
// relay only, so one device agent process lives through them all and its
// threads and descriptors can be counted against what it held before.
// The device agent must never die of a signal or a sanitizer report, it
// must connect again and answer once the faults stop, no relay session may
// be left behind in it, and its RSS (printed) must stay flat.
//
// TAVO_SOAK_DEVICES_SECONDS (default 60) sets how long the faults last
// (scripts/soak devices SECONDS), TAVO_SOAK_SEED (default 1) their seed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/files_posix.h"
#include "support/soak.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;
namespace agents = testsupport::agents;

// What the test watches of a process: -1 when it is gone.
struct Usage {
  long rssKiB = -1;
  long fds = -1;
  long threads = -1;
};

long entries(const fs::path& dir) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

Usage usageOf(std::int64_t pid) {
  Usage u;
  if (pid <= 0) return u;
  auto status = os::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return u;
  for (const std::string& line : Split(*status, "\n")) {
    if (HasPrefix(line, "VmRSS:")) u.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  u.fds = entries(fmt::format("/proc/{}/fd", pid));
  u.threads = entries(fmt::format("/proc/{}/task", pid));
  return u;
}

// Alive and not a zombie.
bool alive(std::int64_t pid) {
  auto stat = os::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class DevicesFaultsE2E : public AgentE2E {
 protected:
  DevicesFaultsE2E() : AgentE2E("tavo-e2e-devfaults") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    auto info = agents::Info(*appliance_);
    ASSERT_TRUE(info) << info.error().Text();
    server_ = *info;
    makeFolders();
  }

  // The device agent the supervisor runs now, or -1.
  std::int64_t devicesPid() const {
    const std::string program =
        (fs::path(TAVO_AGENT_BIN).parent_path() / "tavo-devices").string();
    auto pids = processesWith({program, "-state", (base() / "devices").string()});
    return pids.size() == 1 ? pids[0] : -1;
  }

  // The connected node's id, waiting up to `limit`; empty when none came.
  std::string connectedNode(std::chrono::seconds limit) {
    auto nodes = agents::WaitNodes(
        *appliance_,
        [](const json& n) { return n.size() == 1 && n[0]["connected"] == true; }, limit);
    return nodes ? (*nodes)[0]["nodeId"].get<std::string>() : std::string();
  }

  // One download through the relay; whether it came whole.
  bool download(const std::string& node, const fs::path& from, const fs::path& to,
                std::chrono::seconds limit) {
    std::error_code ec;
    fs::remove(to, ec);
    auto r = agents::RunOperator(*appliance_, {"files", node, "get", from.string(), to.string()},
                                 "", limit);
    return r && r->status.Success() && readFile(to) == readFile(from);
  }

  // The device agent's usage once it has stopped changing (a tunnel's
  // thread ends a moment after its relay is gone).
  Usage settled(std::int64_t pid) {
    Usage last = usageOf(pid);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(500ms);
      const Usage now = usageOf(pid);
      if (now.fds == last.fds && now.threads == last.threads) return now;
      last = now;
    }
    return last;
  }

  std::string logs() {
    return "\nagent log:\n" + readFile(base() / "agent.log") + "\ndevice agent log:\n" +
           readFile(base() / "tavo-devices.log");
  }

  agents::Server server_;
};

TEST_F(DevicesFaultsE2E, TheDeviceAgentOutlivesServerFaults) {
  const long seconds = testsupport::SoakNumber("TAVO_SOAK_DEVICES_SECONDS", 60);
  const long seed = testsupport::SoakNumber("TAVO_SOAK_SEED", 1);
  std::printf("faults for %ld s, seed %ld\n", seconds, seed);

  ASSERT_FALSE(appliance_->SetState({{"devices", server_.devices}}));
  installAndRun(dir());
  if (HasFatalFailure()) return;
  const std::int64_t agentPid = agent_->Pid();
  ASSERT_FALSE(connectedNode(60s).empty()) << logs();

  // What the downloads fetch: a few hundred KiB, so that a relay may vanish
  // in the middle.
  const fs::path payload = dir() / "payload.bin";
  std::string data(600000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 2654435761u) >> 11);
  ASSERT_FALSE(testsupport::WriteFile(payload.string(), data));
  const fs::path fetched = dir() / "fetched.bin";

  // Stalls outlast both limits of the device agent: 20 s for the handshake,
  // 30 s for a relay's set-up.
  const auto faults = [&](long s, double rate, double relayRate) {
    auto on = appliance_->Call("PUT", "/control/agents/faults",
                               json{{"seed", s},
                                    {"rate", rate},
                                    {"relayRate", relayRate},
                                    {"stallSeconds", 35},
                                    {"afterSeconds", 8},
                                    {"cutBytes", 400000}});
    ASSERT_TRUE(on) << on.error().Text();
  };

  struct Sample {
    long t;
    std::int64_t pid;
    Usage u;
  };
  std::vector<Sample> curve;
  const auto start = SteadyClock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
  };
  const auto sample = [&] {
    const std::int64_t pid = devicesPid();
    if (pid > 0) curve.push_back({elapsed(), pid, usageOf(pid)});
  };
  // Inventory requests and downloads while the faults last.
  int asked = 0, whole = 0;
  const auto work = [&](long length) {
    const long until = elapsed() + length;
    while (elapsed() < until) {
      ASSERT_TRUE(alive(agentPid)) << "the agent ended during the faults" << logs();
      sample();
      auto nodes = agents::Nodes(*appliance_);
      ASSERT_TRUE(nodes) << nodes.error().Text();
      if (nodes->size() != 1 || (*nodes)[0]["connected"] != true) {
        std::this_thread::sleep_for(1s);
        continue;
      }
      const std::string node = (*nodes)[0]["nodeId"];
      (void)agents::SendJSON(*appliance_, {{"nodeId", node}}, {{"action", "sysinfo"}});
      ++asked;
      whole += download(node, payload, fetched, 8s);
    }
  };

  // 1. Faults everywhere, for half of the time (a restart of the device
  // agent waits 5 to 60 s). The connection made before draws none: it is
  // dropped.
  faults(seed, 0.8, 0.5);
  ASSERT_FALSE(agents::Drop(*appliance_, connectedNode(10s)));
  work(seconds / 2);

  // 2. The relay only, against one process: what it holds before, with one
  // whole session behind it, is the baseline.
  auto quiet = appliance_->Call("DELETE", "/control/agents/faults");
  ASSERT_TRUE(quiet) << quiet.error().Text();
  std::printf("control channel and relay faults: %s\n", quiet->dump().c_str());
  // A connection made while they were on may still hold one of them (a
  // garbage burst that left the agent waiting): one made now holds none.
  std::string node = connectedNode(150s);
  ASSERT_FALSE(node.empty()) << logs();
  ASSERT_FALSE(agents::Drop(*appliance_, node));
  node.clear();
  for (int i = 0; i < 150 && node.empty(); ++i) {
    std::this_thread::sleep_for(1s);
    auto nodes = agents::Nodes(*appliance_);
    if (nodes && nodes->size() == 1 && (*nodes)[0]["connected"] == true) {
      auto conns = agents::Connections(*appliance_);
      bool clean = conns.has_value();
      for (const auto& c : conns ? *conns : json::array()) {
        if (c["id"] != (*nodes)[0]["connection"]) continue;
        for (const auto& e : c["events"]) clean = clean && e["kind"] != "fault";
      }
      if (clean) node = (*nodes)[0]["nodeId"];
    }
  }
  ASSERT_FALSE(node.empty()) << logs();
  ASSERT_TRUE(download(node, payload, fetched, 60s)) << logs();
  const std::int64_t pid = devicesPid();
  ASSERT_GT(pid, 0);
  const Usage before = settled(pid);
  std::printf("device agent %lld before the relay faults: %ld KiB, %ld fds, %ld threads\n",
              static_cast<long long>(pid), before.rssKiB, before.fds, before.threads);
  faults(seed + 1, 0, 0.7);
  work(seconds - seconds / 2);
  auto off = appliance_->Call("DELETE", "/control/agents/faults");
  ASSERT_TRUE(off) << off.error().Text();
  std::printf("relay faults: %s\n", off->dump().c_str());
  std::printf("%d rounds of a sysinfo request and a download, %d downloads whole\n", asked,
              whole);

  // 3. Settled: connected, the inventory answered, a download whole.
  node = connectedNode(150s);
  ASSERT_FALSE(node.empty()) << logs();
  auto nodes = agents::Nodes(*appliance_);
  ASSERT_TRUE(nodes) << nodes.error().Text();
  const std::string conn = (*nodes)[0]["connection"];
  const int connects = (*nodes)[0]["connects"];
  const auto sysinfos = [&](const json& conns) {
    int n = 0;
    for (const auto& c : conns) {
      if (c["id"] != conn) continue;
      for (const auto& e : c["events"]) {
        n += e["from"] == "agent" && e["kind"] == "json" && e["action"] == "sysinfo";
      }
    }
    return n;
  };
  auto earlier = agents::Connections(*appliance_);
  ASSERT_TRUE(earlier) << earlier.error().Text();
  const int had = sysinfos(*earlier);
  ASSERT_TRUE(
      agents::SendJSON(*appliance_, {{"nodeId", node}}, {{"action", "sysinfo"}}).ok());
  auto answered = agents::WaitConnections(
      *appliance_, [&](const json& conns) { return sysinfos(conns) > had; }, 30s);
  EXPECT_TRUE(answered) << answered.error().Text() << logs();
  EXPECT_TRUE(download(node, payload, fetched, 60s)) << logs();

  // No relay session left: the same process holds what it held before.
  EXPECT_EQ(devicesPid(), pid) << "the device agent was restarted during the relay faults"
                               << logs();
  // A relay that stalled holds its tunnel until the 30-second set-up limit.
  Usage after = settled(pid);
  for (int i = 0; i < 90 && (after.fds != before.fds || after.threads != before.threads); ++i) {
    std::this_thread::sleep_for(1s);
    after = usageOf(pid);
  }
  sample();
  std::printf("device agent %lld after: %ld KiB, %ld fds, %ld threads\n",
              static_cast<long long>(pid), after.rssKiB, after.fds, after.threads);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);

  std::printf("RSS of the device agent (s, pid, KiB):");
  for (const auto& s : curve)
    std::printf(" %ld:%lld:%ld", s.t, static_cast<long long>(s.pid), s.u.rssKiB);
  std::printf("\n");

  // The supervisor's word on every exit: never a signal, never a sanitizer.
  EXPECT_TRUE(alive(agentPid)) << agent_->CapturedStdout();
  const std::string log = readFile(base() / "agent.log");
  int exits = 0;
  std::map<std::string, int> outcomes;
  for (const std::string& line : Split(log, "\n")) {
    const auto at = line.find("remote assistance: client exited after ");
    if (at == std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("signal"), std::string::npos);
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(line.find("runtime error"), std::string::npos);
    ++exits;
    const auto colon = line.find(": ", at + 39);
    ++outcomes[colon == std::string::npos ? "no error" : line.substr(colon + 2, 60)];
  }
  std::printf("the node connected %d times; the device agent exited %d times:\n", connects,
              exits);
  for (const auto& [what, n] : outcomes) std::printf("  %d x %s\n", n, what.c_str());
  // Brought back after every exit (the first drop made one at least): a
  // process of its own each time, and one runs now.
  std::set<std::int64_t> pids;
  for (const auto& s : curve) {
    if (s.pid > 0) pids.insert(s.pid);
  }
  EXPECT_GE(exits, 1) << log;
  EXPECT_GE(pids.size(), 2u);
  EXPECT_TRUE(alive(devicesPid()));

  // Flat memory: the process that lived through the relay faults holds no
  // more than before them, give or take a few buffers.
  if (testsupport::kSanitized) return;
  EXPECT_LE(after.rssKiB, before.rssKiB + 8 * 1024)
      << "RSS grew from " << before.rssKiB << " to " << after.rssKiB << " KiB";
}

}  // namespace
}  // namespace tavo
