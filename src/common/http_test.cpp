/*
 * Tests the HTTPS client against a test appliance's write-server reached over mutual TLS: trust
 * modes and pinning, a root bundle named by SSL_CERT_FILE, client certificates, connection reuse
 * and CloseIdleConnections, cancellation and time limits, answer bodies, redirects, the exact
 * headers sent, and use from several threads. The fixture starts one appliance per test, loads its
 * own and a foreign CA and the server certificate's DER, and writes a client certificate and key
 * to files that the clientCert callback rereads on every call, counting calls in provided_.
 * Assertions then compare what the appliance recorded: the peer field tells one connection from
 * another, and clientSerial tells which certificate a handshake presented.
 */
#include "common/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/os.h"
#include "support/appliance.h"
#include "support/matchers.h"

namespace tavo::http {
namespace {

using testsupport::IsOk;

using namespace std::chrono_literals;
using testsupport::Appliance;

// The write-server of a test appliance, reached with mutual TLS.
class HTTPTest : public ::testing::Test {
 protected:
  // An ASSERT failing here ends SetUp and skips the test body. Each CA file must hold exactly one
  // certificate, because the cases below use it as the whole root pool.
  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    auto ca = os::ReadFile(appliance_->CAPath());
    auto foreign = os::ReadFile(appliance_->ForeignCAPath());
    ASSERT_TRUE(ca && foreign);
    ownCA_ = crypto::ParseCertificates(*ca);
    foreignCA_ = crypto::ParseCertificates(*foreign);
    ASSERT_EQ(ownCA_.size(), 1u);
    ASSERT_EQ(foreignCA_.size(), 1u);
    // The server's DER is kept for two uses: the pin is its SHA-256, and PeerCertificate must
    // return it byte for byte.
    auto server = os::ReadFile(appliance_->Dir() + "/pki/server.crt");
    ASSERT_THAT(server, IsOk());
    auto cert = crypto::Certificate::ParsePEM(*server);
    ASSERT_THAT(cert, IsOk());
    serverDER_ = cert->DER();
    certPath_ = appliance_->Dir() + "/client.crt";
    keyPath_ = appliance_->Dir() + "/client.key";
    // issued_ is kept so that NewConnectionsPresentTheCertificateOnDisk can match the serial of
    // the first handshake's certificate.
    issued_ = installClientCert("agent");
  }

  // Issues a client certificate and puts it where the provider reads it.
  testsupport::IssuedCert installClientCert(const std::string& cn,
                                            const std::string& issuer = "appliance") {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void. On failure an empty IssuedCert is returned and the test goes on with whatever files
    // were there before.
    auto issued = appliance_->Issue(cn, "rsa", issuer);
    EXPECT_TRUE(issued) << issued.error().Text();
    if (!issued) return {};
    // WriteFile's result is an error that tests false on success.
    EXPECT_FALSE(testsupport::WriteFile(certPath_, issued->certPEM));
    EXPECT_FALSE(testsupport::WriteFile(keyPath_, issued->keyPEM));
    return *issued;
  }

  // Trusts only the appliance's CA. The callback reads the files again on each call, so
  // installClientCert changes what the next handshake presents. provided_ is atomic because
  // handshakes may run on several threads at once. The 30 s limit keeps a hung server from
  // stalling the suite.
  Options mutualTLS() {
    Options o;
    o.tls.trust = Trust::kPool;
    o.tls.roots = ownCA_;
    o.tls.clientCert = [this]() -> Result<crypto::KeyPair> {
      ++provided_;
      return crypto::LoadX509KeyPair(certPath_, keyPath_);
    };
    o.timeout = 30s;
    return o;
  }

