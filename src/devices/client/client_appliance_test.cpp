// Connect against the test appliance's management server: the whole
// handshake over real TLS, the established channel, and every way a server
// can misbehave that the channel must survive or refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/tls.h"
#include "devices/client/client.h"
#include "devices/client/client_internal.h"
#include "devices/identity/identity.h"
#include "devices/wsclient/wsclient.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/tunnel_fakes.h"

namespace tavo::devices::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;
using testsupport::Eventually;
namespace agents = testsupport::agents;

using Outcome = std::pair<std::optional<Result>, Error>;

// The lines a connection logged.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;

  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return lines;
  }
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : get()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(std::string_view text) { return count(text) > 0; }
};

// A connection run in a task of its own, ended by its context if the test
// gives up on it.
class Running {
 public:
  Running(Config cfg, internal::TunnelFunc tunnel = internal::openTunnel) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [ctx = ctx, cfg = std::move(cfg), tunnel] {
      return internal::connect(ctx, cfg, tunnel);
    });
  }
  ~Running() {
    cancel_();
    if (result_.valid()) result_.wait();
  }
  // The outcome, or a failure when it takes longer than `limit`.
  Outcome wait(std::chrono::seconds limit = 30s) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "Connect did not return within " << limit.count() << "s";
      cancel_();
    }
    return result_.get();
  }
  bool done() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  CancelFunc cancel_;
  std::future<Outcome> result_;
};

class ConnectTest : public agents::ListenerTest {
 protected:
  static void SetUpTestSuite() {
    ListenerTest::SetUpTestSuite();
    auto key = identity::GenerateKey();
    ASSERT_TRUE(key.has_value());
    key_ = new crypto::PrivateKey(*key);
  }
  static void TearDownTestSuite() {
    ListenerTest::TearDownTestSuite();
    delete key_;
    key_ = nullptr;
  }
  void SetUp() override {
    ListenerTest::SetUp();
    if (HasFatalFailure()) return;
    lines_ = std::make_shared<Lines>();
  }

  // An agent as the command line makes it, with a log of its own.
  Config config() {
    Config cfg;
    cfg.Addr = server_.addr;
    cfg.ExpectedServerID = *Unhex(server_.serverID);
    cfg.Key = *key_;
    cfg.CertDER = *identity::SelfSignedCertificate(*key_, "pc-1",
                                                   std::chrono::system_clock::now() - 1h, 24h);
    cfg.Info = {1, 1001, 10304, 4, crypto::SHA384("tavo-q7-lumiform-mesh"), 14, "pc-1"};
    cfg.Timeout = 10s;
    cfg.Log = [l = lines_](const std::string& line) {
      std::lock_guard g(l->mu);
      l->lines.push_back(line);
    };
    return cfg;
  }

  // A channel that listens after CoreOk, with a fixed inventory.
  Config listening() {
    Config cfg = config();
    auto handler = std::make_shared<TunnelHandler>();
    handler->Allowed = {1, 8, 5};
    cfg.Tunnels = handler;
    auto r = std::make_shared<Reporter>();
    r->CoreInfo = [] { return json{{"action", "coreinfo"}, {"name", "pc-1"}}; };
    r->NetInfo = [] { return tavo::Result<json>(json{{"action", "netinfo"}, {"n", 2}}); };
    r->SysInfo = [] { return json{{"action", "sysinfo"}, {"s", 3}}; };
    cfg.Report = r;
    return cfg;
  }

  std::string nodeID() { return *identity::NodeIDFromPublicKey(*key_); }

  // The agent's JSON messages the server saw on the newest connection.
  std::vector<json> agentJSON() {
    auto conns = agents::Connections(app());
    std::vector<json> out;
    if (!conns || conns->empty()) return out;
    for (const auto& e : conns->back()["events"]) {
      if (e["from"] == "agent" && e["kind"] == "json") out.push_back(e);
    }
    return out;
  }

  // Waits until the node is connected and has announced itself.
  void waitEstablished() {
    auto nodes = agents::WaitNodes(app(), [](const json& n) {
      return n.size() == 1 && n[0]["connected"] == true && !n[0]["netinfo"].is_null();
    });
    ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
  }

