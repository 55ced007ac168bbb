/*
 * Talks to the write server, one HTTP request per operation. Each operation calls send, which
 * joins the base address and path, sets the User-Agent and, when there is a body, encodes it as
 * compact JSON whose top-level keys sortedObject puts in lexical order. The status is then checked
 * in one of two ways. only200 serves password, schedule, commands and start job, which accept
 * exactly 200; checkStatus serves the rest, which accept any 2xx and wrap sentinels into 4xx
 * errors. decodeAnswer reads the body up to a limit, cuts it at the end of its first JSON value
 * with firstValue, and fills a record through the DecodeJSON overloads. New builds the mutual-TLS
 * client. The restic version sits behind a Synchronized slot that UserAgent reads on every
 * request.
 */
#include "backup/server/server.h"

#include <utility>

#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/version.h"

namespace tavo::server {

namespace {

// The most of any answer that is read. Answers are small; this only keeps a
// hostile or broken server from filling the memory.
constexpr std::size_t kMaxAnswer = 16 << 20;
// Renewal answers are read up to 1 MiB, error bodies up to 512 bytes.
constexpr std::size_t kMaxRenewAnswer = 1 << 20;
constexpr std::size_t kMaxErrorBody = 512;

// ---- Records from JSON -------------------------------------------------------

struct KeepaliveAnswer {
  bool Abort = false;
};
struct MountAnswer {
  // What Mount returns; a mount answer of null reads as not waiting, as the test that clears
  // mountAnswer expects.
  bool Waiting = false;
};
struct CommandsAnswer {
  std::vector<Command> Commands;
};

}  // namespace

// Found by the JSON decoder next to the records.
Error DecodeJSON(const nlohmann::json& j, Command& c) {
  // Each Read binds one JSON key to one field and the reader keeps the outcome for Err, so a field
  // of the wrong type fails the whole record, as the wrong-type tests of estimate and end job
  // show.
  FieldReader r(j);
  r.Read("id", c.ID).Read("command", c.Command).Read("params", c.Params);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, StartResult& s) {
  FieldReader r(j);
  r.Read("jobId", s.JobID)
      .Read("repoPath", s.RepoPath)
      .Read("waiting", s.Waiting)
      .Read("reason", s.Reason)
      .Read("closed", s.Closed);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, RepoMount& m) {
  FieldReader r(j);
  r.Read("repoPath", m.RepoPath)
      .Read("storageId", m.StorageID)
      .Read("waiting", m.Waiting)
      .Read("reason", m.Reason);
  return r.Err();
}

// Only "final" and "retryAfterMinutes" are read; Known and Unreadable are set by EndJob, not by
// decoding.
Error DecodeJSON(const nlohmann::json& j, EndResult& e) {
  FieldReader r(j);
  r.Read("final", e.Final).Read("retryAfterMinutes", e.RetryAfterMinutes);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, Renewed& n) {
  FieldReader r(j);
  r.Read("certPem", n.CertPem).Read("caPem", n.CaPem).Read("notAfter", n.NotAfter);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, ScheduleAnswer& a) {
  FieldReader r(j);
  // The two source lists sit at the top level of the answer beside "schedule" and are gathered
  // into the one Sources member.
  r.Read("schedule", a.Settings)
      .Read("timezone", a.TimeZone)
      .Read("backupPaths", a.Sources.Paths)
      .Read("backupExcludes", a.Sources.Excludes);
  return r.Err();
}

namespace {

Error DecodeJSON(const nlohmann::json& j, KeepaliveAnswer& a) {
  FieldReader r(j);
  r.Read("abort", a.Abort);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, MountAnswer& a) {
  FieldReader r(j);
  r.Read("waiting", a.Waiting);
  return r.Err();
}

// Each list element goes through the public Command decoder; a "commands" value that is not a list
// fails the whole answer.
Error DecodeJSON(const nlohmann::json& j, CommandsAnswer& a) {
  FieldReader r(j);
  r.Read("commands", a.Commands);
  return r.Err();
}

// ---- Reading one JSON value from a stream ----------------------------------------

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `s` ends, as a streaming decoder sees it:
// the bytes that make it up, and whether it ended before the text did
// (objects, arrays and strings at their closing character, numbers and
// literals at the first character that cannot continue them).
struct ValueExtent {
  std::size_t end;
  bool closed;
};

// Skips leading JSON whitespace. For an object, array or string it then tracks nesting depth and
// string state; for anything else it scans the run of characters that may continue a number or
// literal. Example: `{"a":"}"} x` ends at 9, closed, because the '}' inside quotes is string text.
ValueExtent firstValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  // An empty or all-blank body is not closed, so decodeAnswer returns any read error; without one,
  // the parser fails on the blank text.
  if (i == s.size()) return {s.size(), false};
  const char first = s[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (inString) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          // At depth 0 the string is the whole value, a bare top-level string.
          if (depth == 0) return {i + 1, true};
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth <= 0) {
        return {i + 1, true};
      }
    }
    // The text ran out inside the value: not closed, so a read error that cut the body takes
    // precedence over the parse error.
    return {s.size(), false};
  }
  const bool number = first == '-' || (first >= '0' && first <= '9');
  auto continues = [number](char c) {
    if (number)
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    // Outside numbers, only lowercase letters continue a value, enough for true, false and null.
    return c >= 'a' && c <= 'z';
  };
  // Example: `true}` stops at the '}', end 4, closed; `42` runs to the end of the text, end 2, not
  // closed, since more digits might have been cut off.
  std::size_t j = i + 1;
  while (j < s.size() && continues(s[j])) ++j;
  // A value that cannot start this way ends at its first character, so the
  // parser reports that character.
  if (j == i + 1 && !number && !continues(first)) return {i + 1, true};
  return {j, j < s.size()};
}

