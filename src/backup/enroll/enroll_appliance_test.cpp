/*
 * Runs the enrolment client against a test appliance that serves TLS with a switchable certificate
 * and also serves plain HTTP, recording every request and enrolment attempt. The EnrollTest
 * fixture starts a fresh appliance per test and reads from its control interface the two listener
 * addresses and the fingerprints of three certificates named appliance, self-signed and expired.
 * Tests drive the appliance with setState, one-shot answer rules and reset, call FetchIdentity,
 * GenerateCSR and Enroll, then compare the results with what the appliance recorded. The checks
 * cover the exact request body, that the pin alone decides, how answers are decoded and how
 * refusals read.
 */
#include "backup/enroll/enroll.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "backup/enroll/enroll_internal.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/matchers.h"

namespace tavo::enroll {
namespace {

using testsupport::IsOk;

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

// Repeated from enroll.cpp rather than shared, so any change to the 429 wording makes these tests
// fail.
constexpr std::string_view kTooMany =
    "enroll rejected: too many failed attempts for this account or from this address; wait for "
    "the server's window to clear and try again";
constexpr std::string_view kPinMismatch = "server certificate fingerprint mismatch";

// Used to show that pins are compared as text: the same fingerprint in upper case must not match.
std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper from getting a negative value for bytes above
  // 0x7f.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// ---- Against the appliance ---------------------------------------------------------

// The appliance's enrolment listeners: TLS (certificate switchable) and plain HTTP.
class EnrollTest : public ::testing::Test {
 protected:
  // An ASSERT here ends the test before its body runs, so no test sees a half-started appliance.
  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    auto info = appliance_->Call("GET", "/control/info");
    ASSERT_TRUE(info) << info.error().Text();
    enrollURL_ = (*info)["enrollUrl"];
    httpURL_ = (*info)["enrollHttpUrl"];
    for (const auto& [name, cert] : (*info)["enrollCertificates"].items()) {
      fingerprints_[name] = cert["fingerprint"];
    }
    // The tests index the map by the three names appliance, self-signed and expired, so any other
    // count stops them here.
    ASSERT_EQ(fingerprints_.size(), 3u);
  }

  // The same path ServerBase appends when the operator's text names none.
  std::string base() const { return enrollURL_ + "/tavo"; }

  void setState(const json& values) {
    Error err = appliance_->SetState(values);
    ASSERT_FALSE(err) << err.Text();
  }

  // Called between the blocks of ApplianceRefusals so that failed attempts from one block are not
  // counted in the next.
  void reset() { ASSERT_TRUE(appliance_->Call("POST", "/control/reset")); }

  void showCertificate(const std::string& name) { setState({{"enrollCertificate", name}}); }

  // The requests that reached one listener.
  std::vector<testsupport::RecordedRequest> requests(const std::string& listener) {
    // Failure is reported with EXPECT, not ASSERT, because the function returns a value; the
    // caller gets an empty list and its own size check fails.
    auto all = appliance_->Requests();
    EXPECT_TRUE(all) << all.error().Text();
    std::vector<testsupport::RecordedRequest> out;
    if (!all) return out;
    for (auto& r : *all) {
      if (r.listener == listener) out.push_back(std::move(r));
    }
    return out;
  }

  json enrollments() {
    auto list = appliance_->Call("GET", "/control/enrollments");
    EXPECT_TRUE(list) << list.error().Text();
    return list ? *list : json::array();
  }

  // An empty common name is allowed here; ApplianceRefusals uses it to get a request the appliance
  // refuses.
  CSR csr(const std::string& cn = "agent-host") {
    auto c = GenerateCSR(cn);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : CSR{};
  }

  // Enrolment with the default administrator against the appliance's own certificate.
  Result<Bundle> enroll(const std::string& username, const std::string& password,
                        const std::string& csrPEM, const std::vector<std::string>& paths = {}) {
    // Pinned to the appliance certificate, so callers depend on that certificate being the one
    // shown, which the tests using this helper never change.
    return Enroll(base(), fingerprints_["appliance"], username, password, "agent-host", "127.0.0.1",
                  csrPEM, paths);
  }

  std::unique_ptr<Appliance> appliance_;
  std::string enrollURL_, httpURL_;
  std::map<std::string, std::string> fingerprints_;
};

TEST_F(EnrollTest, FetchIdentityTrustsAnyCertificate) {
  // Each certificate in turn, to show that FetchIdentity accepts a self-signed or expired one and
  // reports exactly the fingerprint the appliance lists for it.
  for (const std::string name : {"appliance", "self-signed", "expired"}) {
    SCOPED_TRACE(name);
    showCertificate(name);
    auto id = FetchIdentity(base());
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, (Identity{"tavo-kalix", "0.1.0-test", fingerprints_[name]}));
  }
  EXPECT_NE(fingerprints_["appliance"], fingerprints_["self-signed"]);
  EXPECT_NE(fingerprints_["appliance"], fingerprints_["expired"]);