  // A ping answered proves the channel is up.
  void expectPongs(std::size_t n) {
    ASSERT_TRUE(Eventually([&] {
      std::size_t pongs = 0;
      for (const auto& e : agentJSON()) pongs += e.value("action", json()) == "pong";
      return pongs == n;
    })) << agentJSON().size();
  }

  inline static crypto::PrivateKey* key_ = nullptr;
  std::shared_ptr<Lines> lines_;
};

TEST_F(ConnectTest, AuthenticatesAndEndsAtCoreOkWithoutTunnels) {
  auto [res, err] = Connect(config());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, (Result{nodeID(), true, true}));

  // Every step, in order; the first names the server certificate's hash.
  auto info = app().Call("GET", "/control/info");
  ASSERT_TRUE(info.has_value());
  auto pem = os::ReadFile((*info)["mgmtCertPath"]);
  ASSERT_TRUE(pem.has_value());
  auto cert = crypto::Certificate::ParsePEM(*pem);
  ASSERT_TRUE(cert.has_value());
  const std::string h = crypto::SHA384(cert->DER());
  EXPECT_THAT(lines_->get(),
              ::testing::ElementsAre(
                  "TLS stabilita, hash del certificato del server " + Hex(h.substr(0, 8)) + "…",
                  "WebSocket su /agent.ashx aperta", "inviati serverId e authRequest",
                  "ricevuto il nonce del server", "server verificato: il ServerID atteso è provato",
                  "inviati authVerify e authInfo, NodeID " + nodeID(),
                  "risposto con il sentinella a 48 zeri: nessun core da spingere",
                  "il server ha detto CoreOk: handshake completo"));

  // The server knows the node by the key's ID, and what it declared.
  auto nodes = agents::Nodes(app());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0]["nodeId"], nodeID());
  EXPECT_EQ((*nodes)[0]["authInfo"],
            json({{"infoVersion", 1},
                  {"agentId", 1001},
                  {"agentVersion", 10304},
                  {"platformType", 4},
                  {"meshId", Hex(crypto::SHA384("tavo-q7-lumiform-mesh"))},
                  {"capabilities", 14},
                  {"hostname", "pc-1"}}));
  auto conns = agents::Connections(app());
  ASSERT_TRUE(conns.has_value());
  EXPECT_TRUE((*conns)[0]["refused"].is_null()) << conns->dump();
  // An address is never sent as the server name.
  EXPECT_TRUE((*conns)[0]["sni"].is_null()) << conns->dump();
  EXPECT_EQ((*conns)[0]["request"]["headers"][0], json({"Host", "127.0.0.1"}));
}

