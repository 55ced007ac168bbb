// The TLS stream against the test appliance's listeners.
#include "common/tls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/os.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/mgmt.h"

namespace tavo::tls {
namespace {

using namespace std::chrono_literals;
namespace mgmt = testsupport::mgmt;

// Every test dials listeners of one shared appliance, reached through the fixture's appliance_.
class TLSTest : public mgmt::ListenerTest {
 protected:

  // Builds "host:port" from the port the appliance gives the named listener; the loopback address
  // default needs no name lookup, while "localhost" makes the dial resolve a name.
  static std::string addr(const std::string& listener, const std::string& host = "127.0.0.1") {
    return fmt::format("{}:{}", host, appliance_->Port(listener));
  }

  // Any failure of the info call yields an empty string, so a test fails later on the unreadable
  // path rather than here.
  static std::string info(const std::string& key) {
    auto i = appliance_->Call("GET", "/control/info");
    return i ? i->value(key, "") : "";
  }

  static Result<std::unique_ptr<Conn>> dial(const std::string& address, Config cfg = {},
                                            const Context& ctx = Context::Background()) {
    // A zero timeout, the Config default, becomes 10 s, so a test that hangs fails instead of
    // waiting forever; tests that set their own limit keep it.
    if (cfg.timeout == 0ms) cfg.timeout = 10s;
    return Conn::Dial(ctx, address, cfg);
  }

