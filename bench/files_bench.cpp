// A download through a file session, next to what bounds it.
//
// Download: the test appliance's relay pairs an operator (this process, over
// TLS and a WebSocket) with the device agent's control channel and file
// session (in this process too, as tavo-devices runs them), which serves a
// 256 MiB file from disk. The operator drives it as the protocol says: one
// 16,380-byte block per acknowledgement.
// LocalRead: the same file read in blocks of the same size (from the page
// cache, as the download reads it after the first run).
// RoundTrip: one ping answered through the same relay; its counters give
// the protocol's bound, block size ÷ round-trip time.
//
// Short form: --benchmark_filter=/8/ (8 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "common/context.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/tls.h"
#include "devices/client/client.h"
#include "devices/client/client_internal.h"
#include "devices/files/files.h"
#include "devices/identity/identity.h"
#include "devices/wsclient/wsclient.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using namespace tavo;
namespace agents = testsupport::agents;
namespace client = devices::client;
namespace wsclient = devices::wsclient;

// The files to download, one per size; removed at exit.
testsupport::TempDir& folder() {
  static testsupport::TempDir d("tavo-files-bench");
  return d;
}

std::string fileOf(std::size_t mib) {
  const std::string path = folder() / fmt::format("data-{}", mib);
  if (::access(path.c_str(), F_OK) == 0) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
  for (std::size_t i = 0; i < mib; ++i) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) abort();
  }
  ::close(fd);
  return path;
}

// One appliance and one device agent serving file sessions for every run.
struct World {
  std::unique_ptr<testsupport::Appliance> app;
  agents::Server server;
  std::string nodeID;
  std::future<std::pair<std::optional<client::Result>, Error>> channel;
  CancelFunc stop;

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
      auto key = devices::identity::GenerateKey();
      client::Config cfg;
      cfg.Addr = w->server.addr;
      cfg.ExpectedServerID = *Unhex(w->server.serverID);
      cfg.Key = *key;
      cfg.CertDER = *devices::identity::SelfSignedCertificate(
          *key, "bench", std::chrono::system_clock::now() - 1h, 24h);
      cfg.Info = {1, 1001, 10304, 4, crypto::SHA384("tavo-q7-lumiform-mesh"), 14, "bench"};
      auto handler = std::make_shared<client::TunnelHandler>();
      handler->Allowed = {1, 8, 5};
      handler->Files = []() -> Result<std::shared_ptr<devices::tunnel::FileDriver>> {
        return std::shared_ptr<devices::tunnel::FileDriver>(devices::files::New(nullptr));
      };
      cfg.Tunnels = handler;
      w->nodeID = *devices::identity::NodeIDFromPublicKey(*key);
      auto [ctx, cancel] = WithCancel(Context::Background());
      w->stop = cancel;
      w->channel = std::async(std::launch::async, [ctx = ctx, cfg] {
        return client::internal::connect(ctx, cfg, client::internal::openTunnel);
      });
      auto nodes = agents::WaitNodes(*w->app, [](const nlohmann::json& n) {
        return n.size() == 1 && n[0]["connected"] == true;
      });
      if (!nodes) {
        fprintf(stderr, "agent: %s\n", nodes.error().Text().c_str());
        exit(1);
      }
      return w;
    }();
    return *w;
  }

  // The operator's side of a new file session.
  Result<std::shared_ptr<wsclient::Conn>> session() {
    auto t = agents::OpenTunnel(*app, {{"nodeId", nodeID}});
    if (!t) return t.error();
    auto raw = tls::Conn::Dial(Context::Background(), server.addr, tls::Config{});
    if (!raw) return raw.error();
    std::shared_ptr<tls::Conn> conn = std::move(*raw);
    auto ws = wsclient::Conn::New(conn);
    if (Error err = ws->Handshake("127.0.0.1", (*t)["operatorPath"].get<std::string>())) return err;
    if (auto paired = ws->Read(); !paired) return paired.error();
    if (Error err = ws->WriteText("5")) return err;
    return ws;
  }
};

Result<nlohmann::json> nextJSON(wsclient::Conn& ws) {
  for (;;) {
    auto m = ws.Read();
    if (!m) return m.error();
    if (!m->payload.empty() && m->payload[0] == '{') return ParseJSON(m->payload);
  }
}

void BM_Download(benchmark::State& state) {
  World& w = World::get();
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string path = fileOf(mib);
  for (auto _ : state) {
    state.PauseTiming();
    auto ws = w.session();
    if (!ws) {
      state.SkipWithError(ws.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    auto& c = **ws;
    (void)c.WriteText(EncodeCompact(
        nlohmann::json{{"action", "download"}, {"sub", "start"}, {"id", 1}, {"path", path}}));
    auto started = nextJSON(c);
    if (!started || (*started)["sub"] != "start") {
      state.SkipWithError("the download did not start");
      return;
    }
    const std::string ack = R"({"action":"download","sub":"ack","id":1})";
    std::size_t got = 0;
    for (;;) {
      if (Error err = c.WriteText(ack)) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      auto m = c.Read();
      if (!m) {
        state.SkipWithError(m.error().Text().c_str());
        return;
      }
      if (m->payload.size() < 4 || m->payload[0] != '\x01') continue;
      got += m->payload.size() - 4;
      if (m->payload[3] == '\x01') break;
    }
    state.PauseTiming();
    if (got != mib << 20) state.SkipWithError("short download");
    (void)c.Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
}
BENCHMARK(BM_Download)
    ->Arg(8)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_LocalRead(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string path = fileOf(mib);
  std::string buf(devices::files::kBlockData, '\0');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      got += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
}
BENCHMARK(BM_LocalRead)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// One ping answered by the agent through the relay: the round trip every
// block of a download waits for. bound_MiB/s is one block per round trip.
void BM_RoundTrip(benchmark::State& state) {
  World& w = World::get();
  auto ws = w.session();
  if (!ws) {
    state.SkipWithError(ws.error().Text().c_str());
    return;
  }
  auto& c = **ws;
  const std::string ping = R"({"ctrlChannel":"654194","type":"ping"})";
  for (auto _ : state) {
    (void)c.WriteText(ping);
    auto pong = nextJSON(c);
    if (!pong) {
      state.SkipWithError(pong.error().Text().c_str());
      return;
    }
  }
  (void)c.Close();
  state.counters["bound_MiB/s"] =
      benchmark::Counter(static_cast<double>(devices::files::kBlockData) *
                             static_cast<double>(state.iterations()) / (1024.0 * 1024.0),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
