// The command line in process: options, start-up failures and their exit
// codes, the writers, -inventory, and whole runs against the appliance's
// management server with a short handshake limit.
#include "devices/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/os.h"
#include "common/strings.h"
#include "devices/build/build.h"
#include "devices/cli/cli_internal.h"
#include "devices/identity/identity.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::devices::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;
using testsupport::ErrorText;
using testsupport::HasValue;
using ::testing::HasSubstr;
namespace agents = testsupport::agents;
namespace fs = std::filesystem;

// Every write, as it came.
class Capture final : public internal::Writer {
 public:
  // Each call is stored as its own element, so tests can check where one message ends and the next
  // begins, not just the joined text; the lock lets the run's threads write at the same time.
  Error Write(std::string_view text) override {
    std::lock_guard l(mu_);
    writes_.emplace_back(text);
    return {};
  }
  // Returns a copy taken under the lock, so a caller can look at it while the run may still be
  // writing.
  std::vector<std::string> writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  // Joined with no separator: the text exactly as a stream would have received it.
  std::string all() { return Join(writes(), ""); }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// A fixed instant for the clock; kStamp is the text Stamped must put before every entry when its
// clock returns this instant.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1738333501));
constexpr std::string_view kStamp = "2025/01/31 14:25:01 ";

// code stays -1 until internal::run returns; logs maps each -log path to the Capture that openLog
// handed out, so a test can read what went to that log.
struct Outcome {
  int code = -1;
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  std::shared_ptr<Capture> err = std::make_shared<Capture>();
  std::map<std::string, std::shared_ptr<Capture>> logs;
};

// The program with a made-up machine, a fixed clock and a short handshake.
Outcome run(std::vector<std::string> args, std::chrono::nanoseconds timeout = 5s,
        Error netErr = {}) {
  Outcome r;
  internal::Env env;
  env.stdoutW = r.out;
  env.stderrW = r.err;
  // The name comes with leading spaces and a line feed, while the node is expected to declare
  // "pc-1", so run must trim it.
  env.hostname = [] { return tavo::Result<std::string>("  pc-1\n"); };
  // "/unopenable" fails the way a refused open would; any other path gets a fresh Capture, stored
  // under its path and replacing any earlier one.
  env.openLog = [&r](const std::string& path) -> tavo::Result<std::shared_ptr<internal::Writer>> {
    if (path == "/unopenable") return Error::New("open /unopenable: permission denied");
    auto c = std::make_shared<Capture>();
    r.logs[path] = c;
    return std::shared_ptr<internal::Writer>(c);
  };
  env.collect = [] {
    sysinfo::Machine m;
    m.OS = "linux";
    m.OSDesc = "Test OS 1";
    m.Arch = "x86_64";
    m.Root = true;
    return m;
  };
  // With netErr empty a fixed netinfo message is returned; otherwise the error is returned, and
  // the run must report it where the message would have gone.
  env.netinfo = [netErr]() -> tavo::Result<json> {
    if (netErr) return netErr;
    return json{{"action", "netinfo"}, {"netif2", json::object()}};
  };
  env.now = [] { return kNow; };
  // This pid appears in the start-up line written to the log.
  env.pid = 4242;
  // The handshake's limit: short cases wait only this long for CoreOk.
  env.timeout = timeout;
  r.code = internal::run(args, env);
  return r;
}

TEST(Options, Parse) {
  using internal::Options;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Options want;
    std::string wantErr;
  };
  Options full;
  full.addr = "h:1";
  full.serverid = "ab";
  full.version = true;
  full.log = "/x.log";
  Options big;
  // 4294967296 is 2^32, so a value that needs more than 32 bits must still parse into the 64-bit
  // field.
  big.agentid = 4294967296;
  Options hex;
  // A 0x prefix is read as hexadecimal: 0x10 gives 16.
  hex.agentid = 16;
  Options negative;
  // "-16" after -localconsent is taken as its value, not as an option, because -localconsent needs
  // one.
  negative.localconsent = -16;
  Options inventory;
  inventory.inventory = true;
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"single and double dash, both forms", {"-addr", "h:1", "--serverid=ab", "-version", "--log", "/x.log"}, full, ""},
      {"an agent ID beyond 32 bits", {"-agentid", "4294967296"}, big, ""},
      {"hexadecimal", {"-agentid=0x10"}, hex, ""},
      {"negative consent", {"-localconsent", "-16"}, negative, ""},
      {"switch set explicitly", {"-inventory=true"}, inventory, ""},
      {"switch off", {"-inventory=false"}, {}, ""},
      {"end of options", {"--"}, {}, ""},
      {"a switch takes no value after it", {"-inventory", "x"}, {}, R"(argomento inatteso: "x")"},
      {"after the end of options", {"--", "x"}, {}, R"(argomento inatteso: "x")"},
      {"unknown", {"-nope"}, {}, "flag provided but not defined: -nope"},
      {"negative agent ID", {"-agentid", "-1"}, {}, R"(invalid value "-1" for flag -agentid: parse error)"},
      {"agent ID too big", {"-agentid", "18446744073709551616"}, {},
       R"(invalid value "18446744073709551616" for flag -agentid: value out of range)"},
      {"consent not a number", {"-localconsent=x"}, {}, R"(invalid value "x" for flag -localconsent: parse error)"},
      {"switch with a bad value", {"-version=maybe"}, {}, R"(invalid value "maybe" for flag -version: parse error)"},
      {"value missing", {"-addr"}, {}, "flag needs an argument: -addr"},
      {"three dashes", {"---addr", "x"}, {}, "bad flag syntax: ---addr"},
      {"a verb", {"version"}, {}, R"(argomento inatteso: "version")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::parseOptions(c.args);
    // An empty wantErr means the parse must succeed with exactly want, compared field by field
    // through the defaulted ==.
    if (c.wantErr.empty()) {
      EXPECT_THAT(got, HasValue(c.want));
    } else {
      EXPECT_THAT(got, ErrorText(c.wantErr));
    }
  }
  // -h and -help, with one dash or two, return ErrHelp even after valid options; the error is
  // compared by value, not only by its text.
  for (const std::string help : {"-h", "--h", "-help", "--help"}) {
    EXPECT_EQ(internal::parseOptions(std::vector<std::string>{"-addr", "x", help}).error(),
              internal::ErrHelp);
  }
}