  const auto reqs = requests("enroll");
  // One GET per certificate, and nothing else reached the TLS listener.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/tavo/api/identity");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Header("Content-Type"));
    EXPECT_FALSE(r.Header("User-Agent")) << "no header of the program's own";
  }

  // What the server says, under an operator's path.
  setState({{"product", "other-product"}, {"version", "9.9"}, {"enrollPath", "/ops/kalix"}});
  // The listener still shows the expired certificate left by the last loop pass, so the expected
  // fingerprint below is that one.
  auto id = FetchIdentity(enrollURL_ + "/ops/kalix");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, (Identity{"other-product", "9.9", fingerprints_["expired"]}));
}

TEST_F(EnrollTest, FetchIdentityFailures) {
  const std::string path = "/tavo/api/identity";
  struct Case {
    std::string name;
    json rule;  // null: the appliance's own answer
    std::string base;
    std::string want;
  };
  // The two plain-HTTP cases fail because the final connection is not TLS; the last case follows
  // the redirect, which the identity client allows, and ends on the plain-HTTP listener.
  const std::vector<Case> cases = {
      {"not found", nullptr, enrollURL_ + "/elsewhere", "identity: 404 Not Found"},
      {"unavailable",
       {{"path", path},
        {"status", 503},
        {"reason", "Service Unavailable"},
        {"json", json::object()}},
       base(),
       "identity: 503 Service Unavailable"},
      {"201 is not 200",
       {{"path", path}, {"status", 201}, {"json", {{"product", "tavo-kalix"}}}},
       base(),
       "identity: 201 Created"},
      {"not JSON",
       {{"path", path}, {"body", "<html>hello</html>"}},
       base(),
       ParseJSON("<html>hello</html>").error().Text()},
      {"product of the wrong type",
       {{"path", path}, {"body", R"({"product": 5})"}},
       base(),
       R"(json: cannot decode "product": got number, want string)"},
      {"plain HTTP", nullptr, httpURL_ + "/tavo", "no TLS certificate presented"},
      // The certificate after the redirect is an answer of the unprotected server.
      {"plain HTTP that redirects to TLS",
       {{"path", path}, {"status", 301}, {"headers", {{"Location", enrollURL_ + path}}}},
       httpURL_ + "/tavo",
       "no TLS certificate presented"},
      {"TLS that redirects to plain HTTP",
       {{"path", path}, {"status", 302}, {"headers", {{"Location", httpURL_ + path}}}},
       base(),
       "no TLS certificate presented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rule.is_null()) {
      json rule = c.rule;
      // A rule answers only once, so it never leaks into the next case.
      rule["times"] = 1;
      ASSERT_FALSE(appliance_->AddRule(rule));
    }
    auto id = FetchIdentity(c.base);
    // The streamed Product is evaluated only when the result unexpectedly holds a value.
    ASSERT_FALSE(id) << id->Product;
    EXPECT_EQ(id.error().Text(), c.want);
  }
}