  Client newClient(Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  // The write-server answers the agent alone, so these requests say they are it.
  Result<Response> get(Client& c, const std::string& path,
                       const Context& ctx = Context::Background()) {
    return c.Do(ctx, Request{"GET",
                             appliance_->WriteBaseURL() + path,
                             {{"User-Agent", "tavo-agent/dev (linux/amd64)"}},
                             std::nullopt});
  }

  // Returns an empty list on failure, so the size assertions that follow fail instead of indexing
  // a missing element.
  std::vector<testsupport::RecordedRequest> requests() {
    auto r = appliance_->Requests();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<testsupport::RecordedRequest>{};
  }

  std::unique_ptr<Appliance> appliance_;
  std::vector<crypto::Certificate> ownCA_, foreignCA_;
  std::string serverDER_;
  std::string certPath_, keyPath_;
  testsupport::IssuedCert issued_;
  std::atomic<int> provided_{0};
};

// The upper-case copy of a correct pin checks that the comparison is exact text. For example, a
// pin beginning "ab" becomes "AB" and must fail with ErrPinMismatch.
TEST_F(HTTPTest, TrustAndPinning) {
  const std::string pin = crypto::SHA256Hex(serverDER_);
  std::string upper = pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    Trust trust;
    bool foreignRoots;
    std::string pin;
    bool wantOK;
    bool wantPinError;
  };
  // The pin is checked on top of trust. With kNone any certificate passes, so only the pin
  // decides. With a foreign pool the chain check fails first, and the error is then not
  // ErrPinMismatch even when the pin is right.
  const std::vector<Case> cases = {
      {"own CA", Trust::kPool, false, "", true, false},
      {"foreign CA", Trust::kPool, true, "", false, false},
      {"system roots", Trust::kSystem, false, "", false, false},
      {"trust nothing", Trust::kNone, false, "", true, false},
      {"pinned", Trust::kNone, false, pin, true, false},
      {"pin of another certificate", Trust::kNone, false, std::string(64, '0'), false, true},
      {"pin in upper case", Trust::kNone, false, upper, false, true},
      {"own CA and a wrong pin", Trust::kPool, false, std::string(64, 'a'), false, true},
      {"right pin does not excuse a foreign CA", Trust::kPool, true, pin, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = mutualTLS();
    o.tls.trust = c.trust;
    o.tls.roots = c.foreignRoots ? foreignCA_ : ownCA_;
    o.tls.pinSHA256 = c.pin;
    Client client = newClient(std::move(o));
    auto resp = get(client, "/_tavo/password");
    // ASSERT inside the loop ends the whole test at the first case whose outcome differs;
    // SCOPED_TRACE names that case.
    ASSERT_EQ(resp.has_value(), c.wantOK) << (resp ? resp->Status() : resp.error().Text());
    if (resp) {
      EXPECT_EQ(resp->StatusCode(), 200);
      EXPECT_EQ(resp->PeerCertificate(), serverDER_);
      continue;
    }
    EXPECT_EQ(Is(resp.error(), ErrPinMismatch), c.wantPinError) << resp.error().Text();
    // The method appears as "Get" for the request's "GET", per the error format "<Method> "<url>":
    // <reason>". A failing request to /_tavo/password must start with Get "<base>/_tavo/password":
    // .
    const std::string prefix = "Get \"" + appliance_->WriteBaseURL() + "/_tavo/password\": ";
    EXPECT_TRUE(resp.error().Text().starts_with(prefix)) << resp.error().Text();
    if (c.wantPinError) {
      // A pin failure wraps nothing else: the reason is exactly ErrPinMismatch's own text.
      EXPECT_EQ(resp.error().Text(), prefix + "server certificate fingerprint mismatch");
    }
  }
}

// The system's roots are where the environment says, as for OpenSSL's tools:
// SSL_CERT_FILE names a bundle that replaces the system's.
TEST_F(HTTPTest, SystemRootsFromTheEnvironment) {
  struct Case {
    std::string name, file;
    bool wantOK;
  };
  const std::vector<Case> cases = {
      {"the appliance's CA", appliance_->CAPath(), true},
      {"a foreign CA", appliance_->ForeignCAPath(), false},
      {"a missing bundle", appliance_->Dir() + "/missing.pem", false},
  };
  // An empty result is taken to mean unset, so the restore below unsets the variable rather than
  // setting it to an empty string.
  const std::string saved = os::Getenv("SSL_CERT_FILE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Client::New for each case. A missing bundle must fail; it must not fall back to
    // any other roots.
    os::Setenv("SSL_CERT_FILE", c.file);
    Options o = mutualTLS();
    o.tls.trust = Trust::kSystem;
    Client client = newClient(std::move(o));
    auto resp = get(client, "/_tavo/password");
    EXPECT_EQ(resp.has_value(), c.wantOK) << (resp ? resp->Status() : resp.error().Text());
  }
  if (saved.empty()) {
    os::Unsetenv("SSL_CERT_FILE");
  } else {
    os::Setenv("SSL_CERT_FILE", saved);
  }
}

// Three ways a mutual-TLS handshake fails: no certificate offered, the provider failing, and a
// certificate from a CA the server does not accept.
TEST_F(HTTPTest, ClientCertificates) {
  {
    SCOPED_TRACE("none offered: the server refuses");
    Options o = mutualTLS();
    o.tls.clientCert = nullptr;
    Client client = newClient(std::move(o));
    auto resp = get(client, "/_tavo/password");
    EXPECT_FALSE(resp);
  }
  {
    SCOPED_TRACE("the provider's error fails the handshake and is kept");
    const Error why = Error::New("load client cert/key: gone");
    Options o = mutualTLS();
    // The provider fails on every call. Is() must find this exact error inside the transport
    // error, and its text must end the message.
    o.tls.clientCert = [why]() -> Result<crypto::KeyPair> { return why; };
    Client client = newClient(std::move(o));
    auto resp = get(client, "/_tavo/password");
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), why));
    EXPECT_TRUE(resp.error().Text().ends_with(": load client cert/key: gone"))
        << resp.error().Text();
  }
  {
    SCOPED_TRACE("a certificate of a foreign CA is refused");
    // Overwrites the files that mutualTLS's callback reads, so the next handshake presents the
    // foreign-issued certificate.
    installClientCert("intruder", "foreign");
    Client client = newClient(mutualTLS());
    EXPECT_FALSE(get(client, "/_tavo/password"));
  }
}