// Reads the answer (at most `limit` bytes) and decodes its first JSON value
// into `out`; what follows the value is ignored. A read error counts only
// when it cut the value short.
template <class T>
Error decodeAnswer(http::Response& resp, std::size_t limit, T& out) {
  std::string body;
  // ReadInto stops at the limit; the tests with a renew answer over 1 MiB and a 40 MiB stream for
  // commands expect a json error here rather than a read of the whole body.
  Error readErr = resp.ReadInto(body, limit);
  const ValueExtent v = firstValue(body);
  // Example: a keepalive answer `{"abort":true}` followed by spaces breaks after 16 bytes. The
  // value closes at 14, so the read error is dropped and the flag is decoded.
  if (readErr && !v.closed) return readErr;
  // Only the first value is parsed, so text after it, as in `{"final":true,"retryAfterMinutes":30}
  // and more`, does not fail the answer.
  Result<nlohmann::json> doc = ParseJSON(std::string_view(body).substr(0, v.end));
  if (!doc) return doc.error();
  return DecodeValue(*doc, out, "");
}

// A body whose keys come out in lexical order, as an encoded map's do.
nlohmann::ordered_json sortedObject(std::map<std::string, nlohmann::ordered_json> fields) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  // std::map iterates in key order and ordered_json keeps insertion order, so the top-level keys
  // come out sorted while a nested record such as the end-job stats keeps its own order.
  for (auto& [k, v] : fields) obj[k] = std::move(v);
  return obj;
}

