// The node identity: the RSA key and self-signed certificate with which the
// device agent proves who it is, their hashes (the node ID the server knows
// it by, and the ServerID by which it knows the server), and the state
// folder that keeps them. A folder that other accounts could enter or
// change is refused, never repaired; the folder and files made here are the
// agent's alone.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/error.h"

namespace tavo::devices::identity {

inline constexpr int kKeyBits = 3072;
// The files of the state folder, PEM with one block each.
inline constexpr std::string_view kKeyFile = "node.key";   // "PRIVATE KEY": PKCS #8
inline constexpr std::string_view kCertFile = "node.crt";  // "CERTIFICATE"
// A new certificate is valid from an hour before it is made, for 7300 days.
inline constexpr std::chrono::hours kBackdate{1};
inline constexpr std::chrono::hours kValidity{7300 * 24};

// A new 3072-bit RSA key (public exponent 65537) from the cryptographic
// random source.
Result<crypto::PrivateKey> GenerateKey();

// A version 3 certificate DER, self-signed with SHA-384 and RSA, whose
// subject and issuer are the common name alone, with a random 128-bit
// serial, valid from `notBefore` to `notBefore + validity`, and whose only
// extension is the key usage: digital signature and key encipherment.
Result<std::string> SelfSignedCertificate(const crypto::PrivateKey& key,
                                          std::string_view commonName,
                                          std::chrono::system_clock::time_point notBefore,
                                          std::chrono::system_clock::duration validity);

struct Identity {
  crypto::PrivateKey Key;
  std::string CertDER;
  // A new key was made (and saved) by this call: the node is a new one.
  bool Created = false;
};

// The identity kept in `dir`, or a new one saved there when the folder or
// node.key is missing; a key kept without node.crt gets a new certificate
// and stays the node's key. The folder must be sealed (or is created
// sealed) below folders only trusted accounts can change; a damaged or
// mismatched identity is returned as an error and left as it is.
Result<Identity> LoadOrCreate(const std::string& dir, std::string_view commonName);
// The identity kept in `dir`; a missing file gives the not-exist error.
Result<Identity> Load(const std::string& dir);

// The 48-byte SHA-384 of the key's PKCS #1 public DER (RSAPublicKey); the
// ServerID when taken of the server's key. An error for a key that is not
// RSA.
Result<std::string> PublicKeyHash(const EVP_PKEY* key);

// The node ID: the public key hash of the key's public half in MeshBase64
// (64 characters).
Result<std::string> NodeIDFromPublicKey(const crypto::PrivateKey& key);

// Standard Base64 with padding, with "@" for "+" and "$" for "/".
std::string MeshBase64(std::string_view bytes);

}  // namespace tavo::devices::identity