// Three requests on one client share one kept-alive connection, so the provider runs once. After a
// new certificate is written and idle connections are closed, the fourth request handshakes again:
// provided_ becomes 2, its peer differs from the earlier requests, and the recorded serials show
// the old certificate and then the renewed one.
TEST_F(HTTPTest, NewConnectionsPresentTheCertificateOnDisk) {
  Client client = newClient(mutualTLS());
  for (int i = 0; i < 3; ++i) {
    auto resp = get(client, "/_tavo/password");
    ASSERT_TRUE(resp) << resp.error().Text();
    // The body is read to its end so the connection returns to the pool. An unread body would drop
    // the connection and force a new handshake, and provided_ would then exceed 1.
    ASSERT_TRUE(resp->ReadAll(1 << 20));
  }
  EXPECT_EQ(provided_, 1) << "kept-alive connection reused";

  const auto renewed = installClientCert("agent-renewed");
  client.CloseIdleConnections();
  auto resp = get(client, "/_tavo/password");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(provided_, 2);

  const auto got = requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].peer, got[2].peer);
  EXPECT_NE(got[2].peer, got[3].peer);
  EXPECT_EQ(got[2].clientSerial, issued_.serial);
  EXPECT_EQ(got[3].clientSerial, renewed.serial);
}

TEST_F(HTTPTest, ClosingIdleConnectionsSparesRequestsInFlight) {
  // The schedule answer is held back 0.5 s, which keeps the request in flight while
  // CloseIdleConnections runs.
  ASSERT_FALSE(
      appliance_->AddRule({{"path", "/_tavo/schedule"}, {"delay", 0.5}, {"body", "late"}}));
  Client client = newClient(mutualTLS());
  std::thread slow([&] {
    auto resp = get(client, "/_tavo/schedule");
    // An ASSERT failing inside the thread only returns from the lambda; join still happens below.
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->ReadAll(100).value_or(""), "late");
  });
  // Wait until the slow request has reached the server.
  for (int i = 0; i < 500 && requests().empty(); ++i) Sleep(Context::Background(), 20ms);
  client.CloseIdleConnections();
  slow.join();
  // The connection of the request that was in flight is not reused.
  auto resp = get(client, "/_tavo/password");
  ASSERT_TRUE(resp) << resp.error().Text();
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].peer, got[1].peer);
}

