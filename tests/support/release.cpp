/*
 * Gives tests release keys and Ed25519 signatures made through OpenSSL, plus the release tool's
 * Python command line. SignEd25519 parses its PEM through readKey, and each OpenSSL object sits in
 * a smart pointer with a deleter, so every early error return frees it.
 */
#include "support/release.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "common/crypto.h"
#include "common/os.h"

namespace tavo::testsupport {

namespace {

struct BIOFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

// Parses a PEM private key; any failure comes back as an error carrying OpenSSL's reason.
Result<crypto::PKeyPtr> readKey(std::string_view pem) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::New("out of memory");
  crypto::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Errorf("reading the key: {}", crypto::OpenSSLReason());
  return key;
}

}  // namespace

std::string TestReleaseKeyPEM() {
  auto pem = os::ReadFile(std::string(TAVO_TESTDATA_DIR) + "/update-test-key.pem");
  // A missing or unreadable key file yields an empty string, not an error.
  return pem ? *pem : std::string();
}

Result<std::string> NewEd25519KeyPEM() {
  crypto::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Errorf("making a key: {}", crypto::OpenSSLReason());
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return Errorf("writing the key: {}", crypto::OpenSSLReason());
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied out before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> SignEd25519(std::string_view keyPEM, std::string_view message) {
  auto key = readKey(keyPEM);
  if (!key) return key.error();
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 signs in one shot with no digest, hence the null digest type; len enters as the
  // buffer's 64 and leaves as the bytes written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Errorf("signing: {}", crypto::OpenSSLReason());
  }
  sig.resize(len);
  return sig;
}

std::vector<std::string> ReleaseToolArgs(std::vector<std::string> args) {
  // For example {"sign"} becomes {"-B", "-m", "appliance.release", "sign"}; -B keeps Python from
  // writing bytecode files.
  std::vector<std::string> out = {"-B", "-m", "appliance.release"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string ReleaseToolDir() { return TAVO_TOOLS_DIR; }
std::string PythonPath() { return TAVO_PYTHON; }

}  // namespace tavo::testsupport