// Each entry is searched from the end of the previous match, so the test fails if any option is
// missing, reworded or out of order, while extra text between entries is allowed.
TEST(Options, HelpListsEveryOptionInOrder) {
  const std::string u = internal::usage();
  std::size_t at = 0;
  for (const std::string line :
       {"  -addr string\n    \thost:porta del listener agenti\n",
        "  -log string\n    \tfile di log, aperto da questo programma e scritto in coda\n",
        "  -serverid string\n    \tServerID atteso, 96 caratteri esadecimali\n",
        "  -meshid string\n    \tMeshID, 96 caratteri esadecimali (vuoto = quello di banco)\n",
        "  -state string\n    \tcartella dell'identità del nodo (vuoto = identità usa e getta)\n",
        "  -hostname string\n    \thost name to declare (empty = this machine's name)\n",
        "  -version\n    \tprint the build and exit\n",
        "  -agentid uint\n    \tagentId dichiarato (0 = quello di questa build)\n",
        "  -localconsent int\n    \tLocalConsent del .msh, messo in OR su ogni tunnel\n",
        "  -shell string\n    \teseguibile della shell (default cmd.exe)\n",
        "  -inventory\n    \tstampa i tre messaggi d'inventario e esci, senza collegarsi\n"}) {
    const auto found = u.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << u;
    at = found + line.size();
  }
}

