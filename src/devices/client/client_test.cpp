// The control channel's pure steps: the relay path, the decoded server
// command, what each JSON message from the server leads to, the inventory
// announcement and the check of the server's proof.
#include "devices/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/strings.h"
#include "devices/client/client_internal.h"
#include "devices/identity/identity.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace tavo::devices::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ErrorText;
using testsupport::Eventually;
using testsupport::HasValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each case passes the control channel's address and a tunnel request's value to relayPathFrom. An
// empty wantErr means the path must come back and equal want. Otherwise the error's whole text
// must equal wantErr, so wording changes in relayPathFrom or parseURL break these cases.
TEST(RelayPath, FromTheTunnelRequestsValue) {
  struct Case {
    std::string name;
    std::string addr;
    std::string value;
    std::string want;     // the path, when no error
    std::string wantErr;  // the error text
  };
  // A value starting with "*" names the channel's own server, and the rest is used byte for byte.
  // A full URL must name the same host, in any letter case and on any port, and only its escaped
  // path and query are kept. Parse failures carry parseURL's "parse ..." text after the relay
  // prefix. For example, "a b" comes back as "a%20b", while a sent "%2F" stays as it was.
  const Case cases[] = {
      {"same server, path and query byte for byte", "127.0.0.1:4433",
       "*/relay.ashx?id=a%2Fb&rauth=x y", "/relay.ashx?id=a%2Fb&rauth=x y", ""},
      {"same server, just the marker", "127.0.0.1:4433", "*/", "/", ""},
      {"same server, bytes beyond ASCII kept", "127.0.0.1:4433", "*/päth?q=ü", "/päth?q=ü", ""},
      {"URL on the same host and port", "127.0.0.1:4433",
       "wss://127.0.0.1:4433/relay.ashx?id=1&x=2", "/relay.ashx?id=1&x=2", ""},
      {"another port and letter case of the same host", "localhost:4433",
       "wss://LocalHost:9/relay.ashx", "/relay.ashx", ""},
      {"IPv6 host", "[::1]:4433", "wss://[::1]:4433/r?a=1", "/r?a=1", ""},
      {"no host: any path", "127.0.0.1:4433", "/relay.ashx?id=1", "/relay.ashx?id=1", ""},
      {"escapes kept as sent", "127.0.0.1:4433", "wss://127.0.0.1/a%2Fb", "/a%2Fb", ""},
      {"spaces escaped", "127.0.0.1:4433", "wss://127.0.0.1/a b/c", "/a%20b/c", ""},
      {"no path", "127.0.0.1:4433", "wss://127.0.0.1:4433", "", ""},
      {"user information is not used", "127.0.0.1:4433", "wss://u:p@127.0.0.1/r", "/r", ""},
      {"another host", "127.0.0.1:4433", "wss://evil.example:443/relay.ashx", "",
       "client: il relay punta a evil.example:443 invece che a 127.0.0.1:4433"},
      {"another host without a port", "127.0.0.1:4433", "https://evil.example/r", "",
       "client: il relay punta a evil.example invece che a 127.0.0.1:4433"},
      {"bad escape", "127.0.0.1:4433", "wss://127.0.0.1/%zz", "",
       R"(client: URL del relay illeggibile "wss://127.0.0.1/%zz": parse "wss://127.0.0.1/%zz": invalid URL escape "%zz")"},
      {"control character", "127.0.0.1:4433", "wss://127.0.0.1/a\r\nX: y", "",
       R"(client: URL del relay illeggibile "wss://127.0.0.1/a\r\nX: y": parse "wss://127.0.0.1/a\r\nX: y": invalid control character in URL)"},
      {"no scheme before the colon", "127.0.0.1:4433", ":relay", "",
       R"(client: URL del relay illeggibile ":relay": parse ":relay": missing protocol scheme)"},
      {"port not a number", "127.0.0.1:4433", "wss://127.0.0.1:x/r", "",
       R"(client: URL del relay illeggibile "wss://127.0.0.1:x/r": parse "wss://127.0.0.1:x/r": invalid port ":x" after host)"},
      {"colon in the first segment", "127.0.0.1:4433", "a/b:c", "a/b:c", ""},
      {"colon in a scheme-less first segment", "127.0.0.1:4433", "1a:b/c", "",
       R"(client: URL del relay illeggibile "1a:b/c": parse "1a:b/c": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the address is passed along with the value, so the relay can never be pointed anywhere
    // other than the channel's own host.
    auto got = internal::relayPathFrom(c.addr, c.value);
    if (c.wantErr.empty()) {
      EXPECT_THAT(got, HasValue(c.want));
    } else {
      EXPECT_THAT(got, ErrorText(c.wantErr));
    }
  }
}

// Ports are dropped from both sides and letter case is ignored. A bracketed IPv6 host equals the
// bare "::1". A longer name that merely starts with the same text is a different host, so the
// comparison is not a prefix match.
TEST(RelayPath, SameHost) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:4433", "127.0.0.1:443", true},
      {"Appliance.Local", "appliance.local:4433", true},
      {"[::1]", "[::1]:4433", true},
      {"[::1]:1", "::1", true},
      {"127.0.0.1:4433", "127.0.0.2:4433", false},
      {"appliance.local:4433", "appliance.local.evil:4433", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(internal::sameHost(c.a, c.b), c.want);
  }
}

// Keys in any letter case land in the same field, so "SessionID" fills Session and "CONSENT" fills
// Consent. A key with no field, such as "other", is ignored rather than refused.
TEST(ServerCommand, DecodesKeysInAnyCaseAndRefusesWrongTypes) {
  auto c = internal::decodeCommand(
      R"({"ACTION":"msg","Type":"tunnel","value":"*/r","CONSENT":18,"userName":"op",)"
      R"("realname":"Operatore","SessionID":"s1","soptions":{"a":1},"other":[1]})");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Action, "msg");
  EXPECT_EQ(c->Type, "tunnel");
  EXPECT_EQ(c->Value, "*/r");
  EXPECT_EQ(c->Consent, 18);
  EXPECT_EQ(c->Username, "op");
  EXPECT_EQ(c->Realname, "Operatore");
  EXPECT_EQ(c->Session, "s1");
  ASSERT_TRUE(c->SOptions.has_value());
  EXPECT_EQ(c->SOptions->at("a"), 1);

  // Each of these must give no value: empty or non-JSON text, a top level that is not an object, a
  // fractional or quoted consent, a numeric action, an soptions that is not an object, and text
  // after the object.
  for (const std::string bad : {"", "not json", "[1]", "\"text\"", R"({"consent":1.5})",
                                R"({"consent":"3"})", R"({"action":7})", R"({"soptions":[1]})",
                                R"({"action":"ping"} trailing)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::decodeCommand(bad).has_value());
  }
}

// What the JSON steps did: the values sent and the lines logged.
struct Recorder {
  // Guards sent and lines, because a tunnel task logs from its own thread while the test reads
  // them.
  std::mutex mu;
  std::vector<json> sent;
  std::vector<std::string> lines;
  // Returned by every send, so a case can make sending fail and check that the failure is logged.
  Error sendErr;

  // Copies the lines under the lock, so a comparison never races with a task that is still
  // appending.
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
};

// rec is shared, so the log and send lambdas keep the recorder alive even when a tunnel task
// outlives this fixture. open stays empty unless a test sets it.
struct ChannelFixture {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Config cfg;
  internal::TunnelFunc open;

  ChannelFixture() {
    cfg.Addr = "127.0.0.1:4433";
    cfg.Log = [rec = rec](const std::string& line) {
      std::lock_guard l(rec->mu);
      rec->lines.push_back(line);
    };
  }
  // Channel holds cfg by reference, so the fixture must outlive every use of the channel. open is
  // copied here, so it must be set before this call.
  internal::Channel channel() {
    return internal::Channel{cfg,
                             [rec = rec](const json& v) {
                               std::lock_guard l(rec->mu);
                               rec->sent.push_back(v);
                               return rec->sendErr;
                             },
                             "h", open};
  }
};

TEST(ControlJSON, EachMessageAndWhatItLeadsTo) {
  auto report = std::make_shared<Reporter>();
  report->SysInfo = [] { return json{{"action", "sysinfo"}, {"data", 1}}; };
  auto noFactories = std::make_shared<TunnelHandler>();
  noFactories->Allowed = {1, 8, 5};
  // 130 bytes of padding push the message past 120 bytes, so the log line must stop at the first
  // 120 bytes and add "…".
  const std::string long130 = R"({"action":"x","pad":")" + std::string(130, 'a') + "\"}";
  // The frame around the padding, {"action":"y","pad":" plus "}, is 21 + 2 = 23 bytes. So 97
  // padding bytes make exactly 120, the longest message that is logged whole.
  const std::string exactly120 = R"({"action":"y","pad":")" + std::string(120 - 23, 'b') + "\"}";
  ASSERT_EQ(exactly120.size(), 120u);

  struct Case {
    std::string name;
    std::string msg;
    std::shared_ptr<const Reporter> report;
    std::shared_ptr<const TunnelHandler> tunnels;
    Error sendErr;
    std::vector<json> wantSent;
    std::vector<std::string> wantLines;
  };
  // Keys match in any case, but the action's value is compared exactly, so "PING" is treated as
  // unknown. A handler whose Allowed list is set but that has no factories counts as no backend.
  // Text that fails to decode sends and logs nothing.
  const Case cases[] = {
      {"ping", R"({"action":"ping"})", nullptr, nullptr, {}, {{{"action", "pong"}}}, {}},
      {"ping with the key in capitals", R"({"Action":"ping"})", nullptr, nullptr, {},
       {{{"action", "pong"}}}, {}},
      {"pong that cannot go out", R"({"action":"ping"})", nullptr, nullptr,
       Error::New("broken pipe"), {{{"action", "pong"}}}, {"pong non inviato: broken pipe"}},
      {"sysinfo", R"({"action":"sysinfo"})", report, nullptr, {},
       {{{"action", "sysinfo"}, {"data", 1}}}, {"inviato sysinfo"}},
      {"sysinfo that cannot go out", R"({"action":"sysinfo"})", report, nullptr,
       Error::New("broken pipe"), {{{"action", "sysinfo"}, {"data", 1}}},
       {"sysinfo non inviato: broken pipe"}},
      {"sysinfo with nothing to answer", R"({"action":"sysinfo"})", nullptr, nullptr, {}, {},
       {"richiesta di sysinfo senza nulla da rispondere"}},
      {"tunnel without a handler", R"({"action":"msg","type":"tunnel","value":"*/r"})", nullptr,
       nullptr, {}, {}, {"richiesta di tunnel ignorata: nessun backend configurato"}},
      {"tunnel with a handler without factories",
       R"({"action":"msg","type":"tunnel","value":"*/r"})", nullptr, noFactories, {}, {},
       {"richiesta di tunnel ignorata: nessun backend configurato"}},
      {"action in other letter case is no ping", R"({"action":"PING"})", nullptr, nullptr, {},
       {}, {R"(JSON dal server: {"action":"PING"})"}},
      {"msg of another type", R"({"action":"msg","type":"other"})", nullptr, nullptr, {}, {},
       {R"(JSON dal server: {"action":"msg","type":"other"})"}},
      {"unknown action, long", long130, nullptr, nullptr, {}, {},
       {"JSON dal server: " + long130.substr(0, 120) + "…"}},
      {"unknown action, exactly 120 bytes", exactly120, nullptr, nullptr, {}, {},
       {"JSON dal server: " + exactly120}},
      {"null", "null", nullptr, nullptr, {}, {}, {"JSON dal server: null"}},
      {"not JSON", "{nope", nullptr, nullptr, {}, {}, {}},
      {"not an object", "[1,2]", nullptr, nullptr, {}, {}, {}},
      {"value of the wrong type", R"({"action":"ping","consent":"x"})", nullptr, nullptr, {}, {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the sent values and lines of one case out of the next.
    ChannelFixture f;
    f.cfg.Report = c.report;
    f.cfg.Tunnels = c.tunnels;
    f.rec->sendErr = c.sendErr;
    internal::onControlJSON(f.channel(), c.msg);
    EXPECT_EQ(f.rec->sent, c.wantSent);
    EXPECT_EQ(f.rec->Lines(), c.wantLines);
  }
}

// The Shell factory always fails, but its presence is enough for a tunnel request to be taken. The
// open function blocks on a gate, so the request's log line appearing before the gate opens shows
// the request went to a task of its own.
TEST(ControlJSON, TunnelRequestRunsInATaskOfItsOwn) {
  auto handler = std::make_shared<TunnelHandler>();
  handler->Shell = [](const tunnel::ShellRequest&) -> tavo::Result<std::shared_ptr<tunnel::Shell>> {
    return Error::New("no console in this test");
  };
  struct Case {
    std::string name;
    Error outcome;
    std::vector<std::string> wantLines;
  };
  const Case cases[] = {
      {"ends with an error",
       Error::New("relay closed"),
       {"richiesta di tunnel, sessione s1, consent 0x12", "tunnel terminato: relay closed"}},
      {"ends without error", {}, {"richiesta di tunnel, sessione s1, consent 0x12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f;
    f.cfg.Tunnels = handler;
    // Everything the task touches is held through shared pointers or a shared_future. The task may
    // still be running after onControlJSON returns, so nothing it uses may live on this stack
    // frame.
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<internal::tunnelCommand>();
    auto release = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    f.open = [ran, seen, gate, outcome = c.outcome](const Config& cfg,
                                                    const internal::tunnelCommand& cmd,
                                                    const std::string& h) {
      gate.wait();
      *seen = cmd;
      EXPECT_EQ(h, "h");
      EXPECT_EQ(cfg.Addr, "127.0.0.1:4433");
      ++*ran;
      return outcome;
    };
    // Consent 18 must be logged in hex as 0x12, and the session id as given.
    internal::onControlJSON(
        f.channel(),
        R"({"action":"msg","type":"tunnel","value":"*/r?x","consent":18,"sessionid":"s1"})");
    // The channel goes on at once: the task waits for the gate.
    EXPECT_THAT(f.rec->Lines(), ElementsAre("richiesta di tunnel, sessione s1, consent 0x12"));
    // Opening the gate lets the task run. The outcome then decides whether "tunnel terminato: ..."
    // is added; an error adds the line and no error adds nothing.
    release->set_value();
    ASSERT_TRUE(Eventually([&] { return ran->load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return f.rec->Lines().size() == c.wantLines.size(); }));
    // Waits a little longer so that any stray extra line would show up before the final
    // comparison.
    std::this_thread::sleep_for(50ms);  // nothing more may come
    EXPECT_EQ(f.rec->Lines(), c.wantLines);
    EXPECT_EQ(seen->Value, "*/r?x");
    EXPECT_EQ(seen->Consent, 18);
  }
}

// Until the tunnel sessions exist, a tunnel request's relay path is checked
// and the request ends with an error that says the session is missing.
TEST(ControlJSON, OpenTunnelChecksTheRelayFirst) {
  // openTunnel refuses a relay on another host before connecting at all. With an allowed path it
  // dials cfg.Addr, and nothing listens on port 1, so the TLS error prefix is all that can be
  // checked.
  Config cfg;
  cfg.Addr = "127.0.0.1:4433";
  internal::tunnelCommand cmd;
  cmd.Value = "wss://evil.example/relay.ashx";
  EXPECT_THAT(internal::openTunnel(cfg, cmd, "h"),
              ErrorText("client: il relay punta a evil.example invece che a 127.0.0.1:4433"));
  // A good path goes to the channel's own address, here one nobody listens on.
  cfg.Addr = "127.0.0.1:1";
  cmd.Value = "*/relay.ashx?id=1";
  EXPECT_THAT(internal::openTunnel(cfg, cmd, "h"),
              ErrorText(::testing::StartsWith("client: TLS verso il relay: ")));
}

// coreinfo goes out before netinfo. A send failure is logged and the next message is still tried.
// A NetInfo error is logged and no netinfo is sent.
TEST(Announce, CoreInfoThenNetInfo) {
  struct Case {
    std::string name;
    bool core, net;
    Error netErr;
    Error sendErr;
    std::vector<json> wantSent;
    std::vector<std::string> wantLines;
  };
  const json core = {{"action", "coreinfo"}};
  const json net = {{"action", "netinfo"}};
  const Case cases[] = {
      {"both", true, true, {}, {}, {core, net}, {"inviato coreinfo", "inviato netinfo"}},
      {"no reporter functions", false, false, {}, {}, {}, {}},
      {"netinfo cannot be read", true, true, Error::New("no interfaces"), {}, {core},
       {"inviato coreinfo", "netinfo non raccolto: no interfaces"}},
      {"sending fails: both are tried", true, true, {}, Error::New("closed"), {core, net},
       {"coreinfo non inviato: closed", "netinfo non inviato: closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f;
    auto r = std::make_shared<Reporter>();
    // Each Reporter function is set only when its case asks for it. A Reporter with neither
    // function set must send and log nothing.
    if (c.core) r->CoreInfo = [core] { return core; };
    if (c.net) {
      r->NetInfo = [net, err = c.netErr]() -> tavo::Result<json> {
        if (err) return err;
        return net;
      };
    }
    f.cfg.Report = r;
    f.rec->sendErr = c.sendErr;
    internal::announce(f.channel());
    EXPECT_EQ(f.rec->sent, c.wantSent);
    EXPECT_EQ(f.rec->Lines(), c.wantLines);
  }
  // A fixture with no Reporter at all must also send nothing.
  ChannelFixture none;
  internal::announce(none.channel());
  EXPECT_THAT(none.rec->sent, IsEmpty());
}

// ---- The server's proof -------------------------------------------------------

struct ECKeyFree {
  // Lets unique_ptr free an EVP_PKEY with OpenSSL's own call.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// A self-signed certificate over an EC key.
std::string ecCertificate() {
  // Builds a P-256 key and a one-hour, self-signed certificate, and returns its DER bytes.
  // i2d_X509 allocates the buffer, so it is copied into a string and then released with
  // OPENSSL_free. The certificate exists only to show that verifyServer refuses a key that is not
  // RSA.
  std::unique_ptr<EVP_PKEY, ECKeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

TEST(VerifyServer, ProvesTheExpectedServerOverThisConnection) {
  auto key = crypto::PrivateKey::GenerateRSA(2048);
  ASSERT_TRUE(key.has_value());
  auto other = crypto::PrivateKey::GenerateRSA(2048);
  ASSERT_TRUE(other.has_value());
  const auto now = std::chrono::system_clock::now();
  auto cert = identity::SelfSignedCertificate(*key, "server", now, 24h);
  ASSERT_TRUE(cert.has_value());
  auto serverID = identity::PublicKeyHash(key->get());
  ASSERT_TRUE(serverID.has_value());
  // Each is 48 bytes, the size of a SHA-384 digest. The server signs SHA-384 of h, then na, then
  // ns, in that order.
  const std::string h(48, 'h'), na(48, 'a'), ns(48, 's');
  auto good = internal::signDigest(*key, crypto::SHA384(h + na + ns));
  ASSERT_TRUE(good.has_value());
  // Three signatures that must fail: one over a different h, one with the nonces in the agent's
  // order (ns before na), and one by an unrelated key.
  auto otherHash = internal::signDigest(*key, crypto::SHA384(std::string(48, 'x') + na + ns));
  auto agentsOrder = internal::signDigest(*key, crypto::SHA384(h + ns + na));
  auto byOther = internal::signDigest(*other, crypto::SHA384(h + na + ns));
  ASSERT_TRUE(otherHash && agentsOrder && byOther);

  struct Case {
    std::string name;
    std::string cert, sig, expected;
    std::string wantPrefix;  // empty: proven
  };
  const Case cases[] = {
      {"proven", *cert, *good, *serverID, ""},
      {"signature over another certificate hash", *cert, *otherHash, *serverID,
       "client: firma del server non valida: "},
      {"nonces in the agent's order", *cert, *agentsOrder, *serverID,
       "client: firma del server non valida: "},
      {"signed by another key", *cert, *byOther, *serverID,
       "client: firma del server non valida: "},
      {"another server", *cert, *good, std::string(48, '\1'),
       "client: ServerID diverso da quello atteso — non è la nostra appliance"},
      {"certificate unreadable", "garbage", *good, *serverID,
       "client: certificato del server illeggibile: "},
      {"empty certificate", "", "", *serverID, "client: certificato del server illeggibile: "},
      {"not an RSA key", ecCertificate(), *good, *serverID,
       "client: il server non usa una chiave RSA"},
  };
  // An empty wantPrefix means verifyServer must return no error. Otherwise only the start of the
  // error text is checked, because the rest comes from the crypto library.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = internal::verifyServer(c.cert, c.sig, c.expected, h, na, ns);
    if (c.wantPrefix.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(HasPrefix(err.Text(), c.wantPrefix)) << err.String();
    }
  }
}

// ---- The session, message by message ------------------------------------------

// A server that proves itself with its own key, and what the agent sent.
struct ScriptedServer {
  // Generated once per ScriptedServer. The dereferences assume generation, certificate creation
  // and hashing all succeed.
  crypto::PrivateKey key = *crypto::PrivateKey::GenerateRSA(2048);
  std::string cert = *identity::SelfSignedCertificate(key, "server",
                                                       std::chrono::system_clock::now(), 24h);
  std::string id = *identity::PublicKeyHash(key.get());
  std::string h = std::string(48, 'h');
  std::string na = std::string(48, 'a');

  // The AuthRequest command, then 48 bytes of 'x', then the server's nonce ns.
  static std::string authRequest(const std::string& ns) {
    return protocol::Cmd(protocol::kAuthRequest) + std::string(48, 'x') + ns;
  }
  // The server's certificate with its signature over SHA-384(h + na + ns). These are the same h
  // and na the Session under test is built with.
  std::string authVerify(const std::string& ns) const {
    return *protocol::BuildAuthVerify(cert, *internal::signDigest(key, crypto::SHA384(h + na + ns)));
  }
};

TEST(Session, HandshakeMessageByMessage) {
  // Static, so the 2048-bit key is generated once for all cases.
  static const ScriptedServer server;
  auto agentKey = crypto::PrivateKey::GenerateRSA(2048);
  ASSERT_TRUE(agentKey.has_value());
  const std::string ns1(48, '1'), ns2(48, '2');
  const std::string coreOk = protocol::Cmd(protocol::kCoreOk);
  const std::string coreHash = protocol::Cmd(protocol::kCoreHash);

  struct Case {
    std::string name;
    std::vector<std::string> msgs;
    bool tunnels;
    std::string wantEnd;     // "" goes on, "ok" ends well, else the error's start
    std::vector<std::uint16_t> wantSent;  // the commands the agent sent
    bool wantVerified, wantCoreOk;
  };
  const Case cases[] = {
      {"the whole handshake, authenticate only",
       {ScriptedServer::authRequest(ns1), server.authVerify(ns1), coreHash, coreOk},
       false, "ok",
       {protocol::kAuthVerify, protocol::kAuthInfo, protocol::kCoreHash}, true, true},
      {"a core hash request before anything is answered at once",
       {coreHash}, false, "", {protocol::kCoreHash}, false, false},
      {"a later authRequest replaces the nonce",
       {ScriptedServer::authRequest(ns1), ScriptedServer::authRequest(ns2), server.authVerify(ns2)},
       false, "", {protocol::kAuthVerify, protocol::kAuthInfo}, true, false},
      {"the proof over a replaced nonce fails",
       {ScriptedServer::authRequest(ns1), ScriptedServer::authRequest(ns2), server.authVerify(ns1)},
       false, "client: firma del server non valida: ", {}, false, false},
      {"the identity goes out once",
       {ScriptedServer::authRequest(ns1), server.authVerify(ns1), server.authVerify(ns1)},
       false, "", {protocol::kAuthVerify, protocol::kAuthInfo}, true, false},
      {"CoreOk before the proof is ignored",
       {coreOk, ScriptedServer::authRequest(ns1), coreOk}, false, "", {}, false, false},
      {"unknown commands and lone bytes change nothing",
       {protocol::Cmd(99), "\x01", ScriptedServer::authRequest(ns1), protocol::Cmd(3)}, false, "",
       {}, false, false},
      {"with tunnels the session listens after CoreOk",
       {ScriptedServer::authRequest(ns1), server.authVerify(ns1), coreOk, coreOk}, true, "",
       {protocol::kAuthVerify, protocol::kAuthInfo}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ExpectedServerID = server.id;
    cfg.Key = *agentKey;
    cfg.CertDER = "agent certificate";
    cfg.Info.MeshID = std::string(48, 'm');
    if (c.tunnels) cfg.Tunnels = std::make_shared<TunnelHandler>();
    std::vector<std::uint16_t> sent;
    int cleared = 0;
    // The send callback records only each message's command code. clearDeadline only counts its
    // calls.
    internal::Session session(
        cfg, server.h, server.na, nullptr,
        [&sent](std::string_view m) {
          sent.push_back(*protocol::CommandOf(m));
          return Error();
        },
        [&cleared] { ++cleared; });
    std::optional<Error> end;
    for (const auto& m : c.msgs) {
      // Messages that read as JSON frames go in with WebSocket opcode 1 (text), and all others
      // with opcode 2 (binary). The loop stops at the first message that ends the session.
      end = session.onMessage(protocol::IsJSONFrame(2, m) ? 1 : 2, m);
      if (end) break;
    }
    // An empty wantEnd means the session must still be going. "ok" means it ended with an empty
    // Error. Anything else must start the ending error's text.
    if (c.wantEnd.empty()) {
      EXPECT_FALSE(end.has_value()) << end->String();
    } else if (c.wantEnd == "ok") {
      ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(*end) << end->Text();
    } else {
      ASSERT_TRUE(end.has_value());
      EXPECT_TRUE(HasPrefix(end->Text(), c.wantEnd)) << end->String();
    }
    EXPECT_EQ(sent, c.wantSent);
    EXPECT_EQ(session.res.ServerVerified, c.wantVerified);
    EXPECT_EQ(session.res.CoreOk, c.wantCoreOk);
    // The deadline is lifted only when tunnels are configured and CoreOk arrived. The only such
    // case sends CoreOk twice after the proof, so the count is 2. An authenticate-only run ends at
    // CoreOk without lifting it.
    EXPECT_EQ(cleared, c.tunnels && c.wantCoreOk ? 2 : 0);
  }
}

// The tasks still running at the program's end: those that end with their
// relay's context are waited for and joined; one that does not is given up
// on at the limit, and the next tasks get a context that is live again.
TEST(TunnelTasks, EndTunnelsEndsTheRelaysAndWaitsForTheTasks) {
  std::atomic<bool> ended{false};
  internal::startTunnelTask([&] {
    const Context ctx = internal::tunnelContext();
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    ended = true;
  });
  EXPECT_EQ(internal::runningTunnelTasks(), 1u);
  EXPECT_TRUE(EndTunnels(10s));
  EXPECT_TRUE(ended);
  EXPECT_EQ(internal::runningTunnelTasks(), 0u);

  // The second task ignores the context. EndTunnels(200ms) must wait out the whole limit, return
  // false, stop counting the task, and hand out a live context again for later tasks.
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  internal::startTunnelTask([&] {
    while (!release) std::this_thread::sleep_for(5ms);
    done = true;
  });
  const auto start = SteadyClock::now();
  EXPECT_FALSE(EndTunnels(200ms));
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  EXPECT_EQ(internal::runningTunnelTasks(), 0u);
  EXPECT_FALSE(internal::tunnelContext().Done());
  // The abandoned task still refers to release and done on this stack. The test waits for it to
  // finish before returning, so those references stay valid.
  release = true;
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 10s));
}

}  // namespace
}  // namespace tavo::devices::client