TEST_F(ConnectTest, EstablishedChannelAnswersAndSurvivesBadInput) {
  Running run(listening());
  waitEstablished();
  auto nodes = agents::Nodes(app());
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ((*nodes)[0]["coreinfo"], json({{"action", "coreinfo"}, {"name", "pc-1"}}));
  EXPECT_EQ((*nodes)[0]["netinfo"], json({{"action", "netinfo"}, {"n", 2}}));
  EXPECT_TRUE(lines_->has("in ascolto sul canale di controllo, NodeID " + nodeID()));
  EXPECT_TRUE(lines_->has("inviato coreinfo"));
  EXPECT_TRUE(lines_->has("inviato netinfo"));

  const json node = {{"nodeId", nodeID()}};
  // Pings as text and as binary: pongs go out as binary messages.
  ASSERT_FALSE(agents::SendJSON(app(), node, {{"action", "ping"}}, 1));
  ASSERT_FALSE(agents::SendJSON(app(), node, {{"action", "ping"}}, 2));
  expectPongs(2);
  // An inventory request.
  ASSERT_FALSE(agents::SendJSON(app(), node, {{"action", "sysinfo"}}));
  ASSERT_TRUE(agents::WaitNodes(app(), [](const json& n) { return !n[0]["sysinfo"].is_null(); }));
  for (const auto& e : agentJSON()) EXPECT_EQ(e["opcode"], 2) << e.dump();

  // Garbage: binary noise, a lone byte, an unknown command, JSON that is no
  // object, a huge unknown message, a tunnel request with no backend, a
  // close-looking text. None of it ends the channel.
  ASSERT_FALSE(agents::SendFrames(
      app(), node,
      json::array({{{"opcode", 2}, {"payloadHex", "ffee0102030405"}},
                   {{"opcode", 2}, {"payloadHex", "07"}},
                   {{"opcode", 2}, {"payloadHex", "0063"}},
                   {{"opcode", 2}, {"payload", "{not json at all"}},
                   {{"opcode", 1}, {"payload", "[1,2,3]"}},
                   {{"opcode", 1}, {"payload", "\x1b[2J\r\nforged line"}},
                   {{"opcode", 1}, {"payload", "{\r\n\"action\":\"x\"}"}},
                   {{"opcode", 0xB}, {"payload", "reserved"}}})));
  const std::string huge = R"({"action":"flood","pad":")" + std::string(5 << 20, 'x') + "\"}";
  ASSERT_FALSE(agents::SendFrames(app(), node, json::array({{{"opcode", 1}, {"payload", huge}}})));
  ASSERT_FALSE(agents::SendJSON(app(), node,
                                {{"action", "msg"}, {"type", "tunnel"}, {"value", "*/relay"}}));
  ASSERT_FALSE(agents::SendJSON(app(), node, {{"action", "ping"}}));
  expectPongs(3);
  EXPECT_TRUE(lines_->has("JSON dal server: " + huge.substr(0, 120) + "…"));
  EXPECT_TRUE(lines_->has("richiesta di tunnel ignorata: nessun backend configurato"));
  // Line breaks inside an unknown message reach the log function as they
  // came: the output writer is what keeps them from starting a line.
  EXPECT_TRUE(lines_->has("JSON dal server: {\r\n\"action\":\"x\"}"));
  EXPECT_FALSE(lines_->has("forged line"));
  EXPECT_FALSE(run.done());

  // A later CoreOk announces again.
  ASSERT_FALSE(agents::SendFrames(app(), node, json::array({{{"opcode", 2}, {"payloadHex", "0010"}}})));
  ASSERT_TRUE(Eventually([&] { return lines_->count("inviato coreinfo") == 2; }));
  EXPECT_EQ(lines_->count("il server ha detto CoreOk: handshake completo"), 1);
  EXPECT_EQ(lines_->count("in ascolto sul canale di controllo"), 2);

  // The server drops the node: the normal end of an established channel.
  ASSERT_FALSE(agents::Drop(app(), nodeID()));
  auto [res, err] = run.wait();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, (Result{nodeID(), true, true}));
}

TEST_F(ConnectTest, ServersThatMustBeRefused) {
  struct Case {
    std::string name;
    json behaviour;
    bool otherServerID;  // the agent expects another server
    std::string wantPrefix;
    bool wantVerified;
  };
  const Case cases[] = {
      {"another server's key", {{"authVerify", "otherKey"}}, false,
       "client: ServerID diverso da quello atteso — non è la nostra appliance", false},
      {"signature over another certificate hash", {{"authVerify", "otherHash"}}, false,
       "client: firma del server non valida: ", false},
      {"authVerify before authRequest", {{"authVerify", "first"}}, false,
       "client: authVerify prima di authRequest", false},
      {"short authVerify", {{"authVerify", "short"}}, false,
       "client: authVerify del server troppo corta", false},
      {"short authRequest", {{"authRequest", "short"}}, false,
       "client: authRequest del server troppo corta", false},
      {"the server refuses a ServerID that is not its own", json::object(), true,
       "client: lettura interrotta prima della fine: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(agents::Reset(app()));
    ASSERT_FALSE(agents::Behave(app(), c.behaviour));
    Config cfg = listening();
    if (c.otherServerID) cfg.ExpectedServerID = std::string(48, '\7');
    Running run(cfg);
    auto [res, err] = run.wait();
    EXPECT_TRUE(HasPrefix(err.Text(), c.wantPrefix)) << err.String();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->NodeID, nodeID());
    EXPECT_EQ(res->ServerVerified, c.wantVerified);
    EXPECT_FALSE(res->CoreOk);
    // Nothing of the node's identity went to a server that was not proven.
    auto conns = agents::Connections(app());
    ASSERT_TRUE(conns.has_value());
    for (const auto& e : conns->back()["events"]) {
      EXPECT_FALSE(e["from"] == "agent" && (e["kind"] == "authVerify" || e["kind"] == "authInfo"))
          << e.dump();
    }
  }
}