TEST_F(HTTPTest, CancellationAndTimeLimits) {
  // The password path is delayed 60 s and the schedule path stalls after sending 3 of its 10 body
  // bytes. Every case below must therefore end by cancellation or a time limit, not by an answer.
  ASSERT_FALSE(appliance_->AddRule({{"path", "/_tavo/password"}, {"delay", 60}}));
  ASSERT_FALSE(appliance_->AddRule({{"path", "/_tavo/schedule"},
                                    {"action", "stall"},
                                    {"body", "0123456789"},
                                    {"truncateAt", 3}}));
  Client client = newClient(mutualTLS());
  const auto started = SteadyClock::now();
  {
    SCOPED_TRACE("cancelled while waiting for the answer");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel function is copied into the thread, which fires it 200 ms after the request has
    // started waiting.
    std::thread canceller([cancel = cancel] {
      Sleep(Context::Background(), 200ms);
      cancel();
    });
    auto resp = get(client, "/_tavo/password", ctx);
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Text();
    EXPECT_TRUE(resp.error().Text().ends_with("/_tavo/password\": context canceled"));
  }
  {
    SCOPED_TRACE("cancelled before it starts");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before Do is called: the request must fail with ErrCanceled without waiting on the
    // server.
    cancel();
    auto resp = get(client, "/_tavo/password", ctx);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  }
  {
    SCOPED_TRACE("the context's deadline");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto resp = get(client, "/_tavo/password", ctx);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
    cancel();
  }
  {
    SCOPED_TRACE("cancelled while reading the body");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The head arrives, then the body stalls after "012". Cancelling mid-body makes ReadInto fail
    // with ErrCanceled and keep the three bytes it had already appended.
    auto resp = get(client, "/_tavo/schedule", ctx);
    ASSERT_TRUE(resp) << resp.error().Text();
    std::thread canceller([cancel = cancel] {
      Sleep(Context::Background(), 200ms);
      cancel();
    });
    std::string body;
    Error err = resp->ReadInto(body, 100);
    canceller.join();
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
    EXPECT_EQ(body, "012");
  }
  {
    SCOPED_TRACE("the client's time limit");
    Options o = mutualTLS();
    // A 300 ms client limit is checked three ways: waiting for the head, reading a stalled body,
    // and a handshake that never completes on the blackhole port.
    o.timeout = 300ms;
    Client limited = newClient(std::move(o));
    auto resp = get(limited, "/_tavo/password");
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().Text();
    // It covers reading the body too.
    resp = get(limited, "/_tavo/schedule");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_TRUE(Is(resp->ReadAll(100).error(), ErrTimeout));
    // And a server that never finishes the handshake.
    resp = limited.Do(Context::Background(),
                      Request{"GET",
                              fmt::format("https://127.0.0.1:{}/x", appliance_->Port("blackhole")),
                              {},
                              std::nullopt});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().Text();
  }
  // None of the above waited for the appliance's 60-second delay.
  EXPECT_LT(SteadyClock::now() - started, 30s);
  // The client is still usable for other requests.
  EXPECT_TRUE(get(client, "/_tavo/commands"));
}

TEST_F(HTTPTest, AnswersAndBodies) {
  ASSERT_FALSE(appliance_->AddRule({{"path", "/status"},
                                    {"status", 409},
                                    {"reason", "Conflict Here"},
                                    {"headers", {{"X-Test", "v"}}},
                                    {"body", "abc"}}));
  ASSERT_FALSE(appliance_->AddRule(
      {{"path", "/big"}, {"action", "stream"}, {"bodySize", 5 << 20}, {"fill", "y"}}));
  // The server sends 10 of 100 promised bytes. The /gone rule closes the connection without an
  // answer.
  ASSERT_FALSE(appliance_->AddRule({{"path", "/cut"},
                                    {"action", "truncate"},
                                    {"body", std::string(100, 'z')},
                                    {"truncateAt", 10}}));
  ASSERT_FALSE(appliance_->AddRule({{"path", "/gone"}, {"action", "close"}}));
  Client client = newClient(mutualTLS());

  auto resp = get(client, "/status");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode(), 409);
  // The reason phrase is kept as received, not replaced by the standard text for 409.
  EXPECT_EQ(resp->Status(), "409 Conflict Here");
  EXPECT_EQ(resp->HeaderValue("x-test"), "v");
  EXPECT_EQ(resp->HeaderValue("X-Absent"), "");
  EXPECT_EQ(resp->ReadAll(100).value_or("?"), "abc");
  // Once the body has ended, a second ReadAll returns empty text rather than an error.
  EXPECT_EQ(resp->ReadAll(100).value_or("?"), "") << "the end stays the end";

  resp = get(client, "/big");
  ASSERT_TRUE(resp) << resp.error().Text();
  // ReadAll stops at its limit: 1000 of the 5 MiB body. Close then abandons the rest of the body.
  auto head = resp->ReadAll(1000);
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(*head, std::string(1000, 'y'));
  resp->Close();

  resp = get(client, "/big");
  ASSERT_TRUE(resp) << resp.error().Text();
  // A 64 MiB limit exceeds the 5 MiB body (5 << 20 = 5,242,880 bytes), so the whole body is read.
  auto whole = resp->ReadAll(64 << 20);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->size(), 5u << 20);
  EXPECT_EQ(whole->find_first_not_of('y'), std::string::npos);

  resp = get(client, "/cut");
  ASSERT_TRUE(resp) << resp.error().Text();
  std::string partial;
  // ReadInto's Error tests true when set: a short body is an error, and the 10 bytes received stay
  // in partial.
  EXPECT_TRUE(resp->ReadInto(partial, 1000)) << "a body cut short is an error";
  EXPECT_EQ(partial, std::string(10, 'z'));

  EXPECT_FALSE(get(client, "/gone"));
  EXPECT_TRUE(get(client, "/_tavo/password")) << "usable after every failure";
}

