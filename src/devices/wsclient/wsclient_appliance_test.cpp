// The WebSocket client over real TLS against the test appliance's management
// listener, which scripts the server's side frame by frame and checks every
// frame the client sends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "common/crypto.h"
#include "common/strings.h"
#include "common/tls.h"
#include "devices/wsclient/wsclient.h"
#include "support/appliance.h"
#include "support/mgmt.h"

namespace tavo::devices::wsclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace mgmt = testsupport::mgmt;

// Returned by open; raw and ws stay null when dialing failed.
struct Open {
  std::shared_ptr<tls::Conn> raw;
  std::unique_ptr<Conn> ws;
  std::string id;  // the listener's name for the connection
};

class WSApplianceTest : public mgmt::ListenerTest {
 protected:

  // A TLS connection to the listener and a WebSocket over it; `handshake`
  // receives the handshake's result.
  Open open(const std::string& path, Error* handshake) {
    Open o;
    tls::Config cfg;
    cfg.timeout = 10s;
    // The 10-second limit applies to the dial.
    auto c = tls::Conn::Dial(Context::Background(), mgmt::Address(app()), cfg);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // The EXPECT above has already recorded the dial failure, so the fields are left empty.
    if (!c) return o;
    o.raw = std::move(*c);
    // Nothing in these tests may hang: every read and write has a limit.
    o.raw->SetDeadline(SteadyClock::now() + 60s);
    o.ws = Conn::New(o.raw);
    *handshake = o.ws->Handshake("127.0.0.1", path);
    // Looked up after the handshake, when the listener has already answered this connection's
    // request.
    auto seen = mgmt::Latest(app());
    EXPECT_TRUE(seen.has_value()) << seen.error().Text();
    if (seen) o.id = seen->id;
    return o;
  }

  // The default path must complete the handshake; any failure fails the test.
  Open open(const std::string& path = "/agent.ashx") {
    Error err;
    Open o = open(path, &err);
    EXPECT_FALSE(err) << err.Text();
    return o;
  }

  // Frames are sent to the connection named by o.id; close is passed on to mgmt::Send.
  void send(const Open& o, const json& frames, bool close = false) {
    ASSERT_FALSE(mgmt::Send(app(), o.id, frames, close));
  }
};

// The listener sends these JSON descriptions as frames; fin defaults to true, so by default a
// message is one frame.
json text(std::string payload, bool fin = true) {
  return {{"opcode", 1}, {"payload", payload}, {"fin", fin}};
}
json binary(std::string payload, bool fin = true) {
  return {{"opcode", 2}, {"payload", payload}, {"fin", fin}};
}
json cont(std::string payload, bool fin) {
  return {{"opcode", 0}, {"payload", payload}, {"fin", fin}};
}
json ping(std::string payload) { return {{"opcode", 9}, {"payload", payload}}; }

TEST_F(WSApplianceTest, RequestAsTheServerSawIt) {
  Open o = open("/relay.ashx?id=abc&x=1");
  auto c = mgmt::Get(app(), o.id);
  ASSERT_TRUE(c.has_value());
  // The exact request line Handshake formats, with the query kept intact.
  EXPECT_EQ(c->request["line"], "GET /relay.ashx?id=abc&x=1 HTTP/1.1");
  EXPECT_EQ(c->request["problems"], json::array());
  std::vector<std::string> names;
  for (const auto& h : c->request["headers"]) names.push_back(h[0]);
  // Header order as Handshake writes it, with Host first and set to the value open passes.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  EXPECT_EQ(c->request["headers"][0][1], "127.0.0.1");
  EXPECT_TRUE(c->upgraded);
}

TEST_F(WSApplianceTest, UpgradeAnswers) {
  struct Case {
    std::string name;
    json answer;  // null: the listener's own
    std::string path;
    std::string wantErr;
  };
  // A null answer leaves the listener's own reply. "upper" passes because Handshake compares the
  // accept value regardless of letter case.
  const Case cases[] = {
      {"101", nullptr, "/agent.ashx", ""},
      {"accept in other letter case", {{"accept", "upper"}}, "/agent.ashx", ""},
      {"HTTP 200 instead of 101",
       {{"status", 200}, {"reason", "OK"}, {"body", "hello"}},
       "/agent.ashx",
       "wsclient: upgrade rifiutato, HTTP 200"},
      {"wrong accept key",
       {{"accept", "wrong"}},
       "/agent.ashx",
       "wsclient: Sec-WebSocket-Accept sbagliato"},
      {"no accept key",
       {{"accept", "omit"}},
       "/agent.ashx",
       "wsclient: Sec-WebSocket-Accept sbagliato"},
      {"unknown path", nullptr, "/elsewhere", "wsclient: upgrade rifiutato, HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case, so an answer queued for one case does not reach the next.
    ASSERT_FALSE(mgmt::Reset(app()));
    if (!c.answer.is_null()) {
      ASSERT_FALSE(mgmt::QueueAnswer(app(), c.answer));
    }
    Error err;
    Open o = open(c.path, &err);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.wantErr);
    }
  }
}

