// The test appliance as a fixture: a fresh appliance process in its own
// temporary folder, started on loopback with free ports, scripted through its
// control API, and killed (and its folder removed) when the fixture goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "common/process.h"

namespace tavo::testsupport {

// One request as the appliance received it.
struct RecordedRequest {
  std::int64_t seq = 0;
  std::string listener;  // "write", ...
  std::string method;
  std::string path;          // with the query
  http::Headers headers;     // as sent, in order
  std::string body;          // exact bytes
  std::string clientSerial;  // lower-case hex; empty without a client certificate
  std::string peer;          // the client's address and port: one per connection

  // The first value of the header (any case), nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// A client certificate issued by the appliance (or its foreign CA).
struct IssuedCert {
  std::string certPEM;
  std::string keyPEM;
  std::string serial;    // lower-case hex
  std::string clientID;  // the appliance's client the certificate belongs to
};

// Writes `content` to `path`, replacing it.
Error WriteFile(const std::string& path, std::string_view content);

class Appliance {
 public:
  // Starts an appliance and waits until it listens.
  static Result<std::unique_ptr<Appliance>> Start();
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  // The fixture's temporary folder; tests may keep their own files in it.
  const std::string& Dir() const { return dir_; }
  // "https://127.0.0.1:<port>" of the write-server (mutual TLS).
  const std::string& WriteBaseURL() const { return writeBase_; }
  const std::string& ControlURL() const { return controlURL_; }
  // The port of a listener: "write", "control", "blackhole".
  int Port(const std::string& listener) const;
  const std::string& CAPath() const { return caPath_; }
  // The release host: "https://127.0.0.1:<port>/releases/", serving the
  // files of ReleaseDir() (manifest.json and the installers).
  std::string ReleaseURL() const { return info_.value("releaseUrl", ""); }
  std::string ReleaseDir() const { return info_.value("releaseDir", ""); }
  const std::string& ForeignCAPath() const { return foreignCAPath_; }

  // One control call, with the appliance's control token; an answer other
  // than 200 is an error with its body.
  Result<nlohmann::json> Call(std::string_view method, std::string_view path,
                              const std::optional<nlohmann::json>& body = std::nullopt);
  // The token every control call needs; only the folder's owner can read it.
  const std::string& ControlToken() const { return controlToken_; }

  Error SetState(const nlohmann::json& values);
  // Adds a scripted answer (see tools/appliance/state.py, Rule).
  Error AddRule(const nlohmann::json& rule);
  Error ClearRules();
  Result<std::vector<RecordedRequest>> Requests(std::int64_t since = 0);
  Error ClearRequests();
  // Issues a client certificate; issuer "appliance" or "foreign". With a
  // client id the certificate is another one of that client's, else a new
  // client's.
  Result<IssuedCert> Issue(std::string_view commonName, std::string_view keyType = "rsa",
                           std::string_view issuer = "appliance", std::string_view clientID = "");
  // Waits up to `limit` until every storage a client mounted (for a restore
  // or an estimate) is released; an error lists what is still mounted.
  Error WaitReleased(std::chrono::milliseconds limit);

 private:
  Appliance() = default;

  std::string dir_;
  std::optional<Process> proc_;
  std::optional<http::Client> control_;
  nlohmann::json info_;
  std::string writeBase_;
  std::string controlURL_;
  std::string controlToken_;
  std::string caPath_;
  std::string foreignCAPath_;
};

}  // namespace tavo::testsupport