TEST_F(EnrollTest, EnrolsOverThePinnedConnection) {
  // A password with characters that JSON escapes, to show it arrives intact.
  const std::string password = "p\"a\\ss <w&rd> ü";
  // The appliance accepts this password for admin only after this call; the default password used
  // elsewhere would be refused.
  setState({{"adminPassword", password}});
  auto id = FetchIdentity(base());
  ASSERT_TRUE(id) << id.error().Text();
  const CSR c = csr();
  auto b = Enroll(base(), id->Fingerprint, "admin", password, "agent-host", "192.0.2.10",
                  c.RequestPEM, {"C:\\Users", "D:\\Data"});
  ASSERT_TRUE(b) << b.error().Text();

  EXPECT_TRUE(b->OK);
  EXPECT_EQ(b->Error, "");
  EXPECT_FALSE(b->ClientID.empty());
  EXPECT_EQ(b->RepoURL, "rest:" + appliance_->WriteBaseURL() + "/");
  EXPECT_EQ(b->RepoNs, "tavo-test");
  EXPECT_FALSE(b->Devices);
  auto caFile = os::ReadFile(appliance_->CAPath());
  ASSERT_THAT(caFile, IsOk());
  EXPECT_EQ(b->CaPem, *caFile);

  // The certificate is for our key and name, from the CA, for 90 days.
  auto cert = crypto::Certificate::ParsePEM(b->CertPem);
  ASSERT_TRUE(cert) << cert.error().Text();
  EXPECT_EQ(cert->CommonName(), "agent-host");
  // Without an enrollDays setting the appliance signs for 90 days; compare the 30 days in the next
  // test.
  EXPECT_EQ(cert->NotAfter() - cert->NotBefore(), std::chrono::hours(24 * 90));
  auto pair = crypto::X509KeyPair(b->CertPem, c.KeyPEM);
  ASSERT_TRUE(pair) << pair.error().Text();
  auto ca = crypto::Certificate::ParsePEM(b->CaPem);
  ASSERT_THAT(ca, IsOk());
  // X509_verify returns 1 only when the CA's public key verifies the signature on the issued
  // certificate.
  EXPECT_EQ(X509_verify(cert->get(), X509_get0_pubkey(ca->get())), 1);

  // ... and the write-server takes it.
  http::Options o;
  o.tls.trust = http::Trust::kPool;
  o.tls.roots = {*ca};
  // The callback returns a copy of the captured pair each time the client asks for it.
  o.tls.clientCert = [p = *pair]() -> Result<crypto::KeyPair> { return p; };
  o.timeout = 30s;
  auto hc = http::Client::New(std::move(o));
  ASSERT_THAT(hc, IsOk());
  auto resp = hc->Do(Context::Background(), {"GET",
                                             appliance_->WriteBaseURL() + "/_tavo/password",
                                             {{"User-Agent", "tavo-agent/dev (linux/amd64)"}},
                                             std::nullopt});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode(), 200);

  // What went over the wire: the keys in their order, and the password
  // only as far as the appliance says it matched.
  const auto reqs = requests("enroll");
  // The identity GET came first, so the enrolment POST is the second request.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[1];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/tavo/api/enroll");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.Header("User-Agent"));
  std::string csrJSON;
  // Builds the PEM as it appears inside a JSON string. PEM holds only letters, digits, '+', '/',
  // '=', '-', blanks and newlines, so newline is the only character to escape.
  for (char ch : c.RequestPEM) csrJSON += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  // The keys come out in alphabetical order because Enroll inserts them that way into an
  // ordered_json. The password shows as "(redacted)" because that is how the appliance records it.
  const std::string wantBody =
      R"x({"allowedIp":"192.0.2.10","backupPaths":["C:\\Users","D:\\Data"],"csrPem":")x" + csrJSON +
      R"x(","hostname":"agent-host","password":"(redacted)","username":"admin"})x";
  EXPECT_EQ(r.body, wantBody);

  const json attempts = enrollments();
  ASSERT_EQ(attempts.size(), 1u);
  const json& a = attempts[0];
  EXPECT_EQ(a["outcome"], "enrolled");
  EXPECT_EQ(a["passwordPresent"], true);
  EXPECT_EQ(a["passwordMatched"], true);
  EXPECT_EQ(a["clientId"], b->ClientID);
  EXPECT_EQ(a["csr"]["subject"], json::parse(R"([["2.5.4.3", "agent-host"]])"));
  EXPECT_EQ(a["csr"]["extensions"], json::array());
  EXPECT_EQ(a["csr"]["keySize"], 2048);
  EXPECT_EQ(a["csr"]["signatureHash"], "sha256");

  // The password is nowhere the appliance keeps.
  auto all = appliance_->Requests();
  ASSERT_THAT(all, IsOk());
  // Searches for a fragment that JSON escaping leaves unchanged, so a stored copy of the password
  // would be found even in escaped form.
  for (const auto& req : *all) EXPECT_EQ(req.body.find("w&rd"), std::string::npos) << req.path;
  EXPECT_EQ(attempts.dump().find("w&rd"), std::string::npos);
}

TEST_F(EnrollTest, RemoteAssistanceAndValidityFromTheAppliance) {
  // The ids are only there to show that long values come back unchanged.
  const DeviceSettings devices{"127.0.0.1:4443", std::string(96, 'a'), std::string(96, 'b')};
  setState(
      {{"devices",
        {{"server", devices.Server}, {"serverId", devices.ServerID}, {"meshId", devices.MeshID}}},
       {"enrollDays", 30}});
  // enrollDays set to 30 makes the appliance shorten the validity it grants.
  auto b = enroll("admin", "tavo-admin-password", csr().RequestPEM);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Devices, devices);
  auto cert = crypto::Certificate::ParsePEM(b->CertPem);
  ASSERT_THAT(cert, IsOk());
  EXPECT_EQ(cert->NotAfter() - cert->NotBefore(), std::chrono::hours(24 * 30));
  // No paths go as null (the appliance refuses an empty list).
  const json attempts = enrollments();
  ASSERT_EQ(attempts.size(), 1u);
  // Enroll sends an empty path list as null rather than [], which the appliance accepts.
  EXPECT_TRUE(attempts[0]["backupPaths"].is_null());
}

