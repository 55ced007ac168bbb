// Keys, certificates and hashes of the node identity, checked with OpenSSL
// itself; the pure judgement of the state folder's seal.
#include "devices/identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <set>

#include "common/crypto.h"
#include "devices/identity/identity_internal.h"
#include "platform/secfile/secfile.h"
#include "support/matchers.h"

namespace tavo::devices::identity {
namespace {

using namespace std::chrono_literals;
using testsupport::HasValue;
using testsupport::IsOk;

std::string errText(const Error& err) { return err ? err.Text() : "<nil>"; }

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string pem(std::string type, std::string bytes) {
  return crypto::EncodePEM({std::move(type), {}, std::move(bytes)});
}

// An EC key, as a key of the wrong kind.
crypto::PrivateKey ecKey() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  EXPECT_NE(raw, nullptr);
  unsigned char* out = nullptr;
  const int len = i2d_PrivateKey(raw, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  EVP_PKEY_free(raw);
  auto key = crypto::PrivateKey::ParseDER(der);
  EXPECT_THAT(key, IsOk());
  return *key;
}

// One node key for the whole suite: 3072-bit keys take a while to make.
class Identity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = GenerateKey();
    ASSERT_THAT(k, IsOk());
    key_ = new crypto::PrivateKey(*k);
    auto other = crypto::PrivateKey::GenerateRSA(2048);
    ASSERT_THAT(other, IsOk());
    other_ = new crypto::PrivateKey(*other);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static const crypto::PrivateKey& key() { return *key_; }
  static const crypto::PrivateKey& other() { return *other_; }

 private:
  static inline crypto::PrivateKey* key_ = nullptr;
  static inline crypto::PrivateKey* other_ = nullptr;
};

TEST_F(Identity, GenerateKeyGives3072BitRSAWithExponent65537) {
  ASSERT_EQ(EVP_PKEY_get_base_id(key().get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key().get()), 3072);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key().get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
}

TEST_F(Identity, CertificateIsExactlyWhatTheNodeShows) {
  const auto notBefore = std::chrono::system_clock::time_point(1'700'000'000s);
  auto der = SelfSignedCertificate(key(), "node-7", notBefore, kValidity);
  ASSERT_THAT(der, IsOk());
  X509Ptr cert = parseDER(*der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_verify(cert.get(), key().get()), 1) << "signed by the node key";
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha384WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key().get()), 1);

  // Subject and issuer: the common name alone.
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cnData = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnData)),
                        static_cast<std::size_t>(ASN1_STRING_length(cnData))),
            "node-7");

  // One extension of its own: the key usage, critical, with exactly these bits.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT);
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), UINT32_MAX) << "no extended key usage";

  // The validity window, to the second.
  const time_t from = 1'700'000'000;
  const time_t to = from + 7300 * 24 * 3600;
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), from), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), to), 0);
}