// The 101 and the first frames in one write, so in one TLS record.
TEST_F(WSApplianceTest, FramesGluedToTheAnswer) {
  ASSERT_FALSE(
      mgmt::QueueAnswer(app(), {{"frames", {text("first"), binary("second"), ping("p")}}}));
  Open o = open();
  // These frames must already be buffered in BufReader from the handshake read.
  auto m1 = o.ws->Read();
  ASSERT_TRUE(m1.has_value()) << m1.error().Text();
  EXPECT_EQ(m1->opcode, kText);
  EXPECT_EQ(m1->payload, "first");
  auto m2 = o.ws->Read();
  ASSERT_TRUE(m2.has_value()) << m2.error().Text();
  EXPECT_EQ(m2->opcode, kBinary);
  EXPECT_EQ(m2->payload, "second");
}

// The ping between fragments is answered while the message is still incomplete.
TEST_F(WSApplianceTest, PingBetweenFragmentsIsAnsweredAtOnce) {
  Open o = open();
  // The reader is started first and blocks until the message is complete.
  auto reader = std::async(std::launch::async, [&] { return o.ws->Read(); });
  send(o, {text("Hel", false), ping("are you there")});
  // The pong arrives while the reader still waits for the continuation.
  auto c = mgmt::WaitFrames(app(), o.id, 1);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(c->frames.size(), 1u);
  EXPECT_EQ(c->frames[0].opcode, kPong);
  EXPECT_EQ(c->frames[0].payload, "are you there");
  // A zero wait shows that Read has not returned yet.
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the message is not complete yet";

  send(o, {cont("lo ", false), cont("world", true)});
  auto m = reader.get();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->opcode, kText);
  EXPECT_EQ(m->payload, "Hello world");

  // Built with explicit lengths so the NUL bytes are kept.
  send(o, {binary(std::string("\x00\x01", 2), false), cont("\x02", false), cont("\x03", true)});
  auto b = o.ws->Read();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->opcode, kBinary);
  EXPECT_EQ(b->payload, std::string("\x00\x01\x02\x03", 4));
  // The listener found nothing wrong in any frame the client sent.
  EXPECT_EQ(mgmt::Get(app(), o.id)->violations, json::array());
}

TEST_F(WSApplianceTest, MaskedFramesAndReservedOpcodes) {
  Open o = open();
  // 70000 bytes take the 64-bit length form, and readPayload reads them in steps of 65536 and
  // 4464.
  send(o, {{{"opcode", 1}, {"payload", "masked by the server"}, {"mask", true}},
           {{"opcode", 3}, {"payload", "reserved"}},
           {{"opcode", 2}, {"payloadSize", 70000}, {"fill", "m"}, {"mask", true}}});
  auto m = o.ws->Read();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->payload, "masked by the server");
  auto r = o.ws->Read();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Reserved opcode 3 comes back as an ordinary message.
  EXPECT_EQ(r->opcode, 3);
  EXPECT_EQ(r->payload, "reserved");
  auto big = o.ws->Read();
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  EXPECT_EQ(big->payload, std::string(70000, 'm'));
}

// Only the header of the oversized frame is sent: a client that went on to
// read its payload would wait for it until its deadline.
TEST_F(WSApplianceTest, FrameOverTheLimitIsRefusedBeforeItsPayload) {
  Open o = open();
  // A frame of exactly kMaxFrame is accepted.
  send(o, {{{"opcode", 2}, {"payloadSize", kMaxFrame}, {"fill", "L"}}});
  auto atLimit = o.ws->Read();
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Text();
  EXPECT_EQ(atLimit->payload.size(), kMaxFrame);

  o.raw->SetDeadline(SteadyClock::now() + 20s);
  // Only a 64-bit length form declaring 33554433 bytes is sent, with no payload after it.
  send(o, {{{"opcode", 2}, {"length", kMaxFrame + 1}, {"lengthForm", 64}}});
  const auto start = SteadyClock::now();
  auto m = o.ws->Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "wsclient: frame da 33554433 byte oltre il limite");
  // Finishing well before the 20-second deadline shows that the payload was never waited for.
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST_F(WSApplianceTest, CloseFromTheServer) {
  Open o = open();
  // Close arrives mid-message, so "rest" is never read.
  send(o, {text("part", false), {{"opcode", 8}, {"payloadHex", "03e8"}}, cont("rest", true)});
  auto m = o.ws->Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "wsclient: il peer ha chiuso la connessione");
  // Nothing is sent in answer.
  std::this_thread::sleep_for(300ms);
  // After the pause, the listener has recorded no frame from the client.
  EXPECT_TRUE(mgmt::Get(app(), o.id)->frames.empty());
}