TEST_F(EnrollTest, ThePinDecides) {
  const std::string applianceFP = fingerprints_["appliance"];
  struct Case {
    std::string name;
    std::string shown;  // the certificate the listener presents
    std::string fingerprint;
    bool plainHTTP;
    bool wantOK;
  };
  // The upper-case, empty and trailing-blank cases each present the right certificate, so only the
  // text of the pin decides them. An empty pin becomes "(none)" in pinnedClient, and no
  // certificate matches that. The plain-HTTP case is refused before any connection is made.
  const std::vector<Case> cases = {
      {"another certificate than the accepted one", "self-signed", applianceFP, false, false},
      {"the same digits in upper case", "appliance", upper(applianceFP), false, false},
      {"no fingerprint", "appliance", "", false, false},
      {"a fingerprint with a blank", "appliance", applianceFP + " ", false, false},
      {"plain HTTP presents no certificate", "appliance", applianceFP, true, false},
      {"the accepted self-signed certificate", "self-signed", fingerprints_["self-signed"], false,
       true},
      {"the accepted expired certificate", "expired", fingerprints_["expired"], false, true},
  };
  const std::string password = "tavo-admin-password";
  int enrolled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showCertificate(c.shown);
    const std::string b = (c.plainHTTP ? httpURL_ : enrollURL_) + "/tavo";
    auto got = Enroll(b, c.fingerprint, "admin", password, "agent-host", "127.0.0.1",
                      csr().RequestPEM, {});
    // On mismatch, the error text, if any, is streamed so the reason is visible.
    ASSERT_EQ(got.has_value(), c.wantOK) << (got ? "" : got.error().Text());
    if (got) {
      ++enrolled;
      continue;
    }
    // Both the text and the wrapped error value are checked, since callers may test either.
    EXPECT_NE(got.error().Text().find(kPinMismatch), std::string::npos) << got.error().Text();
    EXPECT_TRUE(Is(got.error(), http::ErrPinMismatch));
    // No error text may carry the password.
    EXPECT_EQ(got.error().Text().find(password), std::string::npos);
  }
  // Refused connections never got as far as a request.
  const json attempts = enrollments();
  // Each refused case left neither an attempt nor a request, so both counts equal the successes;
  // the plain-HTTP listener saw nothing at all.
  EXPECT_EQ(attempts.size(), static_cast<std::size_t>(enrolled));
  EXPECT_EQ(requests("enroll").size(), static_cast<std::size_t>(enrolled));
  EXPECT_TRUE(requests("enroll-http").empty());
}