// Stamped adds a line feed only where the text lacks one: "two" gains it, while "one\n" and the
// two-line block keep theirs, and each write stays a single entry.
TEST(Writers, StampedEntriesAndPrintableText) {
  auto sink = std::make_shared<Capture>();
  internal::Stamped w(sink, [] { return kNow; });
  ASSERT_FALSE(w.Write("one\n"));
  ASSERT_FALSE(w.Write("two"));
  ASSERT_FALSE(w.Write("block\nof lines\n"));
  EXPECT_EQ(sink->writes(), (std::vector<std::string>{std::string(kStamp) + "one\n",
                                                      std::string(kStamp) + "two\n",
                                                      std::string(kStamp) + "block\nof lines\n"}));

  struct Case {
    std::string in, want, wantBlock;
  };
  // printable escapes every control byte except the final line feed, and printableBlock keeps the
  // inner line feeds as well; for "a\r\nforged\n" the first gives a\\r\\nforged plus the final
  // line feed, the second a\\r, a real line feed, then forged. A lone 0xff byte is written as
  // \\xff, while valid UTF-8 such as è passes unchanged.
  const Case cases[] = {
      {"plain — è…\n", "plain — è…\n", "plain — è…\n"},
      {"a\r\nforged\n", "a\\r\\nforged\n", "a\\r\nforged\n"},
      {"\x1b[2Jclear", "\\x1b[2Jclear", "\\x1b[2Jclear"},
      {"bad \xff byte\n", "bad \\xff byte\n", "bad \\xff byte\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::printable(c.in), c.want);
    EXPECT_EQ(internal::printableBlock(c.in), c.wantBlock);
  }
}

// The driver's lines go through the factory's printer, one message each.
class NoOut final : public tunnel::Out {
 public:
  // Whatever the driver would send back is discarded; only the printed lines are checked.
  Error JSON(const nlohmann::json&) override { return {}; }
  Error Block(bool, std::string_view) override { return {}; }
};

// Both frames fail, one on a missing path and one on a relative path, yet Frame returns no error:
// the failures reach only the printer, each as one message starting with "  [files] " and ending
// with a line feed.
TEST(FileSessions, PrintTheSessionAndTheDriversLines) {
  std::vector<std::string> printed;
  const auto factory = internal::fileSessions([&printed](std::string_view m) { printed.emplace_back(m); });
  // The session line is printed as soon as a driver is made, before any frame arrives.
  auto driver = factory();
  ASSERT_THAT(driver, testsupport::IsOk());
  NoOut out;
  ASSERT_FALSE((*driver)->Frame(R"({"action":"ls","path":"/nonexistent-tavo"})", out));
  ASSERT_FALSE((*driver)->Frame(R"({"action":"mkdir","path":"rel"})", out));
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "  sessione file aperta\n",
                         "  [files] ls \"/nonexistent-tavo\": open /nonexistent-tavo: no such file or directory\n",
                         "  [files] mkdir: mkdir rel: percorso non assoluto (il protocollo non ha modo di dirlo al chiamante)\n"}));
  EXPECT_THAT((*driver)->Close(), testsupport::IsOk());
}

// Exit code 0 is for -version and -help, and 2 is for any command line or start-up failure;
// wantErr is only a prefix because some messages go on, such as the usage after an unknown option
// or the identity error's detail.
TEST(Startup, CommandLinesThatEndAtOnce) {
  testsupport::TempDir tmp("tavo-devices-cli");
  const std::string hex96(96, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int wantCode;
    std::string wantOut;
    std::string wantErr;  // a prefix
  };
  // The MeshID is checked only after the disposable identity has been announced on standard
  // output, so that line appears even though the run ends with 2. The temporary folder itself,
  // given as -state, is refused with an identity error, while a path that does not exist yet is
  // accepted (see DisposableAndStoredIdentities).
  const Case cases[] = {
      {"version", {"-version"}, 0, build::String() + "\n", ""},
      {"help", {"--help"}, 0, internal::usage(), ""},
      {"unknown option", {"-nope"}, 2, "", "flag provided but not defined: -nope\nuso: tavo-devices"},
      {"no address", {"-serverid", hex96}, 2, "", "servono -addr e -serverid\n"},
      {"no ServerID", {"-addr", "127.0.0.1:1"}, 2, "", "servono -addr e -serverid\n"},
      {"ServerID of 95 digits", {"-addr", "127.0.0.1:1", "-serverid", hex96.substr(1)}, 2, "",
       "ServerID non valido: servono 96 caratteri esadecimali\n"},
      {"ServerID with a g", {"-addr", "127.0.0.1:1", "-serverid", hex96.substr(1) + "g"}, 2, "",
       "ServerID non valido: servono 96 caratteri esadecimali\n"},
      {"MeshID too short",
       {"-addr", "127.0.0.1:1", "-serverid", hex96, "-meshid", "abcd"},
       2,
       "  identità USA E GETTA: questo avvio è un nodo nuovo (nessuna -state)\n",
       "MeshID non valido: servono 96 caratteri esadecimali\n"},
      {"log that cannot be opened", {"-log", "/unopenable", "-inventory"}, 2, "",
       "apertura del log: open /unopenable: permission denied\n"},
      {"state folder that is not sealed",
       {"-addr", "127.0.0.1:1", "-serverid", hex96, "-state", tmp.path()},
       2,
       "",
       "identità del nodo: identity: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.wantCode);
    EXPECT_EQ(r.out->all(), c.wantOut);
    EXPECT_TRUE(HasPrefix(r.err->all(), c.wantErr)) << r.err->all();
    // A prefix check against "" always passes, so an empty expectation also requires standard
    // error to be wholly empty.
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.err->all(), "");
    }
  }
}