  // Upgrades the connection to a WebSocket by hand, so the listener reads frames.
  static void upgrade(Conn& c) {
    ASSERT_FALSE(c.Write(
        "GET /agent.ashx HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string got;
    char buf[512];
    // TLS records may split the response, so reads go on until the blank line that ends the
    // headers; any bytes past it stay in got unused.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      got.append(buf, *n);
    }
    // Status 101 shows the listener switched to WebSocket framing, which Pause, WaitFrames and the
    // frame writes below depend on.
    ASSERT_TRUE(HasPrefix(got, "HTTP/1.1 101 ")) << got;
  }
};

TEST_F(TLSTest, LeafCertificateAndServerName) {
  auto pem = os::ReadFile(info("mgmtCertPath"));
  ASSERT_TRUE(pem.has_value());
  auto cert = crypto::Certificate::ParsePEM(*pem);
  ASSERT_TRUE(cert.has_value());

  struct Case {
    std::string host;
    std::optional<std::string> wantSNI;
  };
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", std::nullopt}}) {
    SCOPED_TRACE(c.host);
    // Reset clears what the appliance recorded, so Latest below reports this iteration's
    // connection and not the previous one.
    ASSERT_FALSE(mgmt::Reset(*appliance_));
    auto conn = dial(addr("mgmt", c.host));
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    // With the default Verify::kNone the self-signed management certificate is accepted, and
    // PeerCertificate must match its DER byte for byte.
    EXPECT_EQ((*conn)->PeerCertificate(), cert->DER());
    auto seen = mgmt::Latest(*appliance_);
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    EXPECT_EQ(seen->sni, c.wantSNI);
  }
}

TEST_F(TLSTest, VerificationAgainstAPool) {
  auto ca = os::ReadFile(appliance_->CAPath());
  auto foreign = os::ReadFile(appliance_->ForeignCAPath());
  ASSERT_TRUE(ca && foreign);
  struct Case {
    std::string name;
    std::string address;
    std::string roots;
    std::optional<std::string> serverName;
    std::string wantErr;  // a part of the error; empty: success
  };
  const Case cases[] = {
      {"by address", addr("enroll"), *ca, std::nullopt, ""},
      {"by name", addr("enroll", "localhost"), *ca, std::nullopt, ""},
      {"another authority", addr("enroll"), *foreign, std::nullopt, "certificate verify failed"},
      {"a name the certificate lacks", addr("enroll"), *ca, "other.example",
       "certificate verify failed"},
      {"a self-signed server", addr("mgmt"), *ca, std::nullopt, "certificate verify failed"},
      {"no name to check", addr("enroll"), *ca, "", "needs the server's name or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.verify = Verify::kPool;
    cfg.roots = crypto::ParseCertificates(c.roots);
    cfg.serverName = c.serverName;
    auto conn = dial(c.address, cfg);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    } else {
      ASSERT_FALSE(conn.has_value());
      // Only a part of the text must appear, so the prefixes wrapped around the verification error
      // do not break the case.
      EXPECT_NE(conn.error().Text().find(c.wantErr), std::string::npos) << conn.error().Text();
    }
  }
}

TEST_F(TLSTest, DialFailures) {
  // Port 1 on loopback has no listener, so the connect is refused at once and the text shows the
  // "dial tcp <addr>: " prefix put before the socket error.
  auto refused = dial("127.0.0.1:1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:1: connect: connection refused");

  // Without a port SplitHostPort fails before any lookup, and its error gets the same dial prefix.
  auto noPort = dial("127.0.0.1");
  ASSERT_FALSE(noPort.has_value());
  EXPECT_EQ(noPort.error().Text(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// The blackhole accepts the connection and never answers the handshake.
TEST_F(TLSTest, HandshakeTimeLimit) {
  Config cfg;
  // The handshake never completes, so only this limit can end the dial; the 5 s bound below shows
  // it did not run to the fixture's 10 s default.
  cfg.timeout = 300ms;
  const auto start = SteadyClock::now();
  auto conn = dial(addr("blackhole"), cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrTimeout)) << conn.error().Text();
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

TEST_F(TLSTest, CancellingEndsTheHandshake) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // cancel is captured by copy as c; it fires 200 ms in, well before the 10 s limit, so only the
  // context can end the dial.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto conn = dial(addr("blackhole"), {}, ctx);
  canceller.join();
  ASSERT_FALSE(conn.has_value());
  // The dial's error must wrap the context's ErrCanceled, not ErrTimeout.
  EXPECT_TRUE(Is(conn.error(), ErrCanceled)) << conn.error().Text();

  // A context that has already ended does not even connect.
  auto again = dial(addr("mgmt"), {}, ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrCanceled)) << again.error().Text();
}

// A read waiting for data that never comes returns as soon as the connection
// is closed (or its context ends) from another thread.
TEST_F(TLSTest, ClosingWakesABlockedRead) {
  // Runs once closing with Close and once cancelling the context; both must wake the read, and
  // each reports its own cause.
  for (const bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "context" : "Close");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto conn = dial(addr("mgmt"), {}, ctx);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    Conn& c = **conn;
    auto reader = std::async(std::launch::async, [&] {
      char buf[64];
      return c.Read(buf).err();
    });
    // Waiting 300 ms first shows the read is really blocked in the socket wait before the close
    // arrives.
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "the read must block";
    const auto start = SteadyClock::now();
    if (byContext) {
      cancel();
    } else {
      EXPECT_FALSE(c.Close());
    }
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    // The 2 s bound shows the wake came from the shutdown, not from some later timeout.
    EXPECT_LT(SteadyClock::now() - start, 2s);
    const Error err = reader.get();
    EXPECT_TRUE(Is(err, byContext ? ErrCanceled : ErrClosed)) << err.Text();

    char buf[8];
    // After the wake the connection stays ended: reads and writes keep failing with the same
    // cause, and a second Close reports ErrClosed even when the first end came from the context.
    EXPECT_TRUE(Is(c.Read(buf).err(), byContext ? ErrCanceled : ErrClosed));
    EXPECT_TRUE(Is(c.Write("x"), byContext ? ErrCanceled : ErrClosed));
    EXPECT_TRUE(Is(c.Close(), ErrClosed)) << "a second close";
  }
}

// A writer stuck on a peer that stopped reading is released by Close too.
TEST_F(TLSTest, ClosingWakesABlockedWrite) {
  auto conn = dial(addr("mgmt"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  Conn& c = **conn;
  upgrade(c);
  auto seen = mgmt::Latest(*appliance_);
  ASSERT_TRUE(seen.has_value());
  // The listener stops reading this connection, so the buffers fill and the write below stays
  // blocked.
  ASSERT_FALSE(mgmt::Pause(*appliance_, seen->id, true));

  // 64 MiB is far beyond what the socket buffers of both sides hold, so the write cannot finish
  // while the listener is paused.
  const std::string big(64 << 20, 'w');
  auto writer = std::async(std::launch::async, [&] { return c.Write(big); });
  ASSERT_EQ(writer.wait_for(500ms), std::future_status::timeout) << "the write must block";
  EXPECT_FALSE(c.Close());
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(writer.get(), ErrClosed));
}

TEST_F(TLSTest, Deadlines) {
  auto conn = dial(addr("mgmt"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  Conn& c = **conn;
  upgrade(c);

  // A read that times out leaves the connection usable.
  c.SetDeadline(SteadyClock::now() + 200ms);
  char buf[16];
  const Error err = c.Read(buf).err();
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.Text();
  c.SetDeadline(std::nullopt);
  ASSERT_FALSE(c.Write(std::string("\x82\x80\x00\x00\x00\x00", 6)));  // an empty masked frame
  auto seen = mgmt::Latest(*appliance_);
  ASSERT_TRUE(seen.has_value());
  // One received frame shows the write after the timed-out read reached the listener intact.
  ASSERT_TRUE(mgmt::WaitFrames(*appliance_, seen->id, 1).has_value());

  // A write that times out part-way ends writing for good: the rest of it
  // must never follow another write.
  ASSERT_FALSE(mgmt::Pause(*appliance_, seen->id, true));
  c.SetDeadline(SteadyClock::now() + 300ms);
  // A timeout in the middle of this write leaves part of it sent, so the connection keeps the
  // error for writing.
  const Error w = c.Write(std::string(64 << 20, 'w'));
  EXPECT_TRUE(Is(w, ErrTimeout)) << w.Text();
  c.SetDeadline(std::nullopt);
  // Every later write returns the very same error, even with the deadline cleared.
  EXPECT_EQ(c.Write("more"), w);
}

// A peer that went away makes writes fail; it never kills the process with
// SIGPIPE.
TEST_F(TLSTest, WritingToAPeerThatLeftFails) {
  auto conn = dial(addr("mgmt"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  Conn& c = **conn;
  upgrade(c);
  auto seen = mgmt::Latest(*appliance_);
  ASSERT_TRUE(seen.has_value());
  // After this call the peer leaves the connection, which the loop below waits to notice.
  ASSERT_FALSE(mgmt::Send(*appliance_, seen->id, nlohmann::json::array(), true));
  Error err;
  // The first writes may still succeed while the bytes sit in local buffers; up to 200 tries 5 ms
  // apart, about a second, give the peer's departure time to show.
  for (int i = 0; i < 200 && !err; ++i) {
    err = c.Write(
        std::string(std::string("\x82\xFE\x40\x00\x00\x00\x00\x00", 8) + std::string(0x4000, 'x')));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(err) << "the writes went on succeeding";
  char buf[16];
  // Once writing has failed, a read also reports an error instead of blocking.
  EXPECT_TRUE(c.Read(buf).err());
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port, wantErr;
  };
  // An empty host or an empty port is accepted; only a missing colon, bare IPv6 colons, an
  // unclosed bracket or text between ']' and ':' fail.
  const Case cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:4443", "::1", "4443", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace tavo::tls
