// Bytes through a relay tunnel on loopback, next to a plain TLS socket copy
// of the same bytes.
//
// Tunnel: the test appliance's relay pairs an operator (this process, over
// TLS and a WebSocket) with the device agent's control channel and tunnel
// session (in this process too, as tavo-devices runs them) whose console
// echoes what it is typed. The operator sends the bytes in 16 KiB binary
// frames and reads them back: operator -> relay -> agent -> console ->
// agent -> relay -> operator.
// Plain TLS: the same bytes to a TLS echo server on loopback and back.
//
// MiB/s counts the payload once (as it went out and came back). maxRSS is
// the process's peak resident size after the run: flat from the short run
// to the long one means the agent's side does not grow with the bytes.
//
// Short form: --benchmark_filter=/8/ (8 MiB each).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/context.h"
#include "common/strings.h"
#include "common/tls.h"
#include "devices/client/client.h"
#include "devices/client/client_internal.h"
#include "devices/identity/identity.h"
#include "devices/wsclient/wsclient.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/tunnel_fakes.h"

namespace {

using namespace std::chrono_literals;
using namespace tavo;
namespace agents = testsupport::agents;
namespace client = devices::client;

constexpr std::size_t kFrame = 16 * 1024;

double maxRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Writes `total` bytes in kFrame pieces with `write` while reading them back
// with `read` (which returns how many came), in two threads.
void copyBothWays(std::size_t total, const std::function<Error(std::string_view)>& write,
                  const std::function<Result<std::size_t>()>& read, benchmark::State& state) {
  const std::string chunk(kFrame, 'x');
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += kFrame) {
      if (Error err = write(std::string_view(chunk).substr(0, std::min(kFrame, total - sent)))) {
        return;
      }
    }
  });
  std::size_t got = 0;
  while (got < total) {
    auto n = read();
    if (!n) {
      state.SkipWithError(n.error().Text().c_str());
      break;
    }
    got += *n;
  }
  writer.join();
}

// One appliance and one agent for every run.
struct World {
  std::unique_ptr<testsupport::Appliance> app;
  agents::Server server;
  std::string nodeID;
  std::string certPath, keyPath;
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
      auto info = w->app->Call("GET", "/control/info");
      w->certPath = (*info)["mgmtCertPath"].get<std::string>();
      w->keyPath = w->certPath.substr(0, w->certPath.size() - 4) + ".key";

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
      handler->Shell = [](const devices::tunnel::ShellRequest&)
          -> Result<std::shared_ptr<devices::tunnel::Shell>> {
        auto sh = std::make_shared<testsupport::EchoShell>();
        sh->keepTyped(false);
        return std::static_pointer_cast<devices::tunnel::Shell>(sh);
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
};

void BM_Tunnel(benchmark::State& state) {
  World& w = World::get();
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    state.PauseTiming();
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
    state.ResumeTiming();
    copyBothWays(
        total, [&](std::string_view d) { return ws->WriteBinary(d); },
        [&]() -> Result<std::size_t> {
          for (;;) {
            auto m = ws->Read();
            if (!m) return m.error();
            if (m->opcode == devices::wsclient::kBinary) return m->payload.size();
          }
        },
        state);
    state.PauseTiming();
    (void)ws->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["maxRSS_MiB"] = maxRSSMiB();
}
BENCHMARK(BM_Tunnel)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A TLS echo server on loopback with the management server's certificate.
struct EchoServer {
  int port = 0;
  int lfd = -1;
  SSL_CTX* ctx = nullptr;

  EchoServer(const std::string& cert, const std::string& key) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 4);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~EchoServer() {
    close(lfd);
    SSL_CTX_free(ctx);
  }
  // Serves one connection until the client closes it.
  void serveOne() {
    const int fd = accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf(kFrame, '\0');
      for (;;) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) break;
      }
    }
    SSL_free(ssl);
    close(fd);
  }
};

void BM_PlainTLS(benchmark::State& state) {
  World& w = World::get();
  static EchoServer server(w.certPath, w.keyPath);
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    state.PauseTiming();
    std::thread serving([] { server.serveOne(); });
    auto raw = tls::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", server.port),
                               tls::Config{});
    if (!raw) {
      state.SkipWithError(raw.error().Text().c_str());
      serving.detach();
      return;
    }
    std::shared_ptr<tls::Conn> conn = std::move(*raw);
    std::string buf(kFrame, '\0');
    state.ResumeTiming();
    copyBothWays(
        total, [&](std::string_view d) { return conn->Write(d); },
        [&] { return conn->Read(std::span<char>(buf.data(), buf.size())); }, state);
    state.PauseTiming();
    (void)conn->Close();
    serving.join();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["maxRSS_MiB"] = maxRSSMiB();
}
BENCHMARK(BM_PlainTLS)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