TEST_F(WSApplianceTest, CloseSendsNormalClosure) {
  Open o = open();
  // Close returns what closing the stream returned.
  EXPECT_FALSE(o.ws->Close());
  auto c = mgmt::WaitFrames(app(), o.id, 1);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->frames[0].opcode, kClose);
  EXPECT_TRUE(c->frames[0].masked);
  EXPECT_EQ(c->frames[0].payload, "\x03\xE8");
  EXPECT_EQ(c->violations, json::array());
}

// Four threads write thousands of frames of every length form while the
// reading thread answers the server's pings on the same connection. The
// listener checks every frame (masked, whole, shortest length form, FIN set);
// here each writer's frames must arrive complete and in its order.
TEST_F(WSApplianceTest, ConcurrentWritersAndOneReader) {
  constexpr int kWriters = 4;
  constexpr int kFramesEach = 1000;
  constexpr int kRounds = 25;  // server batches: a fragmented message and a ping each
  Open o = open();

  // What each writer sent, in its order: the SHA-256 of every payload.
  std::vector<std::vector<std::string>> sent(kWriters);
  auto writer = [&](int w) -> Error {
    std::mt19937_64 rng(1000 + w);
    for (int i = 0; i < kFramesEach; ++i) {
      // 70% of frames are 16–125 bytes, 25% are 126–65535 and 5% are 65536–165535, covering the
      // three length forms.
      const int pick = static_cast<int>(rng() % 100);
      const std::size_t size = pick < 70   ? 16 + rng() % 110         // one length byte
                               : pick < 95 ? 126 + rng() % 65410      // 16 bits
                                           : 65536 + rng() % 100000;  // 64 bits
      std::string p(size, '\0');
      for (auto& ch : p) ch = static_cast<char>(rng());
      // Byte 0 holds the writer's index and the next four bytes hold i, so the listener's recorded
      // head identifies the sender and makes every payload distinct.
      p[0] = static_cast<char>(w);
      std::memcpy(p.data() + 1, &i, sizeof i);
      // Recorded before writing; each writer touches only its own sent[w].
      sent[w].push_back(Hex(crypto::SHA256(p)));
      if (Error err = (i % 3 == 0 ? o.ws->WriteText(p) : o.ws->WriteBinary(p))) return err;
    }
    return {};
  };

  std::atomic<int> messages{0};
  auto reader = std::async(std::launch::async, [&]() -> Error {
    // Each round yields two messages, the fragmented text and the 3000-byte binary, so 50 in all.
    while (messages.load() < kRounds * 2) {
      auto m = o.ws->Read();
      if (!m) return m.error();
      const bool ok = (m->opcode == kText && m->payload == "fragmented message") ||
                      (m->opcode == kBinary && m->payload.size() == 3000);
      if (!ok)
        return Error::New(fmt::format("unexpected message {} {}", m->opcode, m->payload.size()));
      ++messages;
    }
    return {};
  });
  std::vector<std::future<Error>> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(std::async(std::launch::async, writer, w));
  for (int r = 0; r < kRounds; ++r) {
    send(o, {text("fragmented ", false),
             ping(fmt::format("ping {}", r)),
             cont("message", true),
             {{"opcode", 2}, {"payloadSize", 3000}, {"fill", "b"}}});
    std::this_thread::sleep_for(20ms);
  }
  for (auto& w : writers) EXPECT_FALSE(w.get());
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(reader.get());

  // 4 × 1000 writer frames plus one pong per round, 4025 in all.
  auto c = mgmt::WaitFrames(app(), o.id, kWriters * kFramesEach + kRounds, 120s);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->violations, json::array());
  std::vector<std::vector<std::string>> got(kWriters);
  std::vector<std::string> pongs;
  for (const auto& f : c->frames) {
    EXPECT_TRUE(f.masked && f.fin);
    if (f.opcode == kPong) {
      pongs.push_back(f.payload.value_or(""));
      continue;
    }
    ASSERT_GE(f.head.size(), 2u);
    // The first two hex digits of the head are payload byte 0, the writer's index.
    const int w = std::stoi(f.head.substr(0, 2), nullptr, 16);
    ASSERT_LT(w, kWriters);
    got[w].push_back(f.sha256);
  }
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    // Only each writer's own order is checked; frames from different writers may interleave.
    EXPECT_EQ(got[w], sent[w]);
  }
  ASSERT_EQ(pongs.size(), static_cast<std::size_t>(kRounds));
  // One pong per round, in round order, each echoing its ping's payload.
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(pongs[r], fmt::format("ping {}", r));
}

}  // namespace
}  // namespace tavo::devices::wsclient