TEST_F(EnrollTest, Answers) {
  const std::string path = "/tavo/api/enroll";
  struct Case {
    std::string name;
    json rule;
    std::string wantErr;  // empty: success
    std::string wantClientID;
  };
  // Enroll decides by "ok", whatever the status: 500 or 429 with ok true is a success. The fixed
  // too-many text appears only when a 429 body decodes and ok is false. A body that does not
  // decode, even one with trailing text or a field of the wrong type, gives "enroll: <status>:
  // <body>".
  const std::vector<Case> cases = {
      {"200 refused without a reason",
       {{"status", 200}, {"json", {{"ok", false}}}},
       "enroll rejected: ",
       ""},
      {"403 refused with a reason",
       {{"status", 403}, {"json", {{"ok", false}, {"error", "account disabled"}}}},
       "enroll rejected: account disabled",
       ""},
      {"500 with ok true is a success",
       {{"status", 500}, {"json", {{"ok", true}, {"clientId", "c-500"}}}},
       "",
       "c-500"},
      {"null devices are none",
       {{"json", {{"ok", true}, {"clientId", "c-1"}, {"devices", nullptr}}}},
       "",
       "c-1"},
      {"429 with JSON",
       {{"status", 429}, {"json", {{"ok", false}, {"error", "slow down"}}}},
       std::string(kTooMany),
       ""},
      {"429 with ok true is still a success",
       {{"status", 429}, {"json", {{"ok", true}, {"clientId", "c-429"}}}},
       "",
       "c-429"},
      {"429 without JSON",
       {{"status", 429}, {"reason", "Too Many Requests"}, {"body", "slow down\n"}},
       "enroll: 429 Too Many Requests: slow down\n",
       ""},
      {"empty body", {{"status", 502}, {"reason", "Bad Gateway"}}, "enroll: 502 Bad Gateway: ", ""},
      {"text after the JSON value",
       {{"body", R"({"ok":true} and more)"}},
       R"(enroll: 200 OK: {"ok":true} and more)",
       ""},
      {"ok of the wrong type",
       {{"body", R"({"ok":"yes"})"}},
       R"(enroll: 200 OK: {"ok":"yes"})",
       ""},
      {"devices of the wrong type",
       {{"body", R"({"ok":true,"devices":"x"})"}},
       R"(enroll: 200 OK: {"ok":true,"devices":"x"})",
       ""},
      {"a redirect is not followed",
       {{"status", 307},
        {"reason", "Temporary Redirect"},
        {"headers", {{"Location", enrollURL_ + "/moved/api/enroll"}}}},
       "enroll: 307 Temporary Redirect: ",
       ""},
  };
  // One request serves every case because these rules answer before the appliance looks at it, and
  // it avoids generating a key per case.
  const std::string request = csr().RequestPEM;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = path;
    rule["times"] = 1;
    ASSERT_FALSE(appliance_->AddRule(rule));
    auto got = enroll("admin", "tavo-admin-password", request);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->OK);
      EXPECT_EQ(got->ClientID, c.wantClientID);
      // Every success case here either leaves devices out or sends null, so none may decode to
      // settings.
      EXPECT_FALSE(got->Devices);
    } else {
      ASSERT_FALSE(got) << got->ClientID;
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
  // Only the rule's 307 was seen; no request went to the Location address.
  for (const auto& r : requests("enroll")) EXPECT_EQ(r.path, path) << "a redirect was followed";
}

TEST_F(EnrollTest, ApplianceRefusals) {
  const std::string right = "tavo-admin-password";
  const std::string wrongCredentials = "enroll rejected: invalid username or password";
  const std::string request = csr().RequestPEM;

  {
    SCOPED_TRACE("wrong and missing passwords");
    auto got = enroll("admin", "wrong", request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), wrongCredentials);
    got = enroll("admin", "", request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), wrongCredentials);
    const json attempts = enrollments();
    ASSERT_EQ(attempts.size(), 2u);
    // The first attempt sent a wrong password; the second sent an empty one, which the appliance
    // records as absent.
    EXPECT_EQ(attempts[0]["passwordPresent"], true);
    EXPECT_EQ(attempts[0]["passwordMatched"], false);
    EXPECT_EQ(attempts[1]["passwordPresent"], false);
  }
  {
    SCOPED_TRACE("too many failures for one account");
    reset();
    // Only the account limit can trip: after two failures even the right password for admin is
    // refused, while another account still gets the ordinary credentials error.
    setState({{"enrollMaxFailuresPerAccount", 2}, {"enrollMaxFailuresPerAddress", 100}});
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(enroll("admin", "wrong", request));
    auto got = enroll("admin", right, request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kTooMany);
    got = enroll("operator", "wrong", request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), wrongCredentials) << "another account is not held back";
  }
  {
    SCOPED_TRACE("too many failures from one address");
    reset();
    // The limits are reversed: two failures with different accounts from the same address are
    // enough to refuse the third attempt.
    setState({{"enrollMaxFailuresPerAccount", 100}, {"enrollMaxFailuresPerAddress", 2}});
    ASSERT_FALSE(enroll("a", "wrong", request));
    ASSERT_FALSE(enroll("b", "wrong", request));
    auto got = enroll("admin", right, request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kTooMany);
  }
  {
    SCOPED_TRACE("requests the appliance cannot sign");
    reset();
    auto block = crypto::DecodePEM(request);
    ASSERT_TRUE(block);
    // The altered request still decodes as PEM, so the appliance gets past reading it and fails at
    // the signature check.
    block->bytes.back() ^= 0x01;  // the last byte of the signature
    const std::string tampered = crypto::EncodePEM(*block);
    struct Case {
      std::string name;
      std::string csrPEM;
      std::string wantPrefix;
    };
    const std::vector<Case> cases = {
        {"not a request", "garbage", "enroll rejected: unreadable certificate request"},
        {"signature broken", tampered, "enroll rejected: certificate request signature is invalid"},
        {"no common name", csr("").RequestPEM,
         "enroll rejected: certificate request has no common name"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = enroll("admin", right, c.csrPEM);
      ASSERT_FALSE(got);
      // Only the start is compared, because the appliance may add detail after it.
      EXPECT_TRUE(got.error().Text().starts_with(c.wantPrefix)) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace tavo::enroll
