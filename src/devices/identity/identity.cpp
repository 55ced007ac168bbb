/*
 * Makes, checks and keeps the node's identity: an RSA key and a self-signed certificate built with
 * OpenSSL, the SHA-384 hash of the public key and its MeshBase64 form, and a state folder whose
 * owner and access list are judged before use. Loading decodes the two PEM files, accepts the key
 * only as PKCS #8, and requires the certificate to carry the same public key. LoadOrCreate ties it
 * together: it checks the folder and tries Load. Only on a not-exist error does it create the
 * sealed folder, then either reuse a lone key with a new certificate or generate and save both.
 * Private key bytes pass through Wiped buffers, which are cleansed when they go out of scope.
 */
#include "devices/identity/identity.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <system_error>

#include "common/os.h"
#include "common/strings.h"
#include "devices/identity/identity_internal.h"
#include "platform/secfile/secfile.h"
#include "platform/winfs/sddl.h"
#include "platform/winfs/winfs.h"

namespace tavo::devices::identity {

namespace {

// Deleters that let unique_ptr free each OpenSSL object on every early return.
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
struct BitsFree {
  void operator()(ASN1_BIT_STRING* p) const noexcept { ASN1_BIT_STRING_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Private key material does not outlive its use in freed memory.
struct Wiped {
  std::string s;
  // Zeroes the string's current buffer before std::string frees it; an empty or moved-from string
  // has nothing to clear.
  ~Wiped() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Callers clear the OpenSSL error queue before each step, so the reason appended here belongs to
// the step that failed.
Error sslError(std::string_view what) {
  return Error::New(fmt::format("identity: {}: {}", what, crypto::OpenSSLReason()));
}

// Null-safe, and used both for the node's private key and for the public key taken from a
// certificate.
bool isRSA(const EVP_PKEY* key) {
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

Error setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  // Truncated to whole seconds since the epoch.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime after.
  if (ASN1_TIME_set(field, static_cast<time_t>(secs)) == nullptr) {
    return sslError("data del certificato");
  }
  return {};
}

}  // namespace

// ---- Keys and certificates --------------------------------------------------

Result<crypto::PrivateKey> GenerateKey() { return crypto::PrivateKey::GenerateRSA(kKeyBits); }

Result<std::string> SelfSignedCertificate(const crypto::PrivateKey& key,
                                          std::string_view commonName,
                                          std::chrono::system_clock::time_point notBefore,
                                          std::chrono::system_clock::duration validity) {
  if (!isRSA(key.get())) return Error::New("identity: la chiave del nodo non è RSA");
  // The name entry below takes its length as an int, so longer names are refused before the cast.
  if (commonName.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error::New("identity: nome comune troppo lungo");
  }
  ERR_clear_error();
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslError("certificato");

  // A serial drawn uniformly from [0, 2^128).
  std::array<unsigned char, 16> rnd{};
  if (Error err = crypto::RandomBytes(rnd)) return err;
  // The 16 random bytes are read as a big-endian unsigned number and copied into the certificate's
  // own serial field.
  std::unique_ptr<BIGNUM, BNFree> serial(BN_bin2bn(rnd.data(), rnd.size(), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return sslError("numero di serie");
  }

  // The common name alone, as a UTF8String given as it is (the name table's
  // 64-character bound would refuse long host names); none when empty.
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name) return sslError("nome");
  // Location -1 appends the entry. With an empty commonName the name stays empty, and subject and
  // issuer are both empty.
  if (!commonName.empty() &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    return sslError("nome");
  }
  // Subject and issuer are the same name, which makes the certificate self-issued; name is freed
  // by its unique_ptr after both calls.
  if (X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return sslError("nome");
  }

  if (Error err = setTime(X509_getm_notBefore(cert.get()), notBefore)) return err;
  // notAfter is notBefore plus validity; with kValidity that is 7300 days after notBefore.
  if (Error err = setTime(X509_getm_notAfter(cert.get()), notBefore + validity)) return err;
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return sslError("chiave pubblica");

  // Key usage, critical: digital signature (bit 0) and key encipherment (bit 2).
  std::unique_ptr<ASN1_BIT_STRING, BitsFree> usage(ASN1_BIT_STRING_new());
  // Bits 0 and 2 are set in one bit string. The 1 passed to X509_add1_ext_i2d marks the extension
  // critical.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1 ||
      X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return sslError("uso della chiave");
  }

  // Signed with the key whose public half was just set, so the certificate verifies against
  // itself.
  if (X509_sign(cert.get(), key.get(), EVP_sha384()) <= 0) return sslError("firma del certificato");
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the DER buffer; it is copied into der and freed with
  // OPENSSL_free.
  const int len = i2d_X509(cert.get(), &out);
  if (len <= 0) return sslError("certificato");
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

Result<std::string> PublicKeyHash(const EVP_PKEY* key) {
  if (!isRSA(key)) return Error::New("identity: la chiave non è RSA");
  ERR_clear_error();
  // For an RSA key this is the PKCS #1 RSAPublicKey: modulus and exponent.
  unsigned char* out = nullptr;
  // A zero or negative length means encoding failed, and out is not used.
  const int len = i2d_PublicKey(key, &out);
  if (len <= 0) return sslError("chiave pubblica");
  const std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  // SHA-384 of the DER, 48 bytes.
  return crypto::SHA384(der);
}

Result<std::string> NodeIDFromPublicKey(const crypto::PrivateKey& key) {
  auto hash = PublicKeyHash(key.get());
  if (!hash) return hash.error();
  // 48 bytes encode to exactly 64 Base64 characters with no padding, since 48 is a multiple of 3.
  return MeshBase64(*hash);
}

std::string MeshBase64(std::string_view bytes) {
  // For example, bytes 0xFB 0xFF encode as "+/8=" and come out as "@$8=".
  std::string s = crypto::Base64Encode(bytes);
  std::replace(s.begin(), s.end(), '+', '@');
  std::replace(s.begin(), s.end(), '/', '$');
  return s;
}

// ---- Loading ----------------------------------------------------------------

Result<std::string> internal::marshalPKCS8(const crypto::PrivateKey& key) {
  // The DER is produced in an OpenSSL buffer that OPENSSL_clear_free zeroes before freeing. The
  // copy returned is the caller's to wipe; save keeps it in a Wiped.
  ERR_clear_error();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return sslError("chiave in PKCS #8");
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (len <= 0) return sslError("chiave in PKCS #8");
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return der;
}

Result<crypto::PrivateKey> internal::parseKey(std::string_view keyPEM) {
  auto block = crypto::DecodePEM(keyPEM);
  if (!block) return Errorf("identity: {} non è PEM", kKeyFile);
  // Holding the decoded DER in a Wiped cleanses it on every return below.
  const Wiped der{std::move(block->bytes)};
  // d2i takes its length as a long, so larger input is refused before the cast.
  if (der.s.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Error::New("identity: chiave illeggibile: troppo lunga");
  }
  // PKCS #8 and nothing else: the structure is checked first, then the key
  // inside it is made.
  {
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(der.s.data());
    // The parsed PKCS #8 structure is only a check and is freed at the end of this scope. Any
    // other DER form fails here before ParseDER sees it.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.s.size())));
    if (!info) {
      return Errorf("identity: chiave illeggibile: {}",
                    Error::New("PKCS #8: " + crypto::OpenSSLReason()));
    }
  }
  auto key = crypto::PrivateKey::ParseDER(der.s);
  if (!key) return Errorf("identity: chiave illeggibile: {}", key.error());
  // Key types other than RSA are refused after parsing, with the same message
  // SelfSignedCertificate uses.
  if (!isRSA(key->get())) return Error::New("identity: la chiave del nodo non è RSA");
  return key;
}

Result<Identity> internal::parse(std::string_view keyPEM, std::string_view certPEM) {
  // The key is parsed first, so a bad key is reported before the certificate is looked at.
  auto key = parseKey(keyPEM);
  if (!key) return key.error();
  auto block = crypto::DecodePEM(certPEM);
  if (!block) return Errorf("identity: {} non è PEM", kCertFile);
  auto cert = crypto::Certificate::ParseDER(block->bytes);
  if (!cert) return Errorf("identity: certificato illeggibile: {}", cert.error());
  ERR_clear_error();
  const EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  // The certificate's key is borrowed, not owned. EVP_PKEY_eq must return exactly 1; a mismatch or
  // an incomparable pair is refused, and the queue it may leave is cleared.
  if (!isRSA(pub) || EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return Error::New("identity: la chiave e il certificato del nodo non sono la stessa identità");
  }
  // Created is false: a loaded identity is never a new node.
  return Identity{std::move(*key), std::move(block->bytes), false};
}

Result<Identity> Load(const std::string& dir) {
  Wiped keyPEM;
  // The key text goes straight into a Wiped. A read error, including not-exist, is returned
  // unchanged so that callers can test it with IsNotExist.
  if (auto k = os::ReadFile(os::JoinPath(dir, kKeyFile))) {
    keyPEM.s = std::move(*k);
  } else {
    return k.error();
  }
  auto certPEM = os::ReadFile(os::JoinPath(dir, kCertFile));
  if (!certPEM) return certPEM.error();
  return internal::parse(keyPEM.s, *certPEM);
}

// ---- The sealed folder ------------------------------------------------------

std::vector<std::string> internal::trustedSet(std::string_view me) {
  // Local System, Administrators and the agent's own account. If me equals one of the others it is
  // listed twice, which does not change the lookup.
  return {std::string(winfs::kLocalSystem), std::string(winfs::kAdministrators), std::string(me)};
}

Error internal::judge(std::string_view dir, std::string_view owner, std::string_view sddl,
                      std::string_view me) {
  const std::vector<std::string> trusted = trustedSet(me);
  auto isTrusted = [&](std::string_view sid) {
    return std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
  };
  // The owner is checked first, since an owner outside the trusted set can change the access list
  // whatever it says.
  if (!isTrusted(owner)) {
    return Errorf("identity: {} appartiene a {}: non è sigillata, rifiutata", dir, owner);
  }
  // Protected: "D:", flags holding "P", then at least one entry. An empty
  // list is refused here too.
  const auto open = sddl.find('(');
  // The prefix test comes first, so open is at least 2 when open - 2 is computed. For
  // "D:PAI(A;OICI;FA;;;SY)", open is 5, the flags are "PAI" and hold P; "D:P" alone has no '(' and
  // is refused.
  if (!HasPrefix(sddl, "D:") || open == std::string_view::npos ||
      sddl.substr(2, open - 2).find('P') == std::string_view::npos) {
    return Errorf("identity: {} eredita i permessi ({}): non è sigillata, rifiutata", dir, sddl);
  }
  // Each piece is one entry without its parentheses. For "A;OICI;FA;;;SY", fields[0] is "A" and
  // fields[5] is "SY", which goes through winfs::sidString before the trusted lookup.
  for (std::string piece : Split(sddl.substr(open + 1), "(")) {
    if (!piece.empty() && piece.back() == ')') piece.pop_back();
    const std::vector<std::string> fields = Split(piece, ";");
    // Allow entries only; what is denied cannot let anyone in.
    if (fields.size() < 6 || !HasPrefix(fields[0], "A")) continue;
    if (!isTrusted(winfs::sidString(fields[5]))) {
      return Errorf("identity: {} lascia entrare {} ({}): non è sigillata, rifiutata", dir,
                    fields[5], sddl);
    }
  }
  return {};
}

std::string internal::privateSDDL(bool folder, std::string_view me) {
  // Folders give their entries object and container inheritance ("OICI"); files get none. For a
  // folder and an account X the result is "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;X)".
  const std::string_view inh = folder ? "OICI" : "";
  std::string sddl = fmt::format("D:P(A;{0};FA;;;SY)(A;{0};FA;;;BA)", inh);
  if (me != winfs::kLocalSystem) sddl += fmt::format("(A;{};FA;;;{})", inh, me);
  return sddl;
}

namespace {

// The folder as the checks open it: through its parent and by its own
// name, so that a link (or a mount point) opens as itself; a file-system
// root by its path.
Result<winfs::Object> openAsItself(const std::string& path) {
  const auto [parent, name] = winfs::SplitPath(path);
  // An empty name means the path is a file-system root, which has no parent to open it through.
  if (!name.empty()) {
    auto p = winfs::OpenPath(parent);
    if (!p) return p.error();
    return winfs::Open(*p, name);
  }
  auto h = winfs::OpenPath(path);
  if (!h) return h.error();
  auto info = winfs::Inspect(*h);
  if (!info) return info.error();
  // Fills the same fields Open would, so callers treat a root like any other folder.
  winfs::Object obj;
  obj.H = std::move(*h);
  obj.Attrs = info->Attrs;
  obj.Tag = info->Tag;
  obj.Links = info->Links;
  return obj;
}

// Only trusted accounts may change the folders above: otherwise another
// account could swap the checked folder for one of its own between the
// check and the use.
Error checkPath(const std::string& dir, const std::string& path) {
  // A root is its own parent, which ends the check. Otherwise winfs::SafePath judges the parent
  // path.
  const std::string parent = winfs::SplitPath(path).first;
  if (parent == path) return {};
  if (Error err = winfs::SafePath(parent)) {
    return Errorf("identity: il percorso di {} non è sicuro: {}", dir, err);
  }
  return {};
}

Error checkAbsolute(const std::string& dir, const std::string& path) {
  // Errors from opening come back unwrapped, so a missing folder stays recognisable with
  // IsNotExist in mkdirAbsolute and LoadOrCreate.
  auto opened = openAsItself(path);
  if (!opened) return opened.error();
  const winfs::Object& obj = *opened;
  // A link is refused before its type, owner or list is read.
  if (obj.IsLink()) {
    return Errorf("identity: {} è un collegamento, non una cartella: rifiutata", dir);
  }
  if (!obj.IsDir()) return Errorf("identity: {} non è una cartella", dir);
  auto owner = winfs::Owner(obj.H);
  if (!owner) return Errorf("identity: descrittore di {}: {}", dir, owner.error());
  auto sddl = winfs::DACL(obj.H);
  if (!sddl) return Errorf("identity: descrittore di {}: {}", dir, sddl.error());
  auto me = internal::me();
  if (!me) return me.error();
  // The folder itself is judged before the folders above it are checked.
  if (Error err = internal::judge(dir, *owner, *sddl, *me)) return err;
  return checkPath(dir, path);
}

Error mkdirAbsolute(const std::string& dir, const std::string& path) {
  // No error means an existing folder that passed, and that is returned as success. Any error
  // other than not-exist is returned too; only a missing folder goes on.
  if (Error err = checkAbsolute(dir, path); !IsNotExist(err)) return err;
  const auto [parent, name] = winfs::SplitPath(path);
  // The parents are made first, then checked with checkPath before anything is created under them.
  if (Error err = os::MkdirAll(parent)) return err;
  if (Error err = checkPath(dir, path)) return err;
  auto me = internal::me();
  if (!me) return me.error();
  auto p = winfs::OpenPath(parent);
  if (!p) return p.error();
  // Created through the opened parent handle with the private access list in place from the start.
  auto made = winfs::CreateDir(*p, name, internal::privateSDDL(true, *me));
  if (made) return {};
  // Made meanwhile by someone else: judged like any folder found there.
  if (CodeOf(made.error()) == std::errc::file_exists) return checkAbsolute(dir, path);
  return made.error();
}

// A file of the state folder, replaced whole with the agent's access list.
Error writePrivate(const std::string& path, std::string_view data) {
  // The file is written first and sealed after, so it carries the agent's access list once
  // writePrivate succeeds.
  auto me = internal::me();
  if (!me) return me.error();
  if (Error err = secfile::WriteFile(path, data, 0600)) return err;
  return internal::sealFile(path, *me);
}

}  // namespace

Error internal::checkPrivateDir(const std::string& dir) {
  // The folder name as given is kept for messages, and the absolute path is what gets checked.
  auto path = absolute(dir);
  if (!path) return path.error();
  return checkAbsolute(dir, *path);
}

Error internal::mkdirPrivate(const std::string& dir) {
  auto path = absolute(dir);
  if (!path) return path.error();
  return mkdirAbsolute(dir, *path);
}

Error internal::save(const std::string& dir, const crypto::PrivateKey& key,
                     std::string_view certDER) {
  // Both the DER and its PEM form live in Wiped buffers, so neither copy of the key outlives this
  // call uncleansed.
  Wiped der;
  if (auto d = marshalPKCS8(key)) {
    der.s = std::move(*d);
  } else {
    return d.error();
  }
  const Wiped pem{crypto::EncodePEM({"PRIVATE KEY", {}, der.s})};
  // The key is written before the certificate. If the certificate then fails, the lone key is what
  // LoadOrCreate later reuses with a new certificate.
  if (Error err = writePrivate(os::JoinPath(dir, kKeyFile), pem.s)) return err;
  return saveCert(dir, certDER);
}

Error internal::saveCert(const std::string& dir, std::string_view certDER) {
  // The certificate is public, yet written with the same private access list as the key.
  return writePrivate(os::JoinPath(dir, kCertFile),
                      crypto::EncodePEM({"CERTIFICATE", {}, std::string(certDER)}));
}

namespace {

Result<std::string> newCertificate(const crypto::PrivateKey& key, std::string_view commonName) {
  // notBefore is now minus kBackdate, one hour, and the certificate stays valid for kValidity from
  // there.
  return SelfSignedCertificate(key, commonName, std::chrono::system_clock::now() - kBackdate,
                               kValidity);
}

}  // namespace

Result<Identity> LoadOrCreate(const std::string& dir, std::string_view commonName) {
  auto path = internal::absolute(dir);
  if (!path) return path.error();
  // An unsealed folder is never used.
  if (Error err = checkAbsolute(dir, *path); err && !IsNotExist(err)) return err;
  auto loaded = Load(*path);
  if (loaded) return loaded;
  // A damaged or mismatched identity is never replaced silently.
  if (!IsNotExist(loaded.error())) return loaded.error();
  // Reached only on a not-exist error. If the folder already exists, mkdirAbsolute judges it and
  // returns success.
  if (Error err = mkdirAbsolute(dir, *path)) return err;

  // A key kept without its certificate stays the node's key: the node keeps
  // its ID, and only the certificate is made anew. A damaged key is refused
  // as Load refuses it.
  Wiped keyPEM;
  // The key kept without its certificate keeps the node ID, so Created stays false.
  if (auto k = os::ReadFile(os::JoinPath(*path, kKeyFile))) {
    keyPEM.s = std::move(*k);
    auto key = internal::parseKey(keyPEM.s);
    if (!key) return key.error();
    auto cert = newCertificate(*key, commonName);
    if (!cert) return cert.error();
    if (Error err = internal::saveCert(*path, *cert)) return err;
    return Identity{std::move(*key), std::move(*cert), false};
  } else if (!IsNotExist(k.error())) {
    return k.error();
  }

  // Only here is a new key made, so only this path returns Created true.
  auto key = GenerateKey();
  if (!key) return key.error();
  auto cert = newCertificate(*key, commonName);
  if (!cert) return cert.error();
  if (Error err = internal::save(*path, *key, *cert)) return err;
  return Identity{std::move(*key), std::move(*cert), true};
}

}  // namespace tavo::devices::identity