TEST_F(Identity, SerialsAreRandomWithin128Bits) {
  std::set<std::string> seen;
  int widest = 0;
  const int n = 48;
  for (int i = 0; i < n; ++i) {
    auto der = SelfSignedCertificate(key(), "s", std::chrono::system_clock::now(), 1h);
    ASSERT_THAT(der, IsOk());
    X509Ptr cert = parseDER(*der);
    ASSERT_TRUE(cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    widest = std::max(widest, BN_num_bits(bn));
    char* hex = BN_bn2hex(bn);
    seen.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
  // Of 48 uniform draws from [0, 2^128), one below 2^120 for all of them
  // would have odds of 2^-384: a narrower source shows here.
  EXPECT_GT(widest, 120);
}

TEST_F(Identity, CommonNames) {
  struct {
    std::string name, cn;
    int entries;
  } cases[] = {
      {"empty: an empty subject", "", 0},
      {"UTF-8", "b\xc3\xbcro-\xd0\xbf\xd0\xba", 1},
      {"longer than the name table's 64 characters", std::string(200, 'h'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = SelfSignedCertificate(key(), c.cn, std::chrono::system_clock::now(), 1h);
    ASSERT_THAT(der, IsOk());
    X509Ptr cert = parseDER(*der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_verify(cert.get(), key().get()), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), c.entries);
    auto parsed = crypto::Certificate::ParseDER(*der);
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(parsed->CommonName(), c.cn);
  }
}

TEST_F(Identity, OnlyRSAKeys) {
  const crypto::PrivateKey ec = ecKey();
  EXPECT_EQ(errText(SelfSignedCertificate(ec, "x", std::chrono::system_clock::now(), 1h).err()),
            "identity: la chiave del nodo non è RSA");
  EXPECT_EQ(errText(PublicKeyHash(ec.get()).err()), "identity: la chiave non è RSA");
  EXPECT_EQ(errText(NodeIDFromPublicKey(ec).err()), "identity: la chiave non è RSA");
  EXPECT_EQ(errText(PublicKeyHash(nullptr).err()), "identity: la chiave non è RSA");
}

TEST_F(Identity, PublicKeyHashIsOfThePKCS1PublicKey) {
  // The RSAPublicKey DER as OpenSSL's own RSA encoder writes it.
  unsigned char* out = nullptr;
  const int len = i2d_PublicKey(key().get(), &out);
  ASSERT_GT(len, 0);
  const std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  // SEQUENCE { INTEGER n, INTEGER e }: no algorithm identifier around it.
  ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  EXPECT_EQ(der.find("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"), std::string::npos);

  EXPECT_THAT(PublicKeyHash(key().get()), HasValue(crypto::SHA384(der)));
  // The certificate's key gives the same hash as the private key's half.
  auto certDER = SelfSignedCertificate(key(), "h", std::chrono::system_clock::now(), 1h);
  ASSERT_THAT(certDER, IsOk());
  X509Ptr cert = parseDER(*certDER);
  EXPECT_THAT(PublicKeyHash(X509_get0_pubkey(cert.get())), HasValue(crypto::SHA384(der)));
}

TEST_F(Identity, NodeIDIs64MeshBase64Characters) {
  auto id = NodeIDFromPublicKey(key());
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(
      id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@$"),
      std::string::npos)
      << *id;
  EXPECT_THAT(NodeIDFromPublicKey(other()), ::testing::Not(HasValue(*id)));
}

TEST(MeshBase64, ReplacesPlusAndSlash) {
  struct {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "abc", "YWJj"},
      {"plus and slash", "\xfb\xff", "@$8="},
      {"all plus", "\xfb\xef\xbe", "@@@@"},
      {"padding kept", "a", "YQ=="},
      {"48 bytes of 0xff", std::string(48, '\xff'), std::string(64, '$')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MeshBase64(c.in), c.want);
  }
}

TEST_F(Identity, ParseChecksKeyThenCertificate) {
  auto p8 = internal::marshalPKCS8(key());
  ASSERT_THAT(p8, IsOk());
  auto certDER = SelfSignedCertificate(key(), "n", std::chrono::system_clock::now(), 1h);
  ASSERT_THAT(certDER, IsOk());
  auto otherCert = SelfSignedCertificate(other(), "n", std::chrono::system_clock::now(), 1h);
  ASSERT_THAT(otherCert, IsOk());
  auto pkcs1 = crypto::MarshalPKCS1PrivateKey(key());
  ASSERT_THAT(pkcs1, IsOk());
  auto ecP8 = internal::marshalPKCS8(ecKey());
  ASSERT_THAT(ecP8, IsOk());

  const std::string keyPEM = pem("PRIVATE KEY", *p8);
  const std::string certPEM = pem("CERTIFICATE", *certDER);
  const std::string mismatch =
      "identity: la chiave e il certificato del nodo non sono la stessa identità";
  struct {
    std::string name, key, cert, want;  // want: an error's beginning, empty for success
  } cases[] = {
      {"good", keyPEM, certPEM, ""},
      {"text around the blocks", "note\n" + keyPEM + "more", "x\n" + certPEM, ""},
      {"the key's block type is not checked", pem("RSA PRIVATE KEY", *p8), certPEM, ""},
      {"key not PEM", "not pem", certPEM, "identity: node.key non è PEM"},
      {"key first: both not PEM", "", "", "identity: node.key non è PEM"},
      {"PKCS #1 key", pem("RSA PRIVATE KEY", *pkcs1), certPEM, "identity: chiave illeggibile: "},
      {"garbage key", pem("PRIVATE KEY", "\x30\x03\x02\x01"), certPEM,
       "identity: chiave illeggibile: "},
      {"EC key", pem("PRIVATE KEY", *ecP8), certPEM, "identity: la chiave del nodo non è RSA"},
      {"certificate not PEM", keyPEM, "-----BEGIN CERTIFICATE-----\n",
       "identity: node.crt non è PEM"},
      {"garbage certificate", keyPEM, pem("CERTIFICATE", "\x30\x00"),
       "identity: certificato illeggibile: "},
      {"certificate with trailing bytes", keyPEM, pem("CERTIFICATE", *certDER + "x"),
       "identity: certificato illeggibile: "},
      {"another key's certificate", keyPEM, pem("CERTIFICATE", *otherCert), mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = internal::parse(c.key, c.cert);
    if (c.want.empty()) {
      ASSERT_THAT(id, IsOk());
      EXPECT_EQ(id->CertDER, *certDER);
      EXPECT_EQ(EVP_PKEY_eq(id->Key.get(), key().get()), 1);
      EXPECT_FALSE(id->Created);
    } else {
      EXPECT_THAT(errText(id.err()), ::testing::StartsWith(c.want));
      if (c.want.back() != ' ') {
        EXPECT_EQ(errText(id.err()), c.want);
      }
    }
  }
}

TEST(StateFolderSeal, PrivateDescriptors) {
  struct {
    std::string name;
    bool folder;
    std::string me, want;
  } cases[] = {
      {"folder, as LocalSystem", true, "S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"file, as LocalSystem", false, "S-1-5-18", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"folder, as a user", true, "S-1-22-1-1000",
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-22-1-1000)"},
      {"file, as a user", false, "S-1-22-1-1000",
       "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-22-1-1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::privateSDDL(c.folder, c.me), c.want);
    // What is made here passes the check.
    EXPECT_THAT(internal::judge("d", c.me, c.want, c.me), IsOk());
  }
  // Files go through the secure file replacement: as LocalSystem its access
  // list is the private one.
  EXPECT_EQ(internal::privateSDDL(false, "S-1-5-18"), secfile::kFileSDDL);
}

TEST(StateFolderSeal, Judgement) {
  const std::string sealed = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::string root = "S-1-5-18";
  const std::string user = "S-1-22-1-1000";
  struct {
    std::string name, owner, sddl, me, want;
  } cases[] = {
      {"sealed", root, sealed, root, ""},
      {"owned by the Administrators", "S-1-5-32-544", sealed, root, ""},
      {"auto-inherit flags beside P", root, "D:PAI(A;OICI;FA;;;SY)", root, ""},
      {"numeric SIDs", root, "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)", root, ""},
      {"a deny entry for everyone", root, sealed + "(D;OICI;FA;;;WD)", root, ""},
      {"an entry of fewer than six fields is no entry", root, sealed + "(A;;FA)", root, ""},
      {"owned by a user", user, sealed, root,
       "identity: d appartiene a S-1-22-1-1000: non è sigillata, rifiutata"},
      {"owned by the user the agent runs as", user,
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")", user, ""},
      {"not protected", root, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", root,
       "identity: d eredita i permessi (D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)): non è sigillata, "
       "rifiutata"},
      {"protected but empty", root, "D:P", root,
       "identity: d eredita i permessi (D:P): non è sigillata, rifiutata"},
      {"no access list", root, "", root,
       "identity: d eredita i permessi (): non è sigillata, rifiutata"},
      {"P only inside an entry", root, "D:(A;OICI;FA;;;SY)(A;P;FA;;;BA)", root,
       "identity: d eredita i permessi (D:(A;OICI;FA;;;SY)(A;P;FA;;;BA)): non è sigillata, "
       "rifiutata"},
      {"users let in", root, sealed + "(A;OICI;FR;;;BU)", root,
       "identity: d lascia entrare BU (" + sealed +
           "(A;OICI;FR;;;BU)): non è sigillata, rifiutata"},
      {"everyone let in", root, "D:P(A;;FR;;;WD)" + sealed.substr(3), root,
       "identity: d lascia entrare WD (D:P(A;;FR;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)): non è "
       "sigillata, rifiutata"},
      {"the owning group on Linux", root, sealed + "(A;OICI;FR;;;S-1-22-2-0)", root,
       "identity: d lascia entrare S-1-22-2-0 (" + sealed +
           "(A;OICI;FR;;;S-1-22-2-0)): non è sigillata, rifiutata"},
      {"another user, not the one the agent runs as", root, sealed + "(A;;FA;;;" + user + ")", root,
       "identity: d lascia entrare S-1-22-1-1000 (" + sealed + "(A;;FA;;;" + user +
           ")): non è sigillata, rifiutata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errText(internal::judge("d", c.owner, c.sddl, c.me)),
              c.want.empty() ? "<nil>" : c.want);
  }
}

}  // namespace
}  // namespace tavo::devices::identity