// A command or job id as one path segment.
std::string escapeSegment(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    // Letters, digits and the listed punctuation pass through; every other byte, '/' and '%'
    // included, becomes %XX in uppercase hex, so an id stays inside one path segment. Example:
    // "a/b" gives "a%2Fb", and the bytes C3 A9 give "%C3%A9".
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A status outside 200-299 becomes "<label>: <status>[: <first 512 bytes, trimmed>]".
Error checkStatus(std::string_view label, http::Response& resp) {
  const int code = resp.StatusCode();
  // A 2xx leaves the body unread, for the caller to decode.
  if (code >= 200 && code <= 299) return {};
  std::string body;
  // What could be read is used, whatever ended the reading.
  (void)resp.ReadInto(body, kMaxErrorBody);
  // Example: a 600-byte body of two spaces, 510 'a' and 88 'b' is read as its first 512 bytes, and
  // trimming leaves the 510 'a'.
  const std::string text = TrimSpace(body);
  std::string message = text.empty() ? fmt::format("{}: {}", label, resp.Status())
                                     : fmt::format("{}: {}: {}", label, resp.Status(), text);
  // A 409 wraps both sentinels, so Is finds either ErrRefused or ErrConflict in it.
  if (code == 409) return Error::Wrap(std::move(message), {ErrRefused, ErrConflict});
  if (code >= 400 && code <= 499) return Error::Wrap(std::move(message), {ErrRefused});
  // 1xx, 3xx and 5xx answers carry no sentinel, so they are not marked as refusals.
  return Error::New(std::move(message));
}

Error only200(std::string_view label, const http::Response& resp) {
  // Anything but 200, including 201 and redirects, fails with the status line only; the body is
  // not read.
  if (resp.StatusCode() == 200) return {};
  return Error::New(fmt::format("{}: {}", label, resp.Status()));
}

// The platform part of the User-Agent: "windows/amd64", "linux/amd64".
std::string_view Platform() {
#if defined(_WIN32)
  // Each build target returns its own text; any other target stops the build at the #error.
  return "windows/amd64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux/arm64";
#else
#error "no platform text for this build"
#endif
}

}  // namespace

// ---- Construction ------------------------------------------------------------

Client::Client(std::string base, http::Client hc)
    : base_(std::move(base)),
      hc_(std::move(hc)),
      resticVersion_(std::make_unique<Synchronized<std::string>>()) {}

Result<Client> Client::New(const config::Config& cfg, ClientOptions opts) {
  // Copies, so the loader owns its paths and does not depend on cfg living on after New returns.
  const std::string combined = cfg.TLSClientPath;
  const std::string certPath = cfg.CertPath;
  const std::string keyPath = cfg.KeyPath;
  auto load = [combined, certPath, keyPath]() -> Result<crypto::KeyPair> {
    auto pair = combined.empty() ? crypto::LoadX509KeyPair(certPath, keyPath)
                                 : crypto::LoadX509KeyPair(combined, combined);
    if (!pair) return Errorf("load client cert/key: {}", pair.error());
    return pair;
  };
  // The pair is loaded here only to fail early; the result is discarded, and load itself goes into
  // the TLS options for later handshakes.
  if (auto first = load(); !first) return first.error();

  auto caPEM = os::ReadFile(cfg.CAPath);
  if (!caPEM) return Errorf("read CA: {}", caPEM.error());
  std::vector<crypto::Certificate> roots = crypto::ParseCertificates(*caPEM);
  // The CA file was read but held no certificate that parses.
  if (roots.empty()) return Error::New("invalid CA certificate");

  http::Options o;
  // Only the roots from the CA file are trusted, and no proxy is used.
  o.tls.trust = http::Trust::kPool;
  o.tls.roots = std::move(roots);
  o.tls.clientCert = std::move(load);
  o.proxy = http::Proxy::kNone;
  o.timeout = opts.Timeout;
  // No redirect is followed: one could lead to plain HTTP, where neither the
  // pool nor the client certificate protects the repository password. A 3xx
  // answer fails like any other unexpected status.
  o.maxRedirects = 0;
  auto hc = http::Client::New(std::move(o));
  if (!hc) return hc.error();
  return Client(cfg.WriteBaseURL, std::move(*hc));
}

void Client::ResetConnections() { hc_.CloseIdleConnections(); }

void Client::SetResticVersion(std::string version) { resticVersion_->Set(std::move(version)); }

std::string Client::UserAgent() const {
  // Read under the lock on every call, so a version set from another thread shows in the next
  // request.
  const std::string restic = resticVersion_->Get();
  if (restic.empty()) return fmt::format("tavo-agent/{} ({})", PublishedVersion(), Platform());
  return fmt::format("tavo-agent/{} ({}; restic {})", PublishedVersion(), Platform(), restic);
}