// A server that proves itself but never says CoreOk is dropped at the
// handshake deadline.
TEST_F(ConnectTest, HandshakeDeadline) {
  for (const std::string mode : {"never", "noAuthRequest"}) {
    SCOPED_TRACE(mode);
    ASSERT_FALSE(agents::Reset(app()));
    ASSERT_FALSE(agents::Behave(app(), mode == "never" ? json{{"coreOk", "never"}}
                                                       : json{{"authRequest", "none"},
                                                              {"authVerify", "none"}}));
    Config cfg = listening();
    // Long enough for a loaded machine to finish the server's proof first.
    cfg.Timeout = 6s;
    Running run(cfg);
    auto [res, err] = run.wait(20s);
    EXPECT_TRUE(HasPrefix(err.Text(), "client: lettura interrotta prima della fine: ")) << err.String();
    EXPECT_THAT(err, testsupport::ErrorIs(tls::ErrTimeout));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->ServerVerified, mode == "never");
    EXPECT_FALSE(res->CoreOk);
  }
}

// CoreOk and JSON sent before the server has proven itself are ignored: the
// handshake goes on and nothing is answered (the server would refuse JSON
// from the agent before its own CoreOk).
TEST_F(ConnectTest, NothingCountsBeforeTheServerIsVerified) {
  ASSERT_FALSE(agents::Behave(
      app(), {{"coreOk", "early"},
              {"early", json::array({{{"opcode", 1},
                                      {"payload",
                                       R"({"action":"msg","type":"tunnel","value":"*/r"})"}},
                                     {{"opcode", 2}, {"payload", R"({"action":"ping"})"}},
                                     {{"opcode", 2}, {"payload", R"({"action":"sysinfo"})"}}})}}));
  Running run(listening());
  waitEstablished();
  auto conns = agents::Connections(app());
  ASSERT_TRUE(conns.has_value());
  EXPECT_TRUE(conns->back()["refused"].is_null()) << conns->dump();
  EXPECT_FALSE(lines_->has("richiesta di tunnel"));
  EXPECT_EQ(lines_->count("il server ha detto CoreOk: handshake completo"), 1);
  // CoreOk is logged after the proof, not before.
  const auto l = lines_->get();
  const auto verified = std::find(l.begin(), l.end(), "server verificato: il ServerID atteso è provato");
  const auto coreOk = std::find(l.begin(), l.end(), "il server ha detto CoreOk: handshake completo");
  EXPECT_LT(verified, coreOk);
  for (const auto& e : agentJSON()) EXPECT_NE(e.value("action", json()), "pong") << e.dump();
  ASSERT_FALSE(agents::Drop(app(), nodeID()));
  EXPECT_FALSE(run.wait().second);
}

// A tunnel request whose relay names another host ends in its own task;
// the channel stays up.
TEST_F(ConnectTest, TunnelToAnotherHostEndsInItsTask) {
  Config cfg = listening();
  auto handler = std::make_shared<TunnelHandler>(*cfg.Tunnels);
  handler->Shell = [](const tunnel::ShellRequest&) -> tavo::Result<std::shared_ptr<tunnel::Shell>> {
    return Error::New("no console in this test");
  };
  cfg.Tunnels = handler;
  Running run(cfg);
  waitEstablished();
  const json node = {{"nodeId", nodeID()}};
  ASSERT_FALSE(agents::SendJSON(app(), node,
                                {{"action", "msg"},
                                 {"type", "tunnel"},
                                 {"value", "wss://evil.example:443/relay.ashx?id=1"},
                                 {"consent", 0x12},
                                 {"sessionid", "s1"}}));
  ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
  EXPECT_TRUE(lines_->has("richiesta di tunnel, sessione s1, consent 0x12"));
  EXPECT_TRUE(lines_->has("tunnel terminato: client: il relay punta a evil.example:443 invece che a " +
                          server_.addr));
  ASSERT_FALSE(agents::SendJSON(app(), node, {{"action", "ping"}}));
  expectPongs(1);
  ASSERT_FALSE(agents::Drop(app(), nodeID()));
  EXPECT_FALSE(run.wait().second);
}

