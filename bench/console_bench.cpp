// A keystroke's echo through a relay tunnel on loopback, next to the same
// echo over a plain local pseudo-terminal.
//
// The echoing program is the same in both: `stty raw -echo; exec cat` on a
// console's terminal, so every key comes back as soon as a program has read
// it, as in an editor or a shell's line editor.
// Local: the console is started here and typed into directly.
// Tunnel: tavo-devices runs that command line as its console (-shell)
// against the test appliance; this process is the operator, over TLS and a
// WebSocket through the relay: operator -> relay -> agent -> terminal ->
// cat -> terminal -> agent -> relay -> operator.
//
// Each run types its keys one at a time, waiting for each echo. mean_us,
// p50_us and p99_us are the round trip's; the tunnel's added_us is its mean
// less the local mean (goal: under 1 ms on loopback).
//
// Short form: --benchmark_filter=/200/ (200 keys each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "common/context.h"
#include "common/process.h"
#include "common/tls.h"
#include "devices/conpty/conpty.h"
#include "devices/wsclient/wsclient.h"
#include "support/agents.h"
#include "support/appliance.h"

namespace {

using namespace std::chrono_literals;
using namespace tavo;
namespace agents = testsupport::agents;
using Clock = std::chrono::steady_clock;

// Raw, without the terminal's echo; "ready" once it is.
constexpr const char* kEcho = "stty raw -echo; echo ready; exec cat";

// The local runs' means by their number of keys, for the tunnel's added latency.
std::map<std::int64_t, double> localMean;

// Types `keys` keys one by one with `type`, each time waiting with `echo`
// for it to come back; the round trips' statistics as counters.
void typeKeys(benchmark::State& state, int keys, const std::function<Error(char)>& type,
              const std::function<Error(char)>& echo, double* mean) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    Error err = type(key);
    if (!err) err = echo(key);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  *mean = sum / static_cast<double>(us.size());
  state.counters["mean_us"] = *mean;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Reads from the console until `want` has come, with nothing else before it.
Error expect(const std::function<Result<std::string>()>& read, std::string_view want) {
  std::string got;
  while (got.size() < want.size()) {
    auto more = read();
    if (!more) return more.error();
    got += *more;
  }
  if (got != want) return Errorf("echo: {} bytes, not the key typed", got.size());
  return {};
}

// Reads until the console says it is ready.
Error waitReady(const std::function<Result<std::string>()>& read) {
  std::string got;
  while (got.find("ready\n") == std::string::npos) {  // raw: no carriage return
    auto more = read();
    if (!more) return more.error();
    got += *more;
  }
  return {};
}

void BM_EchoLocalPty(benchmark::State& state) {
  for (auto _ : state) {
    auto console = devices::conpty::Start(80, 25, false, std::nullopt, kEcho, nullptr);
    if (!console) {
      state.SkipWithError(console.error().Text().c_str());
      return;
    }
    std::shared_ptr<devices::tunnel::Shell> c = *console;
    auto read = [&]() -> Result<std::string> {
      char buf[4096];
      auto n = c->Read(buf);
      if (!n) return n.error();
      return std::string(buf, *n);
    };
    if (Error err = waitReady(read)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    typeKeys(
        state, static_cast<int>(state.range(0)),
        [&](char k) { return c->Write(std::string_view(&k, 1)).err(); },
        [&](char k) { return expect(read, std::string_view(&k, 1)); }, &localMean[state.range(0)]);
    (void)c->Close();
  }
}
BENCHMARK(BM_EchoLocalPty)->Arg(200)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The appliance and tavo-devices, with the echoing console, for every run.
struct World {
  std::unique_ptr<testsupport::Appliance> app;
  agents::Server server;
  std::unique_ptr<Process> devices;
  std::string nodeID;

  static World& get() {
    static World* w = [] {
      auto* w = new World();
      auto a = testsupport::Appliance::Start();
      if (!a) {
        fprintf(stderr, "appliance: %s\n", a.error().Text().c_str());
        exit(1);
      }
      w->app = std::move(*a);
      w->server = *agents::Info(*w->app);
      auto p = Start(Context::Background(),
                     {.program = TAVO_DEVICES_BIN,
                      .args = {"-addr", w->server.addr, "-serverid", w->server.serverID,
                               "-shell", kEcho, "-log", w->app->Dir() + "/tavo-devices.log"}});
      if (!p) {
        fprintf(stderr, "tavo-devices: %s\n", p.error().Text().c_str());
        exit(1);
      }
      w->devices = std::make_unique<Process>(std::move(*p));
      auto nodes = agents::WaitNodes(*w->app, [](const nlohmann::json& n) {
        return n.size() == 1 && n[0]["connected"] == true;
      });
      if (!nodes) {
        fprintf(stderr, "agent: %s\n", nodes.error().Text().c_str());
        exit(1);
      }
      w->nodeID = (*nodes)[0]["nodeId"];
      return w;
    }();
    return *w;
  }
};

void BM_EchoThroughTunnel(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    auto t = agents::OpenTunnel(*w.app, {{"nodeId", w.nodeID}});
    if (!t) {
      state.SkipWithError(t.error().Text().c_str());
      return;
    }
    auto raw = tls::Conn::Dial(Context::Background(), w.server.addr, tls::Config{});
    if (!raw) {
      state.SkipWithError(raw.error().Text().c_str());
      return;
    }
    std::shared_ptr<tls::Conn> conn = std::move(*raw);
    auto ws = devices::wsclient::Conn::New(conn);
    if (Error err = ws->Handshake("127.0.0.1", (*t)["operatorPath"].get<std::string>())) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    (void)ws->Read();  // pairing
    (void)ws->WriteText("1");
    auto read = [&]() -> Result<std::string> {
      for (;;) {
        auto m = ws->Read();
        if (!m) return m.error();
        if (m->opcode == devices::wsclient::kBinary) return std::move(m->payload);
      }
    };
    if (Error err = waitReady(read)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    double mean = 0;
    typeKeys(
        state, static_cast<int>(state.range(0)),
        [&](char k) { return ws->WriteBinary(std::string_view(&k, 1)); },
        [&](char k) { return expect(read, std::string_view(&k, 1)); }, &mean);
    if (localMean.contains(state.range(0))) {
      state.counters["added_us"] = mean - localMean[state.range(0)];
    }
    (void)ws->WriteText(R"({"type":"close"})");
    (void)ws->Close();
  }
}
BENCHMARK(BM_EchoThroughTunnel)->Arg(200)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