Result<http::Response> Client::send(const Context& ctx, std::string_view method,
                                    const std::string& path,
                                    const std::optional<nlohmann::ordered_json>& body) {
  http::Request req;
  req.method = std::string(method);
  // Plain concatenation: each path passed in starts with '/'.
  req.url = base_ + path;
  req.header.push_back({"User-Agent", UserAgent()});
  if (body) {
    // Only requests with a body get a Content-Type; a GET carries just Host and User-Agent, as the
    // request test checks.
    req.body = EncodeCompact(*body);
    req.header.push_back({"Content-Type", "application/json"});
  }
  return hc_.Do(ctx, std::move(req));
}

// ---- Operations ----------------------------------------------------------------

Result<std::string> Client::Password(const Context& ctx) {
  auto resp = send(ctx, "GET", "/_tavo/password", std::nullopt);
  if (!resp) return resp.error();
  if (Error e = only200("password", *resp)) return e;
  std::string body;
  // One byte over the limit is asked for, so an overlong answer shows as a size above kMaxAnswer
  // instead of being cut silently; the body is returned as is, whitespace and newline included.
  if (Error e = resp->ReadInto(body, kMaxAnswer + 1)) return e;
  if (body.size() > kMaxAnswer) {
    return Error::New(fmt::format("password: answer longer than {} bytes", kMaxAnswer));
  }
  return body;
}

Result<ScheduleAnswer> Client::Schedule(const Context& ctx) {
  auto resp = send(ctx, "GET", "/_tavo/schedule", std::nullopt);
  if (!resp) return resp.error();
  if (Error e = only200("schedule", *resp)) return e;
  ScheduleAnswer a;
  if (Error e = decodeAnswer(*resp, kMaxAnswer, a)) return e;
  return a;
}

Result<std::vector<Command>> Client::Commands(const Context& ctx) {
  auto resp = send(ctx, "GET", "/_tavo/commands", std::nullopt);
  if (!resp) return resp.error();
  if (Error e = only200("commands", *resp)) return e;
  CommandsAnswer a;
  if (Error e = decodeAnswer(*resp, kMaxAnswer, a)) return e;
  return std::move(a.Commands);
}

Error Client::ReportCommand(const Context& ctx, std::string_view id, std::string_view status,
                            const nlohmann::ordered_json& result, std::string_view errText) {
  // The id is escaped into one segment; result may be null, and the body keys come out as error,
  // result, status.
  auto resp = send(
      ctx, "POST", "/_tavo/commands/" + escapeSegment(id) + "/result",
      sortedObject(
          {{"status", std::string(status)}, {"result", result}, {"error", std::string(errText)}}));
  if (!resp) return resp.error();
  return checkStatus("report command", *resp);
}

Result<StartResult> Client::StartJob(const Context& ctx, std::string_view kind,
                                     std::string_view storageID, std::string_view cycleDate) {
  std::map<std::string, nlohmann::ordered_json> fields{{"kind", std::string(kind)}};
  // Empty values are left out rather than sent as "".
  if (!storageID.empty()) fields["storageId"] = std::string(storageID);
  if (!cycleDate.empty()) fields["cycleDate"] = std::string(cycleDate);
  auto resp = send(ctx, "POST", "/_tavo/jobs", sortedObject(std::move(fields)));
  if (!resp) return resp.error();
  // Start job accepts only 200, unlike the other POST operations, which accept any 2xx.
  if (Error e = only200("start job", *resp)) return e;
  StartResult s;
  if (Error e = decodeAnswer(*resp, kMaxAnswer, s)) return e;
  return s;
}

