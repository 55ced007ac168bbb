// The write-server API client: every conversation of the backup agent with
// the appliance after enrolment. One request per operation over mutual TLS;
// statuses and answers become results or errors, and nothing is retried or
// logged here: each caller decides what a failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/config/config.h"
#include "backup/schedule/schedule.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "common/sync.h"

namespace tavo::server {

// Renew met a server without the renewal endpoint.
inline const Error ErrRenewUnsupported = Error::New("the server does not renew certificates");

// Wrapped by the error of a 4xx answer where a 2xx was expected: the server
// heard the request and refused it, so sending it again changes nothing.
inline const Error ErrRefused = Error::New("the server refused the request");
// Wrapped too by the error of a 409 answer: the request conflicts with what
// the server holds for this client (a storage it still has mounted for it).
inline const Error ErrConflict = Error::New("the request conflicts with the server's state");

// The source folders the server assigns to this client.
struct Sources {
  std::vector<std::string> Paths;     // "backupPaths"
  std::vector<std::string> Excludes;  // "backupExcludes"
  friend bool operator==(const Sources&, const Sources&) = default;
};

// One pending command for the agent.
struct Command {
  std::string ID;                                // "id"
  std::string Command;                           // "command"
  std::map<std::string, nlohmann::json> Params;  // "params"
  friend bool operator==(const struct Command&, const struct Command&) = default;
};

// The answer to starting a job.
struct StartResult {
  std::string JobID;     // "jobId"
  std::string RepoPath;  // "repoPath", appended to the base address for restic
  bool Waiting = false;  // "waiting": the job cannot run now
  std::string Reason;    // "reason"
  bool Closed = false;   // "closed": with waiting, the cycle is closed on the server
  friend bool operator==(const StartResult&, const StartResult&) = default;
};

// The answer to an estimate.
struct RepoMount {
  std::string RepoPath;   // "repoPath"
  std::string StorageID;  // "storageId"
  bool Waiting = false;   // "waiting"
  std::string Reason;     // "reason"
  friend bool operator==(const RepoMount&, const RepoMount&) = default;
};

// The answer to ending a job.
struct EndResult {
  bool Final = false;                  // "final"
  std::int64_t RetryAfterMinutes = 0;  // "retryAfterMinutes"
  // True only when the server answered with a readable record; never in JSON.
  bool Known = false;
  // True when a 2xx answer other than 204 could not be read: whatever broke
  // it may have kept the report from the server too. Never in JSON.
  bool Unreadable = false;
  friend bool operator==(const EndResult&, const EndResult&) = default;
};

// The answer to a certificate renewal.
struct Renewed {
  std::string CertPem;   // "certPem"
  std::string CaPem;     // "caPem"
  std::string NotAfter;  // "notAfter", as the server states it
  friend bool operator==(const Renewed&, const Renewed&) = default;
};

// The answer to Schedule.
struct ScheduleAnswer {
  std::optional<schedule::Settings> Settings;  // "schedule"; none for null or absent
  std::string TimeZone;                        // "timezone"
  server::Sources Sources;                     // "backupPaths", "backupExcludes"
};

// Decoding of the records as the server sends them: unknown keys are
// ignored, missing keys and null read as empty, false or zero.
Error DecodeJSON(const nlohmann::json& j, Command& c);
Error DecodeJSON(const nlohmann::json& j, StartResult& s);
Error DecodeJSON(const nlohmann::json& j, RepoMount& m);
Error DecodeJSON(const nlohmann::json& j, EndResult& e);
Error DecodeJSON(const nlohmann::json& j, Renewed& r);
Error DecodeJSON(const nlohmann::json& j, ScheduleAnswer& a);

struct ClientOptions {
  // The longest one request may take, connecting, sending and reading the
  // whole answer.
  std::chrono::milliseconds Timeout = std::chrono::seconds(30);
};

class Client {
 public:
  // The TLS setup and HTTP client from the configuration. The client
  // certificate is loaded once only to fail early ("load client cert/key:
  // %w"); every handshake that asks for one loads it from disk again.
  static Result<Client> New(const config::Config& cfg, ClientOptions opts = {});

  // Closes every idle kept-alive connection, so that the next request opens
  // a new one presenting the certificate on disk now. Requests in flight go on.
  void ResetConnections();
  // The restic version for the User-Agent of later requests.
  void SetResticVersion(std::string version);
  // "tavo-agent/<version> (<platform>; restic <restic version>)", or without
  // the restic part while no restic version is known.
  std::string UserAgent() const;

  Result<std::string> Password(const Context& ctx);
  Result<ScheduleAnswer> Schedule(const Context& ctx);
  Result<std::vector<Command>> Commands(const Context& ctx);
  Error ReportCommand(const Context& ctx, std::string_view id, std::string_view status,
                      const nlohmann::ordered_json& result, std::string_view errText);
  // storageID and cycleDate are sent only when not empty.
  Result<StartResult> StartJob(const Context& ctx, std::string_view kind,
                               std::string_view storageID, std::string_view cycleDate);
  // The abort flag; true without error when the server no longer knows the job.
  Result<bool> Keepalive(const Context& ctx, std::string_view jobID);
  // Never fails because of an unreadable answer: that gives Known = false.
  Result<EndResult> EndJob(const Context& ctx, std::string_view jobID, std::string_view status,
                           const nlohmann::ordered_json& stats, std::string_view errText);
  Result<RepoMount> Estimate(const Context& ctx, std::string_view kind, std::string_view storageID);
  // The waiting flag.
  Result<bool> Mount(const Context& ctx, std::string_view storageID);
  Error Release(const Context& ctx, std::string_view storageID);
  // ErrRenewUnsupported when the server lacks the endpoint.
  Result<Renewed> Renew(const Context& ctx, std::string_view csrPEM);
  Error Leave(const Context& ctx);

 private:
  Client(std::string base, http::Client hc);

  Result<http::Response> send(const Context& ctx, std::string_view method, const std::string& path,
                              const std::optional<nlohmann::ordered_json>& body);

  std::string base_;
  http::Client hc_;
  std::unique_ptr<Synchronized<std::string>> resticVersion_;
};

}  // namespace tavo::server