// A server that authenticates, says CoreOk and hangs up: a good run.
TEST_F(ConnectTest, DroppedAfterCoreOkIsTheNormalEnd) {
  ASSERT_FALSE(agents::Behave(app(), {{"closeAfterCoreOk", true}}));
  Running run(listening());
  auto [res, err] = run.wait();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->CoreOk);
}

TEST_F(ConnectTest, BadConfigurationAndUnreachableServers) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"ServerID of 47 bytes", [](Config& c) { c.ExpectedServerID.resize(47); },
       "client: ExpectedServerID deve essere 48 byte"},
      {"no key", [](Config& c) { c.Key.reset(); }, "client: manca l'identità del nodo"},
      {"no certificate", [](Config& c) { c.CertDER.clear(); }, "client: manca l'identità del nodo"},
      {"MeshID of 47 bytes", [](Config& c) { c.Info.MeshID.resize(47); },
       "client: MeshID deve essere 48 byte"},
      {"nobody listening",
       [](Config& c) { c.Addr = "127.0.0.1:1"; }, "client: TLS verso 127.0.0.1:1: "},
      // Takes the connection and never says a word: the handshake's time
      // limit counts from the start.
      {"silent server",
       [](Config& c) {
         c.Addr = fmt::format("127.0.0.1:{}", app().Port("blackhole"));
         c.Timeout = 1s;
       },
       "client: TLS verso 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    c.change(cfg);
    Running run(cfg);
    auto [res, err] = run.wait(20s);
    EXPECT_FALSE(res.has_value());
    EXPECT_TRUE(HasPrefix(err.Text(), c.wantPrefix)) << err.String();
  }
}

// ---- Relay tunnels -------------------------------------------------------------

// A channel whose consoles echo what the operator types; each console made
// is kept for the test to look at.
struct Consoles {
  std::mutex mu;
  std::vector<std::pair<tunnel::ShellRequest, std::shared_ptr<testsupport::EchoShell>>> made;

  tunnel::ShellFactory factory() {
    return [this](const tunnel::ShellRequest& r) -> tavo::Result<std::shared_ptr<tunnel::Shell>> {
      auto sh = std::make_shared<testsupport::EchoShell>();
      std::lock_guard l(mu);
      made.emplace_back(r, sh);
      return std::static_pointer_cast<tunnel::Shell>(sh);
    };
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return made.size();
  }
};

class RelayTest : public ConnectTest {
 protected:
  Config withConsoles(std::int64_t localConsent = 0) {
    Config cfg = listening();
    auto handler = std::make_shared<TunnelHandler>(*cfg.Tunnels);
    handler->Shell = consoles_.factory();
    handler->LocalConsent = localConsent;
    handler->Notify = [l = lines_](const std::string& t, const std::string& m) {
      std::lock_guard g(l->mu);
      l->lines.push_back("notice " + t + " / " + m);
    };
    cfg.Tunnels = handler;
    return cfg;
  }
  agents::OperatorRun op(std::vector<std::string> args, std::string_view input = "") {
    auto r = agents::RunOperator(app(), args, input);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : agents::OperatorRun{};
  }
  Consoles consoles_;
};

// The operator's tool attaches to a console through the relay: what it types
// comes back, the size it asks for is the console's, and the operator's end
// of input closes the console and the session.
TEST_F(RelayTest, OperatorConsoleThroughTheRelay) {
  Running run(withConsoles());
  waitEstablished();
  auto r = op({"--realname", "Ada Lovelace", "--consent", "0x02", "console", nodeID(), "--cols",
               "132", "--rows", "40"},
              "echo hello\n\x01\x02\xff");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "echo hello\n\x01\x02\xff");
  ASSERT_EQ(consoles_.count(), 1u);
  EXPECT_EQ(consoles_.made[0].first.Cols, 132);
  EXPECT_EQ(consoles_.made[0].first.Rows, 40);
  EXPECT_EQ(consoles_.made[0].first.Protocol, 1);
  EXPECT_FALSE(consoles_.made[0].first.AsUser);
  ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
  EXPECT_TRUE(lines_->has("relay aperto su /relay.ashx?id="));
  EXPECT_TRUE(lines_->has("protocollo 1 negoziato, 132x40, tsid=<nil>, consent=0x02"));
  EXPECT_TRUE(lines_->has("notice TAVO / Sessione in corso."));
  auto tunnels = agents::Tunnels(app());
  ASSERT_TRUE(tunnels.has_value());
  ASSERT_EQ(tunnels->size(), 1u);
  EXPECT_EQ((*tunnels)[0]["state"], "closed");
  // The channel is still there.
  ASSERT_FALSE(agents::SendJSON(app(), {{"nodeId", nodeID()}}, {{"action", "ping"}}));
  expectPongs(1);
}