Result<bool> Client::Keepalive(const Context& ctx, std::string_view jobID) {
  auto resp = send(ctx, "POST", "/_tavo/jobs/" + escapeSegment(jobID) + "/keepalive",
                   nlohmann::ordered_json::object());
  if (!resp) return resp.error();
  // The server no longer knows the job: stop it.
  if (resp->StatusCode() == 404) return true;
  if (Error e = checkStatus("keepalive", *resp)) return e;
  KeepaliveAnswer a;
  // Decode errors get the "keepalive: " prefix, unlike those of Schedule, Commands and StartJob.
  if (Error e = decodeAnswer(*resp, kMaxAnswer, a)) return Errorf("keepalive: {}", e);
  return a.Abort;
}

Result<EndResult> Client::EndJob(const Context& ctx, std::string_view jobID,
                                 std::string_view status, const nlohmann::ordered_json& stats,
                                 std::string_view errText) {
  auto resp = send(
      ctx, "POST", "/_tavo/jobs/" + escapeSegment(jobID) + "/end",
      sortedObject(
          {{"status", std::string(status)}, {"stats", stats}, {"error", std::string(errText)}}));
  if (!resp) return resp.error();
  if (Error e = checkStatus("end job", *resp)) return e;
  // A 204 has no body: Known and Unreadable both stay false.
  if (resp->StatusCode() == 204) return EndResult{};
  // Ending a job never fails because of the answer's content.
  EndResult r;
  // Any decode failure, a connection that broke before the value closed included, gives a record
  // with only Unreadable set; fields already decoded into r are dropped.
  if (decodeAnswer(*resp, kMaxAnswer, r)) return EndResult{.Unreadable = true};
  r.Known = true;
  return r;
}

Result<RepoMount> Client::Estimate(const Context& ctx, std::string_view kind,
                                   std::string_view storageID) {
  std::map<std::string, nlohmann::ordered_json> fields{{"kind", std::string(kind)}};
  if (!storageID.empty()) fields["storageId"] = std::string(storageID);
  auto resp = send(ctx, "POST", "/_tavo/estimate", sortedObject(std::move(fields)));
  if (!resp) return resp.error();
  if (Error e = checkStatus("estimate", *resp)) return e;
  RepoMount m;
  if (Error e = decodeAnswer(*resp, kMaxAnswer, m)) return Errorf("estimate: {}", e);
  return m;
}

Result<bool> Client::Mount(const Context& ctx, std::string_view storageID) {
  auto resp =
      send(ctx, "POST", "/_tavo/mount", sortedObject({{"storageId", std::string(storageID)}}));
  if (!resp) return resp.error();
  if (Error e = checkStatus("mount", *resp)) return e;
  MountAnswer a;
  if (Error e = decodeAnswer(*resp, kMaxAnswer, a)) return Errorf("mount: {}", e);
  return a.Waiting;
}

Error Client::Release(const Context& ctx, std::string_view storageID) {
  auto resp =
      send(ctx, "POST", "/_tavo/release", sortedObject({{"storageId", std::string(storageID)}}));
  if (!resp) return resp.error();
  return checkStatus("release", *resp);
}

Result<Renewed> Client::Renew(const Context& ctx, std::string_view csrPEM) {
  auto resp = send(ctx, "POST", "/_tavo/renew", sortedObject({{"csrPem", std::string(csrPEM)}}));
  if (!resp) return resp.error();
  // Checked before checkStatus, so a 404 becomes the sentinel itself instead of a refusal.
  if (resp->StatusCode() == 404) return ErrRenewUnsupported;
  if (Error e = checkStatus("renew", *resp)) return e;
  Renewed r;
  // Read up to kMaxRenewAnswer rather than kMaxAnswer.
  if (Error e = decodeAnswer(*resp, kMaxRenewAnswer, r)) return Errorf("renew: {}", e);
  // A missing or empty "certPem" decodes as an empty string, so it is caught here.
  if (r.CertPem.empty()) return Error::New("renew: no certificate in the answer");
  return r;
}

Error Client::Leave(const Context& ctx) {
  // The body is an empty object, sent as "{}".
  auto resp = send(ctx, "POST", "/_tavo/leave", nlohmann::ordered_json::object());
  if (!resp) return resp.error();
  return checkStatus("leave", *resp);
}

}  // namespace tavo::server
