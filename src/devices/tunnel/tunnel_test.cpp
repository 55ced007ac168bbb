// One relay session against a scripted relay connection: pairing, the
// protocol and its options, consent and notices, both pumps and their ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/json.h"
#include "devices/tunnel/tunnel.h"
#include "devices/tunnel/tunnel_internal.h"
#include "support/matchers.h"
#include "support/tunnel_fakes.h"

namespace tavo::devices::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::EchoShell;
using testsupport::ScriptedConn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string console(int msgid, const std::optional<std::string>& msg) {
  return internal::consoleMessage(msgid, msg);
}

// A session with a console and a file factory that record what they are
// asked, and a log.
struct Session {
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  std::shared_ptr<EchoShell> shell = std::make_shared<EchoShell>();
  std::vector<ShellRequest> shells;
  int filesOpened = 0;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<ConsentRequest> asked;
  Config cfg;

  Session() {
    cfg.Conn = conn;
    cfg.Shell = [this](const ShellRequest& r) -> Result<std::shared_ptr<Shell>> {
      shells.push_back(r);
      return std::static_pointer_cast<Shell>(shell);
    };
    cfg.Log = [this](const std::string& l) { log.push_back(l); };
  }
  bool logged(std::string_view text) const {
    for (const auto& l : log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The session in a task of its own.
  std::future<Error> start() {
    return std::async(std::launch::async, [c = cfg] { return tunnel::Run(c); });
  }
};

Error finished(std::future<Error>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the session did not end";
    return Error::New("not ended");
  }
  return f.get();
}

TEST(TunnelTest, WithoutAConnection) {
  EXPECT_EQ(tunnel::Run(Config{}).Text(), "tunnel: manca la connessione");
}

TEST(TunnelTest, Pairing) {
  struct Case {
    std::string name;
    std::vector<std::pair<bool, std::string>> msgs;  // text?, data
    bool paired;
  };
  const std::vector<Case> cases = {
      {"c", {{true, "c"}}, true},
      {"cr", {{true, "cr"}}, true},
      {"c with spaces and a line end", {{true, "  c\r\n"}}, true},
      {"longer text beginning with c", {{true, "cc"}, {true, "connect"}}, false},
      {"binary c", {{false, "c"}}, false},
      {"noise, then c", {{false, "x"}, {true, "hello"}, {true, "c"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s;
    for (const auto& [text, data] : tc.msgs) text ? s.conn->Text(data) : s.conn->Binary(data);
    // After pairing the next message is the selector; an unpaired session
    // never reads it as one and ends at the end of the input.
    s.conn->Text("{\"type\":\"options\",\"cols\":100,\"rows\":30}");
    s.conn->Text("9999");
    s.conn->End();
    const Error err = tunnel::Run(s.cfg);
    if (tc.paired) {
      EXPECT_EQ(err.Text(), "tunnel: protocollo non consentito");
      EXPECT_TRUE(s.logged("protocollo 9999 negoziato, 100x30, tsid=<nil>, consent=0x00"));
    } else {
      EXPECT_THAT(err, testsupport::ErrorIs(ErrEOF));
      EXPECT_TRUE(s.log.empty());
    }
    EXPECT_GE(s.conn->closes(), 1);
  }
}

TEST(TunnelTest, Negotiate) {
  struct Case {
    std::string name;
    std::vector<std::pair<bool, std::string>> msgs;
    std::int64_t consent;
    std::optional<internal::Negotiated> want;
    std::string wantErr;
  };
  using N = internal::Negotiated;
  const std::vector<Case> cases = {
      {"defaults", {{true, "1"}}, 0x40, N{1, 80, 25, std::nullopt, 0x40}, ""},
      {"fractions truncated",
       {{true, R"({"type":"options","cols":132.9,"rows":50})"}, {true, "8"}},
       0,
       N{8, 132, 50, std::nullopt, 0},
       ""},
      {"second options without a size resets it, consents add up",
       {{true, R"({"type":"options","cols":132,"rows":50,"consent":1,"tsid":3})"},
        {true, R"({"type":"options","consent":16})"},
        {true, "1"}},
       0x100,
       N{1, 80, 25, std::nullopt, 0x111},
       ""},
      {"session number kept",
       {{true, R"({"type":"options","tsid":7.8})"}, {true, " 5\n"}},
       0,
       N{5, 80, 25, 7, 0},
       ""},
      {"other JSON ignored",
       {{true, R"({"type":"other","cols":10})"}, {true, "{bad json"}, {true, "1"}},
       0,
       N{1, 80, 25, std::nullopt, 0},
       ""},
      {"mistyped values give the defaults",
       {{true, R"({"type":"options","cols":"132","rows":null,"consent":"16"})"}, {true, "1"}},
       0,
       N{1, 80, 25, std::nullopt, 0},
       ""},
      {"huge numbers stay in range",
       {{true, R"({"type":"options","cols":1e300,"rows":-1e300})"}, {true, "1"}},
       0,
       N{1, 2147483647, -2147483648, std::nullopt, 0},
       ""},
      {"binary before the selector",
       {{true, R"({"type":"options"})"}, {false, "1"}},
       0,
       std::nullopt,
       "tunnel: frame binario prima del selettore di protocollo"},
      {"unreadable selector",
       {{true, "uno\"\x1b"}},
       0,
       std::nullopt,
       "tunnel: selettore di protocollo illeggibile \"uno\\\"\\x1b\""},
      {"short text beginning with a brace is a selector",
       {{true, "{1}"}},
       0,
       std::nullopt,
       "tunnel: selettore di protocollo illeggibile \"{1}\""},
      {"selector out of range",
       {{true, "99999999999"}},
       0,
       std::nullopt,
       "tunnel: selettore di protocollo illeggibile \"99999999999\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedConn conn;
    for (const auto& [text, data] : tc.msgs) text ? conn.Text(data) : conn.Binary(data);
    conn.End();
    auto got = internal::negotiate(conn, tc.consent);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.wantErr);
    }
  }
}

TEST(TunnelTest, ProtocolAllowedOrRefused) {
  struct Case {
    std::string name;
    std::string selector;
    std::vector<int> allowed;
    bool withShell;
    bool withFiles;
    bool served;
  };
  const std::vector<Case> cases = {
      {"1 of the agent's list", "1", {1, 8, 5}, true, true, true},
      {"8 of the agent's list", "8", {1, 8, 5}, true, true, true},
      {"7 not in the agent's list", "7", {1, 8, 5}, true, true, false},
      {"2 not in the agent's list", "2", {1, 8, 5}, true, true, false},
      {"5 allowed but no file factory", "5", {1, 8, 5}, true, false, false},
      {"1 allowed but no shell factory", "1", {1, 8, 5}, false, true, false},
      {"default list has 1", "1", {}, true, false, true},
      {"default list has 8", "8", {}, true, false, true},
      {"default list without files lacks 5", "5", {}, true, false, false},
      {"default list with files has 5", "5", {}, true, true, true},
      {"default list lacks 6", "6", {}, true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s;
    s.cfg.Allowed = tc.allowed;
    if (!tc.withShell) s.cfg.Shell = nullptr;
    struct NoDriver final : FileDriver {
      Error Close() override { return {}; }
      Error Frame(std::string_view, Out&) override { return {}; }
    };
    if (tc.withFiles) {
      s.cfg.Files = [&s]() -> Result<std::shared_ptr<FileDriver>> {
        ++s.filesOpened;
        return std::shared_ptr<FileDriver>(std::make_shared<NoDriver>());
      };
    }
    s.conn->Text("c");
    s.conn->Text(tc.selector);
    s.conn->End();
    const Error err = tunnel::Run(s.cfg);
    const int opened = static_cast<int>(s.shells.size()) + s.filesOpened;
    if (tc.served) {
      EXPECT_EQ(opened, 1);
      EXPECT_THAT(err, testsupport::ErrorIs(ErrEOF));
      EXPECT_FALSE(s.logged("rifiutato"));
    } else {
      EXPECT_EQ(opened, 0);
      EXPECT_EQ(err.Text(), "tunnel: protocollo non consentito");
      EXPECT_TRUE(s.logged("protocollo " + tc.selector + " rifiutato"));
      EXPECT_THAT(s.conn->texts(), ElementsAre(console(2, "protocollo non consentito")));
    }
    EXPECT_GE(s.conn->closes(), 1);
  }
}

TEST(TunnelTest, ShellRequestFromOptions) {
  Session s;
  s.conn->Text("cr");
  s.conn->Text(R"({"type":"options","cols":132.9,"rows":50})");
  s.conn->Text("8");
  s.conn->End();
  (void)tunnel::Run(s.cfg);
  ASSERT_EQ(s.shells.size(), 1u);
  EXPECT_EQ(s.shells[0].Protocol, 8);
  EXPECT_EQ(s.shells[0].Cols, 132);
  EXPECT_EQ(s.shells[0].Rows, 50);
  EXPECT_EQ(s.shells[0].SessionID, std::nullopt);
  EXPECT_TRUE(s.shells[0].AsUser);
  EXPECT_EQ(s.shell->closes(), 1);
}

TEST(TunnelTest, ConsentAndNotice) {
  struct Case {
    std::string name;
    std::int64_t consent;
    std::string selector;
    std::optional<Outcome> answer;  // nullopt: no consent function
    bool asked;                     // the waiting message went out
    std::string wantErr;            // empty: the session starts
    bool notified;
  };
  const std::vector<Case> cases = {
      {"terminal prompt accepted", 0x10, "1", "accepted", true, "", false},
      {"terminal prompt and notice", 0x12, "1", "accepted", true, "", true},
      {"terminal notice only", 0x02, "8", "accepted", false, "", true},
      {"files notice bit does not count for a terminal", 0x04, "1", "accepted", false, "", false},
      {"terminal prompt without anyone to ask", 0x10, "1", std::nullopt, true,
       "tunnel: consenso unavailable", false},
      {"terminal prompt refused", 0x10, "8", "rifiutato dall'utente", true,
       "tunnel: consenso rifiutato dall'utente", false},
      {"terminal prompt bit does not ask for files", 0x10, "5", std::nullopt, false, "", false},
      {"files prompt asks for files", 0x20, "5", std::nullopt, true,
       "tunnel: consenso unavailable", false},
      {"files prompt and notice", 0x24, "5", "accepted", true, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s;
    s.cfg.Consent = tc.consent;
    s.cfg.Realname = "Ada";
    s.cfg.Username = "ada";
    s.cfg.SOptions = std::map<std::string, json>{{"consentTitle", "Assistenza"},
                                                 {"notifyMsgTerminal", "{0} ({1}) è collegato"},
                                                 {"consentTimeout", 2.9}};
    struct NoDriver final : FileDriver {
      Error Close() override { return {}; }
      Error Frame(std::string_view, Out&) override { return {}; }
    };
    s.cfg.Files = []() -> Result<std::shared_ptr<FileDriver>> {
      return std::shared_ptr<FileDriver>(std::make_shared<NoDriver>());
    };
    if (tc.answer) {
      s.cfg.Ask = [&s, a = *tc.answer](const ConsentRequest& r) {
        s.asked.push_back(r);
        return a;
      };
    }
    s.cfg.Notify = [&s](const std::string& t, const std::string& m) {
      s.notices.emplace_back(t, m);
    };
    s.conn->Text("c");
    s.conn->Text(tc.selector);
    s.conn->End();
    const Error err = tunnel::Run(s.cfg);
    const auto texts = s.conn->texts();
    const std::string waiting = console(1, "Waiting for user to grant access...");
    EXPECT_EQ(!texts.empty() && texts[0] == waiting, tc.asked);
    EXPECT_EQ(s.asked.size(), tc.answer && tc.asked ? 1u : 0u);
    if (!s.asked.empty()) {
      EXPECT_EQ(s.asked[0].Title, "Assistenza");
      EXPECT_EQ(s.asked[0].Body, "Ada chiede di accedere a questo computer.");
      EXPECT_EQ(s.asked[0].Timeout, 2s);
      EXPECT_EQ(s.asked[0].Protocol, std::stoi(tc.selector));
    }
    if (tc.wantErr.empty()) {
      EXPECT_THAT(err, testsupport::ErrorIs(ErrEOF));
      if (tc.asked) {
        EXPECT_THAT(texts, ElementsAre(waiting, console(0, std::nullopt)));
      }
    } else {
      EXPECT_EQ(err.Text(), tc.wantErr);
      const std::string outcome = tc.answer.value_or("unavailable");
      EXPECT_THAT(texts, ElementsAre(waiting, console(2, "tavo-consent:" + outcome)));
      EXPECT_TRUE(s.logged("consenso: " + outcome));
      EXPECT_TRUE(s.shells.empty());
    }
    if (tc.notified) {
      const std::string text = tc.selector == "5" ? "Sessione in corso." : "Ada (ada) è collegato";
      EXPECT_THAT(s.notices, ElementsAre(std::make_pair(std::string("TAVO"), text)));
    } else {
      EXPECT_TRUE(s.notices.empty());
    }
  }
}

TEST(TunnelTest, SessionTexts) {
  struct Case {
    std::string name;
    std::map<std::string, json> options;
    std::string realname, username;
    int protocol;
    internal::Texts want;
  };
  const auto T = [](std::string ct, std::string cb, int secs, std::string nt, std::string nx) {
    return internal::Texts{ct, cb, std::chrono::seconds(secs), nt, nx};
  };
  const std::string defBody = " chiede di accedere a questo computer.";
  const std::vector<Case> cases = {
      {"defaults", {}, "Ada", "ada", 1, T("TAVO", "Ada" + defBody, 30, "TAVO", "Sessione in corso.")},
      {"timeout 2.9 gives 2", {{"consentTimeout", 2.9}}, "A", "a", 1,
       T("TAVO", "A" + defBody, 2, "TAVO", "Sessione in corso.")},
      {"timeout below one gives 0", {{"consentTimeout", 0.5}}, "A", "a", 1,
       T("TAVO", "A" + defBody, 0, "TAVO", "Sessione in corso.")},
      {"negative timeout gives 30", {{"consentTimeout", -4}}, "A", "a", 1,
       T("TAVO", "A" + defBody, 30, "TAVO", "Sessione in corso.")},
      {"an operator's endless timeout is held to a day", {{"consentTimeout", 1e300}}, "A", "a", 1,
       T("TAVO", "A" + defBody, 86400, "TAVO", "Sessione in corso.")},
      {"text timeout gives 30", {{"consentTimeout", "10"}}, "A", "a", 1,
       T("TAVO", "A" + defBody, 30, "TAVO", "Sessione in corso.")},
      {"empty and mistyped texts give the defaults",
       {{"consentTitle", ""}, {"notifyTitle", 5}, {"consentMsgTerminal", nullptr}}, "A", "a", 1,
       T("TAVO", "A" + defBody, 30, "TAVO", "Sessione in corso.")},
      {"{0} twice, {1} once, {1} inside the real name",
       {{"consentMsgDesktop", "{0}/{1}/{0}"}, {"notifyMsgDesktop", "{1}{1}"}}, "R{1}", "u", 2,
       T("TAVO", "Ru/u/Ru", 30, "TAVO", "uu")},
      {"files texts for 5 and 10", {{"consentMsgFiles", "F {0}"}, {"notifyMsgFiles", "N"}}, "A", "a",
       10, T("TAVO", "F A", 30, "TAVO", "N")},
      {"terminal texts for an unknown protocol", {{"consentMsgTerminal", "T"}}, "A", "a", 42,
       T("TAVO", "T", 30, "TAVO", "Sessione in corso.")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.SOptions = tc.options;
    cfg.Realname = tc.realname;
    cfg.Username = tc.username;
    const auto got = internal::textsFor(cfg, tc.protocol);
    EXPECT_EQ(got.consentTitle, tc.want.consentTitle);
    EXPECT_EQ(got.consentBody, tc.want.consentBody);
    EXPECT_EQ(got.consentTimeout, tc.want.consentTimeout);
    EXPECT_EQ(got.notifyTitle, tc.want.notifyTitle);
    EXPECT_EQ(got.notifyText, tc.want.notifyText);
  }
}

TEST(TunnelTest, FactoryErrorsReachTheOperator) {
  {
    Session s;
    s.cfg.Shell = [](const ShellRequest&) -> Result<std::shared_ptr<Shell>> {
      return Error::New("conpty: niente");
    };
    s.conn->Text("c");
    s.conn->Text("1");
    EXPECT_EQ(tunnel::Run(s.cfg).Text(), "conpty: niente");
    EXPECT_THAT(s.conn->texts(),
                ElementsAre(console(2, "impossibile avviare il terminale: conpty: niente")));
    EXPECT_GE(s.conn->closes(), 1);
  }
  {
    Session s;
    s.cfg.Files = []() -> Result<std::shared_ptr<FileDriver>> { return Error::New("files: no"); };
    s.conn->Text("c");
    s.conn->Text("5");
    EXPECT_EQ(tunnel::Run(s.cfg).Text(), "files: no");
    EXPECT_THAT(s.conn->texts(), ElementsAre(console(2, "impossibile aprire i file: files: no")));
  }
}

// The console both ways: typed bytes reach the console, text messages are
// the tunnel's own and never do.
TEST(TunnelTest, ConsolePump) {
  Session s;
  s.conn->Text("c");
  s.conn->Text(R"({"type":"options","cols":100,"rows":40})");
  s.conn->Text("1");
  auto done = s.start();
  s.conn->Text("dir\r\n");  // not JSON: ignored
  s.conn->Text(R"({"type":"unknown"})");
  s.conn->Binary("dir\r\n");
  s.conn->Text(R"({"type":"ping"})");
  s.conn->Text(R"({"type":"rtt","time":12345.5})");
  s.conn->Text(R"({"type":"rtt"})");
  s.conn->Text(R"({"type":"termsize","cols":120.7,"rows":33})");
  s.conn->Text(R"({"type":"termsize","cols":120})");  // no rows: nothing
  s.conn->Binary(std::string("\x03\x00{\"type\":\"close\"}", 18));
  ASSERT_TRUE(s.conn->waitSent([](const auto& out) {
    std::string b;
    for (const auto& f : out) {
      if (!f.Text) b += f.Data;
    }
    return b.size() >= 23;
  }));
  s.conn->Text(R"({"type":"close"})");
  const Error err = finished(done);
  EXPECT_THAT(err, testsupport::ErrorIs(ErrEOF));
  EXPECT_EQ(s.shell->typed(), std::string("dir\r\n\x03\x00{\"type\":\"close\"}", 23));
  EXPECT_EQ(s.conn->binary(), s.shell->typed());
  EXPECT_THAT(s.conn->texts(),
              ElementsAre(R"({"ctrlChannel":"654194","type":"pong"})",
                          R"({"ctrlChannel":"654194","time":12345.5,"type":"rtt"})",
                          R"({"ctrlChannel":"654194","type":"rtt"})"));
  EXPECT_THAT(s.shell->sizes(), ElementsAre(std::make_pair(120, 33)));
  EXPECT_GE(s.shell->closes(), 1);
  EXPECT_GE(s.conn->closes(), 1);
}

// Either side may end first; the other side is closed and the session ends.
TEST(TunnelTest, ConsoleEndsFromEitherSide) {
  {
    SCOPED_TRACE("the relay goes");
    Session s;
    s.conn->Text("c");
    s.conn->Text("1");
    auto done = s.start();
    s.conn->Binary("x");
    ASSERT_TRUE(s.conn->waitSent([](const auto& out) { return !out.empty(); }));
    s.conn->End();
    EXPECT_THAT(finished(done), testsupport::ErrorIs(ErrEOF));
    EXPECT_GE(s.shell->closes(), 1);
  }
  {
    SCOPED_TRACE("the console ends");
    Session s;
    s.conn->Text("c");
    s.conn->Text("1");
    auto done = s.start();
    s.conn->Binary("x");  // its echo shows the console is up
    ASSERT_TRUE(s.conn->waitSent([](const auto& out) { return !out.empty(); }));
    (void)s.shell->Close();
    EXPECT_THAT(finished(done), testsupport::ErrorIs(ErrEOF));
    EXPECT_GE(s.conn->closes(), 1);
  }
}

struct RecordingDriver final : FileDriver {
  std::vector<std::string> frames;
  int closes = 0;
  Error fail;
  Error Close() override {
    ++closes;
    return {};
  }
  Error Frame(std::string_view msg, Out& out) override {
    frames.emplace_back(msg);
    if (fail) return fail;
    if (msg == "answer") {
      if (Error err = out.JSON(json{{"action", "ok"}})) return err;
      return out.Block(true, "data");
    }
    return {};
  }
};

TEST(TunnelTest, FilePump) {
  auto driver = std::make_shared<RecordingDriver>();
  Session s;
  s.cfg.Files = [driver]() -> Result<std::shared_ptr<FileDriver>> { return driver; };
  s.conn->Text("c");
  s.conn->Text("5");
  s.conn->Text(R"({"type":"close"})");  // no ctrlChannel: the driver's
  s.conn->Binary(std::string("\x01\x00\x00\x00", 4));
  s.conn->Text(R"({"ctrlChannel":1,"type":"ping"})");
  s.conn->Binary(R"({"ctrlChannel":"654194","type":"rtt","time":"t"})");
  s.conn->Text(R"({"ctrlChannel":null,"type":"other"})");
  s.conn->Text("answer");
  s.conn->Text(R"({"ctrlChannel":"654194","type":"close"})");
  s.conn->Text("never read");
  EXPECT_EQ(tunnel::Run(s.cfg).Text(), "tunnel: chiuso dal chiamante");
  EXPECT_THAT(driver->frames, ElementsAre(R"({"type":"close"})", std::string("\x01\x00\x00\x00", 4),
                                          "answer"));
  EXPECT_EQ(driver->closes, 1);
  EXPECT_GE(s.conn->closes(), 1);
  std::vector<std::string> sent;
  for (const auto& f : s.conn->sent()) sent.push_back((f.Text ? "T " : "B ") + f.Data);
  EXPECT_THAT(sent, ElementsAre(R"(T {"ctrlChannel":"654194","type":"pong"})",
                                R"(T {"ctrlChannel":"654194","time":"t","type":"rtt"})",
                                R"(B {"action":"ok"})", std::string("B \x01\x00\x00\x01" "data", 10)));
}

TEST(TunnelTest, FileDriverErrorEndsTheSession) {
  auto driver = std::make_shared<RecordingDriver>();
  driver->fail = Error::New("send failed");
  Session s;
  s.cfg.Files = [driver]() -> Result<std::shared_ptr<FileDriver>> { return driver; };
  s.conn->Text("c");
  s.conn->Text("5");
  s.conn->Text("{\"action\":\"ls\"}");
  EXPECT_EQ(tunnel::Run(s.cfg).Text(), "send failed");
  EXPECT_EQ(driver->closes, 1);
}

}  // namespace
}  // namespace tavo::devices::tunnel
