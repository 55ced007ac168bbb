/*
 * Tests enrolment's pure helpers and key generation. ServerBase is checked against a table of raw
 * operator inputs, and certFingerprint against fixed digests. GenerateCSR is run for several
 * common names, and OpenSSL is used to check each result. The key must be one PKCS #1 PEM block
 * holding 2048-bit RSA with public exponent 65537. The request must be signed by that key and
 * carry at most a common-name subject. Every call must yield a distinct key.
 */
#include "backup/enroll/enroll.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "backup/enroll/enroll_internal.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"
#include "support/matchers.h"

namespace tavo::enroll {
namespace {

using testsupport::IsOk;

using namespace std::chrono_literals;
using nlohmann::json;

// ---- Base address ----------------------------------------------------------------

TEST(ServerBase, Normalises) {
  // One row of the table: a label shown by SCOPED_TRACE, the raw text handed to ServerBase, and
  // the exact string expected back.
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Any input that leaves no host, even with a scheme, port or brackets, must give an empty
  // result. A port equal to the scheme's own default (80 for http, 443 for https) is dropped, and
  // any other port is kept as written. The scheme defaults to https, and "/tavo" is the path
  // whenever the operator's path is empty or only a query.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"blank", " \t\n ", ""},
      {"scheme alone", "https://", ""},
      {"slash alone", "/", ""},
      {"slashes after the scheme", "http:// // ", ""},
      {"colon and port only", ":443", ""},
      {"colon and port after the scheme", "https://:8443/x", ""},
      {"empty brackets", "[]", ""},
      {"empty brackets with the default port", "[]:443", ""},
      {"empty brackets with another port", "http://[]:8080/x", ""},
      {"host name", "appliance.example", "https://appliance.example/tavo"},
      {"blanks and trailing slashes", "  appliance.example///  ", "https://appliance.example/tavo"},
      {"upper-case http scheme, default port", "HTTP://appliance.example:80/",
       "http://appliance.example/tavo"},
      {"https scheme in mixed case", "HtTpS://appliance.example", "https://appliance.example/tavo"},
      {"default https port dropped", "appliance.example:443", "https://appliance.example/tavo"},
      {"https port kept for http", "http://appliance.example:443",
       "http://appliance.example:443/tavo"},
      {"http port kept for https", "appliance.example:80", "https://appliance.example:80/tavo"},
      {"explicit port kept", "appliance.example:8443", "https://appliance.example:8443/tavo"},
      {"empty port kept as written", "appliance.example:", "https://appliance.example:/tavo"},
      {"IPv4", "192.0.2.7:443", "https://192.0.2.7/tavo"},
      {"IPv6 with default port", "https://[::1]:443", "https://[::1]/tavo"},
      {"IPv6 with another port", "[2001:db8::5]:8443", "https://[2001:db8::5]:8443/tavo"},
      {"IPv6 without port", "[::1]", "https://[::1]/tavo"},
      {"bare IPv6 is not split", "::1", ""},
      {"bare IPv6 beginning with a digit", "2001:db8::1", "https://2001:db8::1/tavo"},
      {"operator path without query, fragment and slashes", "https://[::1]:443/x/?a=1",
       "https://[::1]/x"},
      {"operator path with a fragment", "appliance.example/kalix/api#top",
       "https://appliance.example/kalix/api"},
      {"path that is only a query", "appliance.example/?a=1", "https://appliance.example/tavo"},
      {"blank around the host part", "https:// appliance.example /x",
       "https://appliance.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quote prints the input so that blanks and control characters are visible when a case fails.
    EXPECT_EQ(ServerBase(c.input), c.want) << Quote(c.input);
  }
}

TEST(CertFingerprint, IsLowerCaseSHA256) {
  // A three-byte input must give exactly 64 lower-case hexadecimal digits.
  EXPECT_EQ(internal::certFingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Zero bytes are hashed too, not refused.
  EXPECT_EQ(internal::certFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- Key and request -------------------------------------------------------------

struct ReqFree {
  // Deleter that lets unique_ptr release a request parsed by d2i_X509_REQ.
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

// True when the DER is an RSAPrivateKey of PKCS #1: a sequence of nine
// integers, the first (the version) zero. PKCS #8 wraps it in another sequence.
bool isPKCS1(const std::string& der) {
  // d2i functions advance the pointer they are given, so a local copy of the data pointer is
  // passed.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (seq == nullptr) return false;
  // The count is checked first, so that the loop's nine reads and the read of element 0 stay in
  // bounds.
  bool ok = sk_ASN1_TYPE_num(seq) == 9;
  for (int i = 0; ok && i < 9; ++i)
    ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  // Reached only when element 0 is known to be an INTEGER, so value.integer is the right member of
  // the union.
  ok = ok && ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq, 0)->value.integer) == 0;
  // Frees each ASN1_TYPE and then the stack itself, on both the true and false paths.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

TEST(GenerateCSR, OpenSSLAcceptsTheKeyAndTheRequest) {
  struct Case {
    std::string name;
    std::string commonName;
  };
  // The 100-character name must come back unchanged in the subject, though it exceeds the
  // 64-character bound. The empty name must give a subject with no entries at all rather than an
  // empty common name.
  const std::vector<Case> cases = {
      {"windows host name", "DESKTOP-7QK2M1"},
      {"non-ASCII name", "Büro-PC"},
      {"name past the 64-character bound of the name table", std::string(100, 'h')},
      {"no name: an empty subject", ""},
  };
  // Every case's key DER is collected here so that the uniqueness check after the loop covers all
  // calls.
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GenerateCSR(c.commonName);
    ASSERT_TRUE(got) << got.error().Text();

    // Exactly one block must come back. The type "RSA PRIVATE KEY" means PKCS #1 PEM, and isPKCS1
    // confirms the DER inside matches.
    const auto keyBlocks = crypto::DecodeAllPEM(got->KeyPEM);
    ASSERT_EQ(keyBlocks.size(), 1u);
    EXPECT_EQ(keyBlocks[0].type, "RSA PRIVATE KEY");
    EXPECT_TRUE(keyBlocks[0].headers.empty());
    EXPECT_TRUE(isPKCS1(keyBlocks[0].bytes));
    keys.push_back(keyBlocks[0].bytes);
    auto key = crypto::PrivateKey::ParsePEM(got->KeyPEM);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
    BIGNUM* e = nullptr;
    // The exponent is fetched as a freshly allocated BIGNUM, which the caller must free.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    const auto reqBlocks = crypto::DecodeAllPEM(got->RequestPEM);
    ASSERT_EQ(reqBlocks.size(), 1u);
    EXPECT_EQ(reqBlocks[0].type, "CERTIFICATE REQUEST");
    const auto* p = reinterpret_cast<const unsigned char*>(reqBlocks[0].bytes.data());
    // The DER is parsed directly, so no PEM layer of the crypto helpers sits between the request
    // and OpenSSL.
    std::unique_ptr<X509_REQ, ReqFree> req(
        d2i_X509_REQ(nullptr, &p, static_cast<long>(reqBlocks[0].bytes.size())));
    ASSERT_TRUE(req);
    // A get0 accessor: the key is owned by the request and must not be freed here.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    ASSERT_NE(pub, nullptr);
    // The request's public key must equal the generated private key's public half, and the
    // signature must verify with it.
    EXPECT_EQ(EVP_PKEY_eq(pub, key->get()), 1) << "the request is for another key";
    EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1) << "the signature does not verify";
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
    // Version value 0 is the only version defined for PKCS #10 requests.
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0) << "no attributes, so no extensions";

    const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    // For the empty name only the entry count is checked; continue skips the entry checks but the
    // key is already collected.
    if (c.commonName.empty()) {
      EXPECT_EQ(X509_NAME_entry_count(subject), 0);
      continue;
    }
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // The raw string bytes are compared, so a non-ASCII name must arrive in the subject byte for
    // byte as given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              c.commonName);
  }
  // std::unique only finds adjacent duplicates, hence the sort. It returns end() exactly when no
  // two keys are equal.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "a key was made twice";
}

}  // namespace
}  // namespace tavo::enroll