// Only the writers, hostname, collect and netinfo are set, so -inventory needs nothing else from
// Env; a failing host name is reported on standard error and the run still returns 0.
TEST(Startup, HostNameUnavailableDeclaresNone) {
  Outcome r;
  internal::Env env;
  env.stdoutW = r.out;
  env.stderrW = r.err;
  env.hostname = [] { return tavo::Result<std::string>(Error::New("no name")); };
  env.collect = [] { return sysinfo::Machine{}; };
  env.netinfo = [] { return tavo::Result<json>(json::object()); };
  const std::vector<std::string> args{"-inventory"};
  EXPECT_EQ(internal::run(args, env), 0);
  EXPECT_EQ(r.err->all(), "host name unavailable: no name\n");
}

TEST(Inventory, ThreeMessagesWithoutAConnection) {
  {
    // The address is never dialled: nothing listens there.
    const Outcome r = run({"-inventory", "-addr", "127.0.0.1:1", "-serverid", "zz"});
    EXPECT_EQ(r.code, 0);
    const auto w = r.out->writes();
    // One write per message, each a heading line followed by the indented JSON.
    ASSERT_EQ(w.size(), 3u) << r.out->all();
    EXPECT_TRUE(HasPrefix(w[0], "=== coreinfo ===\n{\n  \"action\": \"coreinfo\",")) << w[0];
    EXPECT_NE(w[0].find("\"caps\": 14"), std::string::npos) << w[0];
    EXPECT_EQ(w[1], "=== netinfo ===\n{\n  \"action\": \"netinfo\",\n  \"netif2\": {}\n}\n");
    EXPECT_TRUE(HasPrefix(w[2], "=== sysinfo ===\n{\n")) << w[2];
    EXPECT_EQ(r.err->all(), "");
  }
  {
    // With -log, standard output stays empty; the log gets the start-up line and then the three
    // entries, with the netinfo error logged where its message would be, and the run still exits
    // 0.
    const Outcome r = run({"-inventory", "-log", "/x.log"}, 5s, Error::New("no interfaces"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out->all(), "");
    const auto w = r.logs.at("/x.log")->writes();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], std::string(kStamp) + "tavo-devices " + build::String() + " started, pid 4242\n");
    EXPECT_TRUE(HasPrefix(w[1], std::string(kStamp) + "=== coreinfo ===\n"));
    EXPECT_EQ(w[2], std::string(kStamp) + "netinfo: no interfaces\n");
    EXPECT_TRUE(HasPrefix(w[3], std::string(kStamp) + "=== sysinfo ===\n"));
  }
}

// ---- Whole runs against the appliance ------------------------------------------

class RunTest : public agents::ListenerTest {
 protected:
  // Every run is pointed at the test server's listener with that server's ServerID; any further
  // options come after these.
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> a{"-addr", server_.addr, "-serverid", server_.serverID};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

};

