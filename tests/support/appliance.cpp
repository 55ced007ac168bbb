/*
 * Runs the Python appliance as a child process in a fresh temporary folder and drives it over its
 * HTTP control API. Start launches it, polls until appliance.json appears, copies the URLs,
 * control token and CA paths out of that file and only then builds the HTTP client. Call is the
 * single path for every control request: it adds the bearer token and turns any status other than
 * 200 into an error. The remaining methods are thin wrappers over Call. The destructor drops the
 * client, kills and reaps the process, and removes the folder.
 */
#include "support/appliance.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/context.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"
#include "support/tempdir.h"

namespace tavo::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string logTail(const std::string& dir) {
  auto log = os::ReadFile(os::JoinPath(dir, "appliance.log"));
  if (!log) return "(no log)";
  // Keeps only the last 4000 bytes so a startup failure message stays bounded; a 10000-byte log is
  // cut to bytes 6000 onward.
  return log->size() > 4000 ? log->substr(log->size() - 4000) : *log;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // Headers are scanned in order and compared without regard to case, so the first match wins
    // when a name repeats.
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Error WriteFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // A failure to open or to write leaves the stream's state bad, and that state is checked only
  // after close, so both cases end up here.
  if (!f) return Error::New(fmt::format("writing {} failed", path));
  return {};
}

Result<std::unique_ptr<Appliance>> Appliance::Start() {
  // The constructor is private, so make_unique cannot reach it and plain new is used.
  std::unique_ptr<Appliance> a(new Appliance());
  auto dir = MakeTempDir("tavo-appliance");
  if (!dir) return dir.error();
  a->dir_ = *dir;

  ProcessSpec spec;
  spec.program = TAVO_PYTHON;
  spec.args = {
      "-B",     "-m",        "appliance",      "--data", a->dir_,
      "--host", "127.0.0.1", "--watch-parent", "--log",  os::JoinPath(a->dir_, "appliance.log")};
  spec.dir = TAVO_TOOLS_DIR;
  auto proc = tavo::Start(Context::Background(), std::move(spec));
  if (!proc) return Errorf("starting the appliance: {}", proc.error());
  a->proc_.emplace(std::move(*proc));

  // The appliance writes appliance.json once every listener is up.
  const std::string infoPath = os::JoinPath(a->dir_, "appliance.json");
  const auto deadline = SteadyClock::now() + 60s;
  // Seeded with an error so the loop runs; the file is read again every 20 ms until it exists or
  // 60 seconds pass.
  Result<std::string> text = Error::New("not yet");
  while (!(text = os::ReadFile(infoPath))) {
    if (SteadyClock::now() > deadline) {
      return Error::New(fmt::format("the appliance did not start:\n{}", logTail(a->dir_)));
    }
    Sleep(Context::Background(), 20ms);
  }
  auto info = ParseJSON(*text);
  if (!info) return Errorf("appliance.json: {}", info.error());
  a->info_ = std::move(*info);
  // Any missing key leaves the matching member as an empty string.
  a->writeBase_ = a->info_.value("writeBaseUrl", "");
  a->controlURL_ = a->info_.value("controlUrl", "");
  a->controlToken_ = a->info_.value("controlToken", "");
  a->caPath_ = a->info_.value("caPath", "");
  a->foreignCAPath_ = a->info_.value("foreignCaPath", "");

  http::Options opts;
  opts.timeout = 30s;
  auto client = http::Client::New(opts);
  if (!client) return client.error();
  a->control_.emplace(std::move(*client));
  return a;
}

Appliance::~Appliance() {
  // The client is released first; the process is then killed and waited on so that it is reaped
  // before its folder is removed.
  control_.reset();
  if (proc_) {
    proc_->Kill();
    (void)proc_->Wait();
    proc_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside the destructor; a failure is
    // ignored.
    fs::remove_all(dir_, ec);
  }
}

// Yields 0 when the listener has no entry in ports.
int Appliance::Port(const std::string& listener) const { return info_["ports"].value(listener, 0); }

Result<nlohmann::json> Appliance::Call(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body) {
  http::Request req;
  req.method = std::string(method);
  // The path is appended verbatim, so any query must arrive already formatted.
  req.url = controlURL_ + std::string(path);
  req.header.push_back({"Authorization", "Bearer " + controlToken_});
  if (body) {
    req.body = EncodeCompact(*body);
    req.header.push_back({"Content-Type", "application/json"});
  }
  auto resp = control_->Do(Context::Background(), std::move(req));
  if (!resp) return resp.error();
  // The body read is capped at 64 << 20 bytes, that is 67,108,864.
  auto text = resp->ReadAll(64 << 20);
  if (!text) return text.error();
  if (resp->StatusCode() != 200) {
    return Error::New(fmt::format("control {} {}: {}: {}", method, path, resp->Status(), *text));
  }
  return ParseJSON(*text);
}

Error Appliance::SetState(const nlohmann::json& values) {
  return Call("PATCH", "/control/state", values).err();
}

Error Appliance::AddRule(const nlohmann::json& rule) {
  return Call("POST", "/control/rules", rule).err();
}

Error Appliance::ClearRules() { return Call("DELETE", "/control/rules").err(); }

Error Appliance::ClearRequests() { return Call("DELETE", "/control/requests").err(); }

// The `since` value goes into the query as a number; each record keeps the seq the appliance
// assigned to it.
Result<std::vector<RecordedRequest>> Appliance::Requests(std::int64_t since) {
  auto list = Call("GET", fmt::format("/control/requests?since={}", since));
  if (!list) return list.error();
  std::vector<RecordedRequest> out;
  for (const auto& r : *list) {
    RecordedRequest rec;
    rec.seq = r.value("seq", std::int64_t{0});
    rec.listener = r.value("listener", "");
    rec.method = r.value("method", "");
    rec.path = r.value("path", "");
    // Each header arrives as a two-element array, name then value, and keeps its order.
    for (const auto& h : r["headers"]) rec.headers.push_back({h[0], h[1]});
    auto body = crypto::Base64Decode(r.value("bodyBase64", ""));
    // One undecodable body fails the whole list.
    if (!body) return body.error();
    rec.body = std::move(*body);
    // A null or absent clientSerial or peer leaves the field empty.
    if (r["clientSerial"].is_string()) rec.clientSerial = r["clientSerial"];
    if (r["peer"].is_string()) rec.peer = r["peer"];
    out.push_back(std::move(rec));
  }
  return out;
}

Result<IssuedCert> Appliance::Issue(std::string_view commonName, std::string_view keyType,
                                    std::string_view issuer, std::string_view clientID) {
  nlohmann::json body{{"commonName", commonName}, {"keyType", keyType}, {"issuer", issuer}};
  // An empty clientID leaves the key out of the request, which asks for a new client rather than
  // another certificate of an existing one.
  if (!clientID.empty()) body["clientId"] = clientID;
  auto r = Call("POST", "/control/certificates", body);
  if (!r) return r.error();
  return IssuedCert{r->value("certPem", ""), r->value("keyPem", ""), r->value("serial", ""),
                    r->value("clientId", "")};
}

Error Appliance::WaitReleased(std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto mounts = Call("GET", "/control/mounts");
    if (!mounts) return mounts.error();
    // An empty list means everything is released; at least one check happens before the deadline
    // is consulted.
    if (mounts->empty()) return {};
    if (SteadyClock::now() > deadline) {
      return Error::New(fmt::format("still mounted after {}ms: {}", limit.count(), mounts->dump()));
    }
    Sleep(Context::Background(), 50ms);
  }
}

}  // namespace tavo::testsupport
