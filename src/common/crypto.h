// The cryptography the agents need, on OpenSSL: PEM blocks, certificates,
// private keys, certificate/key pairs for TLS clients, and digests. Every
// OpenSSL object is owned by an RAII wrapper; nothing here throws.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::crypto {

// ---- Owners of OpenSSL objects ---------------------------------------------

struct X509Free {
  void operator()(X509* p) const noexcept;
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept;
};
struct StoreFree {
  void operator()(X509_STORE* p) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The reason of the oldest error on this thread's OpenSSL error queue (or
// "unknown error" when the queue is empty); the queue is cleared.
std::string OpenSSLReason();

// ---- PEM -------------------------------------------------------------------

struct PEMBlock {
  std::string type;                            // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::map<std::string, std::string> headers;  // "Proc-Type: ..." lines, rarely present
  std::string bytes;                           // the decoded contents

  friend bool operator==(const PEMBlock&, const PEMBlock&) = default;
};

// The first well-formed PEM block in `data`, and in `rest` what follows it.
// Text before the block and malformed blocks are skipped. Without a block,
// nullopt and `rest` is all of `data`.
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest = nullptr);
// Every well-formed block, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view data);
// The block as PEM text with 64-character lines and a final line feed.
std::string EncodePEM(const PEMBlock& block);

// ---- Base64 and digests ----------------------------------------------------

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; white space is ignored.
Result<std::string> Base64Decode(std::string_view text);

// The 32 raw bytes of the SHA-256 digest.
std::string SHA256(std::string_view data);
// 64 lower-case hexadecimal digits of the SHA-256 digest.
std::string SHA256Hex(std::string_view data);
// The 20 raw bytes of the SHA-1 digest (for protocols that fix it, such as the
// WebSocket accept key; never for anything that must resist collisions).
std::string SHA1(std::string_view data);
// The 48 raw bytes of the SHA-384 digest.
std::string SHA384(std::string_view data);

// ---- Random ----------------------------------------------------------------

// Fills `out` from the cryptographic random source.
Error RandomBytes(std::span<unsigned char> out);

// ---- Certificates and keys -------------------------------------------------

// An X.509 certificate. Copies share the one OpenSSL object, which is never
// changed after parsing.
class Certificate {
 public:
  static Result<Certificate> ParseDER(std::string_view der);
  // The first "CERTIFICATE" block of the PEM text.
  static Result<Certificate> ParsePEM(std::string_view pem);

  std::string DER() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  // The serial number as lower-case hexadecimal without leading zeros ("0" for zero).
  std::string SerialHex() const;
  // The subject's common name, empty when it has none.
  std::string CommonName() const;

  X509* get() const { return cert_.get(); }

 private:
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<X509> cert_;
};

// Every "CERTIFICATE" block of the PEM text that parses; the others are
// skipped, as a trust pool built from a file does.
std::vector<Certificate> ParseCertificates(std::string_view pem);

// A private key (RSA or EC). Copies share the one OpenSSL object.
class PrivateKey {
 public:
  // DER of PKCS #1 (RSA), PKCS #8 or SEC 1 (EC), tried in that order.
  static Result<PrivateKey> ParseDER(std::string_view der);
  // The first block whose type is "PRIVATE KEY" or ends in " PRIVATE KEY".
  static Result<PrivateKey> ParsePEM(std::string_view pem);
  // A new RSA key of `bits` bits from the system's random source.
  static Result<PrivateKey> GenerateRSA(int bits);

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A certificate with its private key, as a TLS client presents it: the leaf
// first, then any further certificates of its chain.
struct KeyPair {
  std::vector<Certificate> chain;  // never empty
  PrivateKey key;

  const Certificate& Leaf() const { return chain.front(); }
};

// Every "CERTIFICATE" block of `certPEM` (the first is the leaf) and the first
// private-key block of `keyPEM`; the key must belong to the leaf. The two
// texts may be one and the same.
Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
// The same from files (which may be one file); read errors are returned as
// they are.
Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// A verification store that trusts exactly these certificates. A certificate
// of the pool is an anchor even when it is not self-signed.
StorePtr NewTrustStore(const std::vector<Certificate>& roots);

// ---- Keys and requests made here -------------------------------------------

// The RSA key as PKCS #1 DER (RSAPrivateKey); an error for other keys.
Result<std::string> MarshalPKCS1PrivateKey(const PrivateKey& key);

// A PKCS #10 request in DER, signed by `key` with SHA-256, whose subject is
// only the common name (an empty subject for an empty name), with no
// attributes and no extensions.
Result<std::string> CreateCertificateRequest(const PrivateKey& key, std::string_view commonName);

}  // namespace tavo::crypto