TEST_F(RunTest, VerdictsExitCodesAndWriters) {
  struct Case {
    std::string name;
    json behaviour;
    bool log;
    int wantCode;
    std::string wantVerdict;  // a prefix
    // The handshake's limit: short where it must run out, long where the
    // server answers (a loaded machine must not turn an answer into a timeout).
    std::chrono::milliseconds limit = 15s;
  };
  const Case cases[] = {
      {"CoreOk, then the server hangs up", {{"closeAfterCoreOk", true}}, false, 0,
       "ESITO: canale di controllo chiuso senza errore\n"},
      {"the same, logged", {{"closeAfterCoreOk", true}}, true, 0,
       "ESITO: canale di controllo chiuso senza errore\n"},
      {"no CoreOk before the deadline", {{"coreOk", "never"}}, false, 1,
       "ESITO: chiuso — client: lettura interrotta prima della fine: ", 1s},
      {"the same, logged", {{"coreOk", "never"}}, true, 1,
       "ESITO: chiuso — client: lettura interrotta prima della fine: ", 1s},
      {"another server", {{"authVerify", "otherKey"}}, false, 1,
       "ESITO: chiuso — client: ServerID diverso da quello atteso — non è la nostra appliance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before each run the server is reset and given the case's behaviour, so no case sees
    // another's nodes or settings.
    ASSERT_FALSE(agents::Reset(app()));
    ASSERT_FALSE(agents::Behave(app(), c.behaviour));
    const Outcome r = run(args(c.log ? std::vector<std::string>{"-log", "/d.log"}
                                 : std::vector<std::string>{}),
                      c.limit);
    EXPECT_EQ(r.code, c.wantCode);
    const auto out = r.out->writes();
    // Without -log the verdict is the last write on standard output, and standard error stays
    // empty.
    if (!c.log) {
      // Once, on standard output, as the last message.
      ASSERT_FALSE(out.empty());
      EXPECT_TRUE(HasPrefix(out.back(), c.wantVerdict)) << out.back();
      EXPECT_EQ(r.err->all(), "");
      // The channel's lines among them, each a line of its own.
      EXPECT_GT(out.size(), 2u);
      for (const auto& w : out) EXPECT_TRUE(HasSuffix(w, "\n")) << w;
      continue;
    }
    // With -log, standard output stays empty; the verdict closes the log with the stamp and is
    // also written once, without a stamp, on standard error.
    EXPECT_TRUE(out.empty()) << r.out->all();
    const auto log = r.logs.at("/d.log")->writes();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(HasPrefix(log.back(), std::string(kStamp) + c.wantVerdict)) << log.back();
    EXPECT_TRUE(HasPrefix(r.err->all(), c.wantVerdict)) << r.err->all();
    EXPECT_EQ(r.err->writes().size(), 1u);
  }
}

TEST_F(RunTest, WhatTheNodeDeclares) {
  struct Case {
    std::vector<std::string> more;
    json want;  // fields of authInfo
  };
  const std::string mesh(96, 'c');
  // With no options the node declares agentId 1001, the trimmed "pc-1", and as MeshID the hex
  // SHA-384 of a fixed text. A -agentid beyond 32 bits still declares 1001, just as with no
  // option.
  const Case cases[] = {
      {{}, {{"agentId", 1001}, {"hostname", "pc-1"}, {"meshId", Hex(crypto::SHA384("tavo-q7-lumiform-mesh"))}}},
      {{"-agentid", "4294967296"}, {{"agentId", 1001}}},
      {{"-agentid", "7", "-hostname", "declared", "-meshid", mesh},
       {{"agentId", 7}, {"hostname", "declared"}, {"meshId", mesh}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.dump());
    ASSERT_FALSE(agents::Reset(app()));
    ASSERT_FALSE(agents::Behave(app(), {{"closeAfterCoreOk", true}}));
    const Outcome r = run(args(c.more));
    EXPECT_EQ(r.code, 0) << r.out->all();
    auto nodes = agents::Nodes(app());
    ASSERT_TRUE(nodes.has_value());
    ASSERT_EQ(nodes->size(), 1u);
    const json info = (*nodes)[0]["authInfo"];
    // Only the listed fields are compared, while agentVersion, platformType and capabilities are
    // checked in every case.
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(info[k], v) << k;
    EXPECT_EQ(info["agentVersion"], build::Code());
    EXPECT_EQ(info["platformType"], 4);
    EXPECT_EQ(info["capabilities"], 14);
  }
}

TEST_F(RunTest, DisposableAndStoredIdentities) {
  ASSERT_FALSE(agents::Behave(app(), {{"closeAfterCoreOk", true}}));
  // Without -state every run is a new node.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(args()).code, 0);
  auto nodes = agents::Nodes(app());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_NE((*nodes)[0]["nodeId"], (*nodes)[1]["nodeId"]);

  // With it, the identity made by the first run is the node of the next.
  ASSERT_FALSE(agents::Reset(app()));
  ASSERT_FALSE(agents::Behave(app(), {{"closeAfterCoreOk", true}}));
  testsupport::TempDir tmp("tavo-devices-state");
  const std::string state = tmp.path() + "/devices";
  // The first run, given a -state path that does not exist yet, creates the identity there and
  // says so on standard output; the second loads it silently, so the server counts one node with
  // two connections.
  const Outcome first = run(args({"-state", state}));
  EXPECT_EQ(first.code, 0);
  EXPECT_THAT(first.out->writes(), ::testing::Contains("  identità del nodo creata in " + state + "\n"));
  const Outcome second = run(args({"-state", state}));
  EXPECT_EQ(second.code, 0);
  EXPECT_THAT(second.out->all(), ::testing::Not(HasSubstr("identità del nodo creata")));
  nodes = agents::Nodes(app());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0]["connects"], 2);
  auto stored = identity::Load(state);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  // The key stored on disk yields the node ID the server recorded.
  EXPECT_EQ((*nodes)[0]["nodeId"], *identity::NodeIDFromPublicKey(stored->Key));
}

