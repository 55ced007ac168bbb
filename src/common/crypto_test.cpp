/*
 * Tests the crypto module end to end. It covers table-driven PEM and base64 cases, digests against
 * known values, the random source, and certificate and key handling. KeyPairTest uses material
 * issued by a test appliance started for each test. Table cases use SCOPED_TRACE so a failure
 * names its case, and PEM results are compared through PEMBlock's defaulted equality. Error cases
 * check only the start of the error text, since OpenSSL's own reason follows the fixed prefixes.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "common/os.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/certs.h"
#include "support/matchers.h"

namespace tavo::crypto {
namespace {

using testsupport::IsOk;

using namespace std::chrono_literals;

TEST(PEM, DecodeFindsWellFormedBlocks) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<PEMBlock> want;
  };
  // The crlf case relies on getLine trimming '\r'. The headers case shows a blank line ending the
  // headers. The mismatched case shows the search resuming after a refused block. The two-block
  // case ends without a line feed after its last end marker.
  const std::vector<Case> cases = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", {{"X", {}, "hello"}}},
      {"text around and crlf",
       "junk\r\n-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\ntrailer",
       {{"X", {}, "hello"}}},
      {"headers",
       "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGk=\n-----END K-----\n",
       {{"K", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "x"}}, "hi"}}},
      {"empty body", "-----BEGIN E-----\n-----END E-----\n", {{"E", {}, ""}}},
      {"mismatched end is skipped",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\naGk=\n-----END C-----\n",
       {{"C", {}, "hi"}}},
      {"bad base64 is skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n", {}},
      {"two blocks",
       "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\nYWI=\n-----END B-----",
       {{"A", {}, "hi"}, {"B", {}, "ab"}}},
      {"none", "no pem here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAllPEM(c.in), c.want);
  }
}

TEST(PEM, DecodeReturnsTheRest) {
  std::string_view rest;
  auto block = DecodePEM("x\n-----BEGIN A-----\naGk=\n-----END A-----\nafter", &rest);
  ASSERT_TRUE(block);
  // rest starts right after the end marker's line feed. When no block is found, rest is the whole
  // input.
  EXPECT_EQ(rest, "after");
  EXPECT_FALSE(DecodePEM("nothing", &rest));
  EXPECT_EQ(rest, "nothing");
}

TEST(PEM, EncodeRoundTrips) {
  PEMBlock b{"CERTIFICATE", {}, std::string(100, '\xab')};
  const std::string pem = EncodePEM(b);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  // 100 bytes are 136 base64 characters: lines of 64, 64 and 8.
  EXPECT_NE(pem.find("\nq6urqw==\n-----END"), std::string::npos) << pem;
  EXPECT_EQ(DecodeAllPEM(pem), std::vector<PEMBlock>{b});
}

TEST(Base64, EncodesAndDecodes) {
  struct Case {
    std::string raw, b64;
  };
  // Lengths 0 to 4 cover every tail: no bytes, one byte with two pads, two bytes with one pad, a
  // full group, and a full group plus one byte. The last case adds a byte above 0x7f and a zero
  // byte.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {std::string("\xff\x00\x10", 3), "/wAQ"}}) {
    SCOPED_TRACE(c.b64);
    EXPECT_EQ(Base64Encode(c.raw), c.b64);
    EXPECT_EQ(Base64Decode(c.b64).value(), c.raw);
  }
  EXPECT_EQ(Base64Decode("Zm9v\nYg==\n").value(), "foob");
  // Each bad input trips a different check: a length that is not a multiple of four, '=' in the
  // second place, '=' opening the final group, and a byte outside the alphabet.
  for (std::string bad : {"Zg=", "Z===", "Zm9v=Zm9", "Zm$v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

TEST(SHA256, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256("abc").size(), 32u);
}

TEST(Digests, SHA1AndSHA384) {
  EXPECT_EQ(Hex(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(SHA384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // 64 zero bytes drawn at random are as good as impossible; two equal draws too.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
  EXPECT_NE(a, b);
  // An empty span succeeds without drawing anything.
  EXPECT_FALSE(RandomBytes({}));
}

// Certificates and keys made by the test appliance's CA.
class KeyPairTest : public ::testing::Test {
 protected:
  // Each test gets a fresh appliance. An ASSERT failing in SetUp stops the test before its body
  // runs.
  void SetUp() override {
    auto a = testsupport::Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
  }
  std::unique_ptr<testsupport::Appliance> appliance_;
};

TEST_F(KeyPairTest, LoadsMatchingPairs) {
  for (std::string keyType : {"rsa", "ec"}) {
    SCOPED_TRACE(keyType);
    auto issued = appliance_->Issue("host-" + keyType, keyType);
    ASSERT_TRUE(issued) << issued.error().Text();
    auto pair = X509KeyPair(issued->certPEM, issued->keyPEM);
    ASSERT_TRUE(pair) << pair.error().Text();
    EXPECT_EQ(pair->Leaf().CommonName(), "host-" + keyType);
    // The appliance's serial must match SerialHex's normalized form. The 90-day lifetime is
    // compared in whole hours, after duration_cast truncation.
    EXPECT_EQ(pair->Leaf().SerialHex(), issued->serial);
    const auto life = pair->Leaf().NotAfter() - pair->Leaf().NotBefore();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(life), 90 * 24h);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(pair->Leaf().NotBefore(), now);
    EXPECT_GT(pair->Leaf().NotBefore(), now - 1h);

    // One file holding the certificate followed by the key serves as both.
    const std::string combined = issued->certPEM + issued->keyPEM;
    ASSERT_TRUE(X509KeyPair(combined, combined)) << keyType;
    // The DER survives a round trip.
    auto again = Certificate::ParseDER(pair->Leaf().DER());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->DER(), pair->Leaf().DER());
  }
}

TEST_F(KeyPairTest, RefusesBadPairs) {
  auto a = appliance_->Issue("a");
  auto b = appliance_->Issue("b", "ec");
  ASSERT_TRUE(a && b);
  struct Case {
    std::string name, cert, key, want;
  };
  // Each case reaches a different refusal: key mismatch, certificate text holding only a key, key
  // text holding only a certificate, no input at all, and certificate DER that OpenSSL rejects.
  // The last is checked only up to the OpenSSL reason.
  const std::vector<Case> cases = {
      {"key of another certificate", a->certPEM, b->keyPEM,
       "private key does not match the certificate"},
      {"swapped", a->keyPEM, a->certPEM,
       "found a private key but no certificate in the certificate's PEM data"},
      {"no key", a->certPEM, a->certPEM,
       "found a certificate rather than a private key in the PEM data"},
      {"empty", "", "", "no certificate found in the PEM data"},
      {"garbled certificate", "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n",
       a->keyPEM, "parsing certificate: x509: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair);
    EXPECT_TRUE(pair.error().Text().starts_with(c.want)) << pair.error().Text();
  }
}

TEST_F(KeyPairTest, LoadFromFilesReportsMissingFiles) {
  auto missing = LoadX509KeyPair(appliance_->Dir() + "/none.crt", appliance_->Dir() + "/none.key");
  ASSERT_FALSE(missing);
  // The read error from os::ReadFile is passed through unchanged, so IsNotExist still recognizes
  // it.
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
}

TEST_F(KeyPairTest, TrustPoolSkipsWhatDoesNotParse) {
  auto ca = os::ReadFile(appliance_->CAPath());
  ASSERT_THAT(ca, IsOk());
  const std::string junk = "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n";
  // The junk block has the CERTIFICATE type but is not valid DER, and the X block has the wrong
  // type. Both are dropped, leaving only the CA certificate.
  const auto certs = ParseCertificates(junk + *ca + "-----BEGIN X-----\naGk=\n-----END X-----\n");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].CommonName(), "Tavo Test Appliance CA");
}

// The clock ends in 2262; a certificate valid until 9999 (often written
// for "no end") ends at the clock's last instant, not in the past.
TEST(Certificate, TimesBeyondTheClocksRange) {
  testsupport::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto key = PrivateKey::GenerateRSA(2048);
  ASSERT_THAT(key, testsupport::IsOk());
  const std::time_t y1000 = -30610224000;  // 1000-01-01T00:00:00Z
  const std::time_t y9999 = 253402300799;  // 9999-12-31T23:59:59Z
  auto cert = Certificate::ParsePEM(ca.Sign(key->get(), "far", y1000, y9999));
  ASSERT_THAT(cert, testsupport::IsOk());
  EXPECT_EQ(cert->NotAfter(), std::chrono::system_clock::time_point::max());
  // The test expects year 1000 to lie before the clock's earliest instant, so NotBefore saturates
  // to min just as NotAfter saturates to max.
  EXPECT_EQ(cert->NotBefore(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace tavo::crypto
