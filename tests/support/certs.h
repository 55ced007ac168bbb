// Certificates made on the spot for tests: a certificate authority of the
// test's own that signs a client certificate for any public key (a key's, or
// a certificate request's) with the validity the test names, to the second.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypto.h"

namespace tavo::testsupport {

class TestCA {
 public:
  using Time = std::chrono::system_clock::time_point;

  // A new EC P-256 authority named `name`, valid from a year ago for ten years.
  explicit TestCA(std::string_view name = "Test CA") : key_(EVP_EC_gen("P-256")) {
    const Time now = std::chrono::system_clock::now();
    X509* self = build(key_.get(), name, unix(now - std::chrono::hours(24 * 365)),
                       unix(now + std::chrono::hours(24 * 3650)));
    if (self != nullptr) {
      X509_NAME* subject = X509_get_subject_name(self);
      X509_set_issuer_name(self, subject);
      X509_sign(self, key_.get(), EVP_sha256());
      cert_.reset(self);
    }
  }

  bool ok() const { return key_ && cert_; }
  // The authority's certificate, PEM.
  std::string PEM() const { return pem(cert_.get()); }

  // A certificate for the public half of `key`.
  std::string SignKey(const crypto::PrivateKey& key, std::string_view cn, Time notBefore,
                      Time notAfter) const {
    return Sign(key.get(), cn, unix(notBefore), unix(notAfter));
  }

  // A certificate for the public key `pub`, valid between two Unix times
  // (which reach beyond the clock's nanoseconds, to the year 9999).
  std::string Sign(EVP_PKEY* pub, std::string_view cn, std::time_t notBefore,
                   std::time_t notAfter) const {
    std::unique_ptr<X509, X509Del> c(build(pub, cn, notBefore, notAfter));
    if (!c || !cert_) return {};
    X509_set_issuer_name(c.get(), X509_get_subject_name(cert_.get()));
    if (X509_sign(c.get(), key_.get(), EVP_sha256()) == 0) return {};
    return pem(c.get());
  }

  // A certificate for the public key of a PEM request, named as the request
  // names its subject's common name; empty when the request does not read.
  std::string SignRequest(std::string_view csrPEM, Time notBefore, Time notAfter) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    if (!req) return {};
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn,
                              sizeof cn);
    return Sign(X509_REQ_get0_pubkey(req.get()), cn, unix(notBefore), unix(notAfter));
  }

  // The key as PKCS #1 PEM, as the agent keeps its own.
  static std::string KeyPEM(const crypto::PrivateKey& key) {
    auto der = crypto::MarshalPKCS1PrivateKey(key);
    return der ? crypto::EncodePEM({"RSA PRIVATE KEY", {}, *der}) : std::string();
  }

  // The key as PKCS #8 PEM ("PRIVATE KEY").
  static std::string PKCS8PEM(const crypto::PrivateKey& key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

 private:
  struct PKeyDel {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  struct X509Del {
    void operator()(X509* p) const { X509_free(p); }
  };

  static std::time_t unix(Time t) { return std::chrono::system_clock::to_time_t(t); }

  static X509* build(EVP_PKEY* pub, std::string_view cn, std::time_t notBefore,
                     std::time_t notAfter) {
    static std::atomic<long> serial{1000};
    X509* c = X509_new();
    if (c == nullptr) return nullptr;
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    ASN1_TIME_set(X509_getm_notBefore(c), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(c), notAfter);
    X509_set_pubkey(c, pub);
    return c;
  }

  static std::string pem(X509* c) {
    if (c == nullptr) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  std::unique_ptr<EVP_PKEY, PKeyDel> key_;
  std::unique_ptr<X509, X509Del> cert_;
};

}  // namespace tavo::testsupport