// Consent bits from the request and from -localconsent alike; nobody can be
// asked here, so a prompt bit for the protocol refuses with "unavailable".
TEST_F(RelayTest, ConsentWithoutAnyoneToAsk) {
  struct Case {
    std::string name;
    std::int64_t local;
    std::string requested;
    std::string protocol;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"prompt bit requested", 0, "0x10", "1", true},
      {"prompt bit from the local setting", 0x10, "0", "1", true},
      {"prompt bit for the user's console", 0x10, "0", "8", true},
      {"files prompt bit does not stop a console", 0x20, "0x04", "1", false},
      {"no prompt bit", 0, "0x02", "1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(agents::Reset(app()));
    lines_ = std::make_shared<Lines>();
    Running run(withConsoles(tc.local));
    waitEstablished();
    const std::size_t before = consoles_.count();
    auto r = op({"--consent", tc.requested, "console", nodeID(), "--protocol", tc.protocol}, "x");
    if (tc.refused) {
      EXPECT_EQ(r.status.code, 3) << r.err;
      EXPECT_THAT(r.err, ::testing::HasSubstr("tavo-consent:unavailable"));
      ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
      EXPECT_TRUE(lines_->has("consenso: unavailable"));
      EXPECT_TRUE(lines_->has("tunnel terminato: tunnel: consenso unavailable"));
      EXPECT_EQ(consoles_.count(), before);
    } else {
      EXPECT_EQ(r.status.code, 0) << r.err;
      EXPECT_EQ(r.out, "x");
      EXPECT_EQ(consoles_.count(), before + 1);
    }
  }
}

// A protocol the agent does not serve is refused with its message.
TEST_F(RelayTest, ProtocolNotAllowed) {
  Running run(withConsoles());
  waitEstablished();
  auto r = op({"files", nodeID(), "ls", "/"});
  EXPECT_EQ(r.status.code, 3) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("protocollo non consentito"));
  ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
  EXPECT_TRUE(lines_->has("protocollo 5 rifiutato"));
  EXPECT_TRUE(lines_->has("tunnel terminato: tunnel: protocollo non consentito"));
}

// Several tunnels at once on one node, each with its own console.
TEST_F(RelayTest, SeveralTunnelsAtOnce) {
  Running run(withConsoles());
  waitEstablished();
  constexpr int kN = 4;
  std::vector<std::future<agents::OperatorRun>> runs;
  for (int i = 0; i < kN; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return op({"console", nodeID()}, std::string(100000 + i, static_cast<char>('a' + i)));
    }));
  }
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(i);
    auto r = runs[i].get();
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(100000 + i, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(consoles_.count(), static_cast<std::size_t>(kN));
}