// What the server sends reaches the output escaped: no line of its own, no
// terminal control.
TEST_F(RunTest, ServerTextCannotForgeLines) {
  // The scripted server runs on its own thread while run blocks this one; it waits until the node
  // has sent netinfo, so it sends nothing before the handshake is done.
  std::thread server([&] {
    // However this ends, the server hangs up: a step that fails must show as
    // a failure, not leave the channel (and run) waiting for ever.
    struct HangUp {
      ~HangUp() { (void)agents::Reset(app()); }
    } hangUp;
    auto nodes = agents::WaitNodes(app(), [](const json& n) {
      return n.size() == 1 && !n[0]["netinfo"].is_null();
    });
    ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
    const json node = {{"nodeId", (*nodes)[0]["nodeId"]}};
    // A raw frame whose payload holds CR LF and an escape sequence, the text the output's escaping
    // has to defuse.
    ASSERT_FALSE(agents::SendFrames(
        app(), node,
        json::array({{{"opcode", 1},
                      {"payload", "{\r\n\"action\":\"x\",\"y\":\"\\u001b[2J\"}"}}})));
    ASSERT_FALSE(agents::SendJSON(
        app(), node, {{"action", "msg"}, {"type", "tunnel"}, {"value", "*/relay.ashx"}}));
    // Waiting for the pong before dropping the node gives the agent time to answer the ping.
    ASSERT_FALSE(agents::SendJSON(app(), node, {{"action", "ping"}}));
    // The tunnel request opens a relay connection of its own: the pong is
    // on the control channel's, whichever is listed last.
    ASSERT_TRUE(agents::WaitConnections(app(), [](const json& conns) {
      for (const auto& c : conns) {
        for (const auto& e : c["events"]) {
          if (e["from"] == "agent" && e.value("action", json()) == "pong") return true;
        }
      }
      return false;
    }));
    // Dropping the node closes the control channel, and run then returns 0.
    ASSERT_FALSE(agents::Drop(app(), (*nodes)[0]["nodeId"]));
  });
  const Outcome r = run(args({"-log", "/d.log"}));
  server.join();
  EXPECT_EQ(r.code, 0);
  const auto log = r.logs.at("/d.log")->writes();
  // Every entry is a single stamped line: its only line feed is the last byte, and no CR remains,
  // whatever the server sent.
  for (const auto& entry : log) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(HasPrefix(entry, kStamp));
    EXPECT_EQ(entry.find('\n'), entry.size() - 1);
    EXPECT_EQ(entry.find('\r'), std::string::npos);
  }
  const std::string all = r.logs.at("/d.log")->all();
  // The CR LF appears as \\r\\n, and the escape code stays in its JSON form, all within one log
  // entry.
  EXPECT_THAT(all, HasSubstr("  JSON dal server: {\\r\\n\"action\":\"x\",\"y\":\"\\u001b[2J\"}\n"));
  // The console and the file sessions are wired: the request is taken up.
  EXPECT_THAT(all, HasSubstr("  richiesta di tunnel, sessione , consent 0x00\n"));
  EXPECT_THAT(all, HasSubstr("  identità USA E GETTA: questo avvio è un nodo nuovo (nessuna -state)\n"));
  EXPECT_THAT(all, HasSubstr("  il server ha detto CoreOk: handshake completo\n"));
}

}  // namespace
}  // namespace tavo::devices::cli
