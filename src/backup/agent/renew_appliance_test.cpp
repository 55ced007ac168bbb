// Certificate renewal against the test appliance, with the real write-server
// client: the appliance signs the request, the files change, and the next
// request presents the new certificate; its scripted refusals change nothing.
#include <gtest/gtest.h>

#include "backup/agent/agent.h"
#include "support/agent.h"
#include "support/appliance.h"
#include "support/matchers.h"

namespace tavo::agent {
namespace {

using namespace testsupport;
using json = nlohmann::json;

class RenewApplianceTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_ = std::make_unique<LogCapture>();
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    // Renewed certificates last a day longer than issued ones, so that a
    // renewal made in the same second still outlasts.
    ASSERT_THAT(appliance_->SetState({{"renewDays", 91}}), IsOk());

    cfg_.ClientID = "pc-1";
    cfg_.Hostname = "pc-1";
    cfg_.WriteBaseURL = appliance_->WriteBaseURL();
    cfg_.CAPath = path("state/ca.crt");
    cfg_.CertPath = path("state/client.crt");
    cfg_.KeyPath = path("state/client.key");
    cfg_.TLSClientPath = path("state/client.pem");
  }
  void TearDown() override {
    appliance_.reset();
    log_.reset();
    TempDirTest::TearDown();
  }

  // A fresh identity from the appliance (valid 90 days), and an agent whose
  // clock is 61 days ahead: the certificate is due.
  std::unique_ptr<Agent> enrolledAgent() {
    auto issued = appliance_->Issue("pc-1");
    EXPECT_TRUE(issued) << issued.error().Text();
    if (!issued) return nullptr;
    serial_ = issued->serial;
    writeFile(cfg_.TLSClientPath, issued->certPEM + issued->keyPEM);
    writeFile(cfg_.CertPath, issued->certPEM);
    writeFile(cfg_.KeyPath, issued->keyPEM);
    writeFile(cfg_.CAPath, readFile(appliance_->CAPath()));
    auto client = server::Client::New(cfg_);
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return nullptr;
    api_ = FromClient(std::move(*client));
    Options o;
    o.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 61); };
    o.stateFolder = path("state");
    return std::make_unique<Agent>(cfg_, *api_, "restic", std::move(o));
  }

  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<Appliance> appliance_;
  config::Config cfg_;
  std::unique_ptr<WriteServer> api_;
  std::string serial_;
};

TEST_F(RenewApplianceTest, TheNextRequestPresentsTheNewCertificate) {
  auto a = enrolledAgent();
  ASSERT_TRUE(a);
  // A request first, so that a kept-alive connection with the old
  // certificate is there to be dropped.
  ASSERT_TRUE(api_->Password(Context::Background()));
  ASSERT_THAT(appliance_->ClearRequests(), IsOk());

  ASSERT_THAT(a->renewIfDue(Context::Background()), IsOk());
  auto renewed = crypto::Certificate::ParsePEM(readFile(cfg_.CertPath));
  ASSERT_THAT(renewed, IsOk());
  EXPECT_NE(renewed->SerialHex(), serial_);
  EXPECT_THAT(crypto::LoadX509KeyPair(cfg_.TLSClientPath, cfg_.TLSClientPath), IsOk());
  EXPECT_EQ(readFile(cfg_.CAPath), readFile(appliance_->CAPath())) << "the same CA";
  EXPECT_EQ(log_->CountExact("certificate renewed: valid until " +
                             FormatRFC3339Seconds(renewed->NotAfter())),
            1)
      << log_->Joined();

  ASSERT_TRUE(api_->Password(Context::Background()));
  auto requests = appliance_->Requests();
  ASSERT_THAT(requests, IsOk());
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].path, "/_tavo/renew");
  EXPECT_EQ((*requests)[0].clientSerial, serial_);
  EXPECT_EQ((*requests)[1].path, "/_tavo/password");
  EXPECT_EQ((*requests)[1].clientSerial, renewed->SerialHex());
  EXPECT_NE((*requests)[1].peer, (*requests)[0].peer) << "a new connection";
}

// The appliance's refusals, as the real client receives them.
TEST_F(RenewApplianceTest, RefusalsAndCAs) {
  struct Case {
    std::string name;
    json state;
    std::optional<json> rule;
    std::string wantErr;  // the error's beginning; empty: renewed
    std::string wantCA;   // "appliance" or "foreign"
  };
  const std::vector<Case> cases = {
      {"another key", {{"renewCertificate", "other-key"}}, std::nullopt,
       "the server's certificate is not for the key made for it", "appliance"},
      {"the same not-after", {{"renewCertificate", "same-expiry"}}, std::nullopt,
       "the server's certificate (until ", "appliance"},
      {"a server without renewal", json::object(),
       json{{"method", "POST"}, {"path", "/_tavo/renew"}, {"status", 404}},
       "the server cannot renew certificates yet (update it); this one expires ", "appliance"},
      {"no CA", {{"renewCa", "none"}}, std::nullopt, "", "appliance"},
      {"a new CA", {{"renewCa", "foreign"}}, std::nullopt, "", "foreign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(appliance_->SetState({{"renewCertificate", "request"}, {"renewCa", "appliance"}}),
                IsOk());
    ASSERT_THAT(appliance_->SetState(c.state), IsOk());
    ASSERT_THAT(appliance_->ClearRules(), IsOk());
    if (c.rule) {
      ASSERT_THAT(appliance_->AddRule(*c.rule), IsOk());
    }
    auto a = enrolledAgent();
    ASSERT_TRUE(a);
    const auto before = tree(path("state"));
    const Error err = a->renewIfDue(Context::Background());
    if (c.wantErr.empty()) {
      EXPECT_THAT(err, IsOk());
      EXPECT_NE(crypto::Certificate::ParsePEM(readFile(cfg_.CertPath))->SerialHex(), serial_);
    } else {
      EXPECT_THAT(err, ErrorText(::testing::StartsWith(c.wantErr)));
      EXPECT_EQ(tree(path("state")), before) << "no file changed";
    }
    EXPECT_EQ(readFile(cfg_.CAPath), readFile(c.wantCA == "foreign" ? appliance_->ForeignCAPath()
                                                                    : appliance_->CAPath()));
  }
}

}  // namespace
}  // namespace tavo::agent