TEST_F(HTTPTest, RedirectsOnlyWhenAsked) {
  ASSERT_FALSE(appliance_->AddRule(
      {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/_tavo/password"}}}}));
  Client direct = newClient(mutualTLS());
  // With maxRedirects at 0, the 302 itself is returned with its Location header.
  auto resp = get(direct, "/moved");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status(), "302 Found");
  EXPECT_EQ(resp->HeaderValue("Location"), "/_tavo/password");

  Options o = mutualTLS();
  o.maxRedirects = 3;
  Client following = newClient(std::move(o));
  // With up to 3 redirects allowed, the client follows the relative Location to the password and
  // returns that final answer.
  resp = get(following, "/moved");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(resp->ReadAll(100).value_or(""), "test-repository-password");
}

TEST_F(HTTPTest, SendsOnlyItsOwnHeaders) {
  Client client = newClient(mutualTLS());
  const std::string base = appliance_->WriteBaseURL();
  struct Case {
    std::string name;
    Request req;
    std::vector<std::string> wantNames;
    std::string wantBody;
  };
  // The expected names are the complete list in order: Host first, then the request's own headers,
  // then Content-Length. A POST without a body still sends Content-Length, and a body without a
  // type sends no Content-Type.
  const std::vector<Case> cases = {
      {"get",
       {"GET", base + "/_tavo/password", {{"User-Agent", "ua/1"}}, std::nullopt},
       {"Host", "User-Agent"},
       ""},
      {"post with a type",
       {"POST", base + "/_tavo/leave", {{"Content-Type", "application/json"}}, "{}"},
       {"Host", "Content-Type", "Content-Length"},
       "{}"},
      {"post without a type",
       {"POST", base + "/_tavo/leave", {}, "{}"},
       {"Host", "Content-Length"},
       "{}"},
      {"post without a body",
       {"POST", base + "/_tavo/leave", {}, std::nullopt},
       {"Host", "Content-Length"},
       ""},
      {"put", {"PUT", base + "/x", {}, "data"}, {"Host", "Content-Length"}, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the appliance's record makes got[0] this case's request alone.
    ASSERT_FALSE(appliance_->ClearRequests());
    auto resp = client.Do(Context::Background(), c.req);
    ASSERT_TRUE(resp) << resp.error().Text();
    const auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.req.method);
    std::vector<std::string> names;
    for (const auto& h : got[0].headers) names.push_back(h.name);
    EXPECT_EQ(names, c.wantNames);
    EXPECT_EQ(got[0].body, c.wantBody);
  }
}

TEST_F(HTTPTest, OneClientServesManyThreads) {
  Client client = newClient(mutualTLS());
  constexpr int kThreads = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads each send ten requests through one client and count answers that are 200 with
    // the full password body; all 40 must succeed.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = get(client, "/_tavo/password");
        if (resp && resp->StatusCode() == 200 &&
            resp->ReadAll(100).value_or("") == "test-repository-password") {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * 10);
  std::set<std::string> peers;
  for (const auto& r : requests()) peers.insert(r.peer);
  // Connections are reused: never more than one per request running at once.
  EXPECT_LE(peers.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace tavo::http
