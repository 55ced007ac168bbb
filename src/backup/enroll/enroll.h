// Enrolment: how a machine without a client certificate meets the appliance.
// The operator's text becomes the appliance's base address; the identity
// request trusts any certificate and reports its fingerprint for the
// operator to accept; the enrolment request sends the administrator's
// credentials only over a connection whose server certificate has exactly
// that fingerprint. No state is kept between calls.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::enroll {

// What the server says it is.
struct Identity {
  std::string Product;  // "product"
  std::string Version;  // "version"
  // SHA-256 of the certificate the server presented on this connection, 64
  // lower-case hexadecimal digits; never read from JSON.
  std::string Fingerprint;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Remote-assistance settings, present when the appliance offers it.
struct DeviceSettings {
  std::string Server;    // "server": host:port of the device-agent endpoint
  std::string ServerID;  // "serverId"
  std::string MeshID;    // "meshId"
  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

// The answer to an enrolment request.
struct Bundle {
  bool OK = false;                        // "ok"
  std::string Error;                      // "error": why it was refused
  std::string ClientID;                   // "clientId"
  std::string CertPem;                    // "certPem"
  std::string CaPem;                      // "caPem"
  std::string RepoURL;                    // "repoUrl": "rest:" + a web address
  std::string RepoNs;                     // "repoNs": read, not used
  std::optional<DeviceSettings> Devices;  // "devices": absent or null when not offered
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// Decoding as the server sends them: unknown keys are ignored, missing keys
// and null read as empty, false or zero.
tavo::Error DecodeJSON(const nlohmann::json& j, Identity& id);
tavo::Error DecodeJSON(const nlohmann::json& j, DeviceSettings& d);
tavo::Error DecodeJSON(const nlohmann::json& j, Bundle& b);

// A new key and a certificate request for it, both PEM.
struct CSR {
  std::string KeyPEM;      // "RSA PRIVATE KEY" (PKCS #1)
  std::string RequestPEM;  // "CERTIFICATE REQUEST" (PKCS #10)
};

// The normalised base address of the appliance ("https://host/tavo"), or
// the empty text when the input names no usable host.
std::string ServerBase(std::string_view input);

// GET base + "/api/identity" trusting any certificate; the fingerprint is
// that of the leaf certificate the server presented. An http:// base, or an
// answer that ends over plain HTTP, gives "no TLS certificate presented".
Result<Identity> FetchIdentity(std::string_view base);

// A fresh 2048-bit RSA key and a SHA-256 signed request whose subject is
// only the common name.
Result<CSR> GenerateCSR(std::string_view commonName);

// POST base + "/api/enroll" over a connection pinned to `fingerprint`. The
// password goes nowhere else: not into any log or error text, and not over
// a connection whose server certificate differs from the pin (the request
// is never started then).
Result<Bundle> Enroll(std::string_view base, std::string_view fingerprint,
                      std::string_view username, std::string_view password,
                      std::string_view hostname, std::string_view allowedIP,
                      std::string_view csrPEM, const std::vector<std::string>& backupPaths);

}  // namespace tavo::enroll