// The operator goes first: the agent's session ends and its console is
// closed; the agent goes first: the operator is told the console ended.
TEST_F(RelayTest, EitherSideClosesFirst) {
  Running run(withConsoles());
  waitEstablished();
  {
    SCOPED_TRACE("operator first");
    auto t = agents::OpenTunnel(app(), {{"nodeId", nodeID()}});
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    ASSERT_TRUE(Eventually([&] {
      auto ts = agents::Tunnels(app());
      return ts && ts->size() == 1 && (*ts)[0]["nodeConnected"] == true;
    }));
    // The operator connects, is paired, asks for a console and hangs up.
    auto operatorSide = tls::Conn::Dial(Context::Background(), server_.addr, tls::Config{});
    ASSERT_TRUE(operatorSide.has_value());
    std::shared_ptr<tls::Conn> raw = std::move(*operatorSide);
    auto ws = wsclient::Conn::New(raw);
    ASSERT_FALSE(ws->Handshake("127.0.0.1", (*t)["operatorPath"].get<std::string>()));
    auto paired = ws->Read();
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->payload, "c");
    ASSERT_FALSE(ws->WriteText("1"));
    ASSERT_TRUE(Eventually([&] { return consoles_.count() == 1; }));
    (void)ws->Close();
    ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
    ASSERT_TRUE(Eventually([&] { return consoles_.made[0].second->closes() >= 1; }));
    auto ts = agents::Tunnels(app());
    ASSERT_TRUE(ts.has_value());
    EXPECT_EQ((*ts)[0]["closedBy"], "operator");
  }
  {
    SCOPED_TRACE("agent first");
    auto t = agents::OpenTunnel(app(), {{"nodeId", nodeID()}});
    ASSERT_TRUE(t.has_value());
    auto operatorSide = tls::Conn::Dial(Context::Background(), server_.addr, tls::Config{});
    ASSERT_TRUE(operatorSide.has_value());
    std::shared_ptr<tls::Conn> raw = std::move(*operatorSide);
    auto ws = wsclient::Conn::New(raw);
    ASSERT_FALSE(ws->Handshake("127.0.0.1", (*t)["operatorPath"].get<std::string>()));
    ASSERT_TRUE(ws->Read().has_value());
    ASSERT_FALSE(ws->WriteText("1"));
    ASSERT_TRUE(Eventually([&] { return consoles_.count() == 2; }));
    (void)consoles_.made[1].second->Close();  // the console's process ends
    auto next = ws->Read();
    EXPECT_FALSE(next.has_value());
    auto ts = agents::Tunnels(app());
    ASSERT_TRUE(ts.has_value());
    EXPECT_EQ((*ts)[1]["closedBy"], "node");
    (void)ws->Close();
  }
  ASSERT_FALSE(agents::SendJSON(app(), {{"nodeId", nodeID()}}, {{"action", "ping"}}));
  expectPongs(1);
}

// A relay URL naming another host is refused in the tunnel's task, nothing is
// dialled, and the channel stays up for the next tunnel.
TEST_F(RelayTest, RelayOnAnotherHostIsRefused) {
  Running run(withConsoles());
  waitEstablished();
  auto t = agents::OpenTunnel(
      app(), {{"nodeId", nodeID()}, {"value", "wss://relay.elsewhere.example:443/relay.ashx?id=1"}});
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
  EXPECT_TRUE(lines_->has("client: il relay punta a relay.elsewhere.example:443 invece che a " +
                          server_.addr));
  EXPECT_EQ(consoles_.count(), 0u);
  auto r = op({"console", nodeID()}, "still here");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "still here");
}

// The relay must show the certificate the control channel proved: another
// one ends the tunnel before any WebSocket is opened on it.
TEST_F(RelayTest, RelayWithAnotherCertificateIsRefused) {
  Config cfg = withConsoles();
  auto t = agents::OpenTunnel(app(), {{"nodeId", "nobody"}});
  EXPECT_FALSE(t.has_value());  // only a connected node gets a tunnel
  Running run(cfg);
  waitEstablished();
  t = agents::OpenTunnel(app(), {{"nodeId", nodeID()}, {"value", "*/relay.ashx?id=x&key=y"}});
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(Eventually([&] { return lines_->has("tunnel terminato: "); }));
  lines_ = std::make_shared<Lines>();
  cfg.Log = [l = lines_](const std::string& line) {
    std::lock_guard g(l->mu);
    l->lines.push_back(line);
  };
  // The same request as a proven server would send it, but bound to another
  // certificate's hash: the relay's own is not that one.
  internal::tunnelCommand cmd;
  cmd.Value = "*/relay.ashx?id=x&key=y";
  const Error err = internal::openTunnel(cfg, cmd, crypto::SHA384("another certificate"));
  EXPECT_EQ(err.Text(),
            "client: il relay presenta un certificato diverso da quello del canale di controllo");
  EXPECT_FALSE(lines_->has("relay aperto"));
}

}  // namespace
}  // namespace tavo::devices::client
