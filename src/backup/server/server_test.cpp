/*
 * Runs the Client against testsupport's Appliance, a local write server. The appliance records
 * each request with its listener, method, path, headers, body, client certificate serial and peer.
 * It answers from state set through SetState and control calls, or from per-path rules. A rule can
 * give a status, reason, headers, body or JSON, a delay or a use count, or an action that closes,
 * streams or truncates. The fixture has the appliance issue a certificate and writes the three
 * identity files the config points at. Most tests are case tables that clear recorded requests or
 * rules first, so each check sees only its own request. operations() pairs short names with a call
 * and its path, so rules can be hung on one operation.
 */
#include "backup/server/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/crypto.h"
#include "common/os.h"
#include "common/version.h"
#include "support/appliance.h"
#include "support/matchers.h"

namespace tavo::server {
namespace {

using testsupport::IsOk;

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::Appliance;

// A PEM certificate request for a new RSA key, as the agent makes one.
std::string makeCSR(const std::string& cn) {
  // A 2048-bit RSA key through OpenSSL. The unique_ptrs free everything on each return, and a
  // failed allocation or signature yields an empty string, which callers assert against.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !req || !bio) return {};
  // Only the common name is set; a length of -1 makes OpenSSL measure the text up to its
  // terminating null.
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return {};
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before bio is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    const std::string dir = appliance_->Dir();
    cfg_.WriteBaseURL = appliance_->WriteBaseURL();
    cfg_.CAPath = appliance_->CAPath();
    // All three identity paths are filled, so New takes the combined file unless a case clears it.
    cfg_.CertPath = dir + "/client.crt";
    cfg_.KeyPath = dir + "/client.key";
    cfg_.TLSClientPath = dir + "/client.pem";
    // The serial of this first certificate is what the request records are compared with.
    issued_ = installIdentity("agent");
  }

  // Issues a certificate and writes the three identity files, as enrolment
  // and renewal leave them.
  testsupport::IssuedCert installIdentity(const std::string& cn) {
    auto issued = appliance_->Issue(cn);
    EXPECT_TRUE(issued) << issued.error().Text();
    if (!issued) return {};
    // WriteFile returns an Error that is empty on success, hence EXPECT_FALSE.
    EXPECT_FALSE(testsupport::WriteFile(cfg_.CertPath, issued->certPEM));
    EXPECT_FALSE(testsupport::WriteFile(cfg_.KeyPath, issued->keyPEM));
    // The combined file is the certificate followed by the key.
    EXPECT_FALSE(testsupport::WriteFile(cfg_.TLSClientPath, issued->certPEM + issued->keyPEM));
    return *issued;
  }

  Client newClient(ClientOptions opts = {}) {
    auto c = Client::New(cfg_, opts);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  void rule(const json& r) {
    // Adds a rule to those already installed; tests that need a single rule call ClearRules first.
    Error err = appliance_->AddRule(r);
    ASSERT_FALSE(err) << err.Text();
  }

  std::vector<testsupport::RecordedRequest> requests() {
    auto r = appliance_->Requests();
    EXPECT_TRUE(r) << r.error().Text();
    // On failure an empty list, so the size checks that follow fail.
    return r ? *r : std::vector<testsupport::RecordedRequest>{};
  }

  std::unique_ptr<Appliance> appliance_;
  config::Config cfg_;
  testsupport::IssuedCert issued_;
};

const Context bg = Context::Background();

// Every operation with typical arguments, by name; the path it uses.
struct Op {
  std::string path;
  std::function<Error(Client&)> call;
};
// Shared by the status, redirect and malformed-answer tests, which look up the path to hang a rule
// on and the call to run.
std::map<std::string, Op> operations() {
  return {
      {"password", {"/_tavo/password", [](Client& c) { return c.Password(bg).err(); }}},
      {"schedule", {"/_tavo/schedule", [](Client& c) { return c.Schedule(bg).err(); }}},
      {"commands", {"/_tavo/commands", [](Client& c) { return c.Commands(bg).err(); }}},
      {"report",
       {"/_tavo/commands/cmd-1/result",
        [](Client& c) { return c.ReportCommand(bg, "cmd-1", "done", nullptr, ""); }}},
      {"start", {"/_tavo/jobs", [](Client& c) { return c.StartJob(bg, "day", "", "").err(); }}},
      {"keepalive",
       {"/_tavo/jobs/job-x/keepalive", [](Client& c) { return c.Keepalive(bg, "job-x").err(); }}},
      {"end",
       {"/_tavo/jobs/job-x/end",
        [](Client& c) { return c.EndJob(bg, "job-x", "success", nullptr, "").err(); }}},
      {"estimate", {"/_tavo/estimate", [](Client& c) { return c.Estimate(bg, "day", "").err(); }}},
      {"mount", {"/_tavo/mount", [](Client& c) { return c.Mount(bg, "s1").err(); }}},
      {"release", {"/_tavo/release", [](Client& c) { return c.Release(bg, "s1"); }}},
      {"renew", {"/_tavo/renew", [](Client& c) { return c.Renew(bg, "csr").err(); }}},
      {"leave", {"/_tavo/leave", [](Client& c) { return c.Leave(bg); }}},
  };
}

// Each case changes the config, and New must either work or fail with the given prefix before any
// request is sent.
TEST_F(ServerTest, NewFailsEarly) {
  const std::string dir = appliance_->Dir();
  // A file with only a certificate and one with no PEM block at all, for the failing cases.
  ASSERT_FALSE(testsupport::WriteFile(dir + "/cert-only.pem", issued_.certPEM));
  ASSERT_FALSE(testsupport::WriteFile(dir + "/junk.crt", "not a certificate\n"));
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::string wantPrefix;  // empty: New succeeds
    // Whether the error must still count as file-not-found after wrapping, so a missing file can
    // be told from a bad one.
    bool wantNotExist;
  };
  const std::vector<Case> cases = {
      {"combined file", [](config::Config&) {}, "", false},
      {"combined file preferred",
       [&](config::Config& c) { c.CertPath = c.KeyPath = dir + "/none"; }, "", false},
      {"separate files", [](config::Config& c) { c.TLSClientPath.clear(); }, "", false},
      {"missing certificate",
       [&](config::Config& c) {
         c.TLSClientPath.clear();
         // With the combined path cleared the separate paths are read, and this one is missing.
         c.CertPath = dir + "/none.crt";
       },
       "load client cert/key: ", true},
      {"combined file without key",
       [&](config::Config& c) { c.TLSClientPath = dir + "/cert-only.pem"; },
       "load client cert/key: found a certificate rather than a private key", false},
      {"missing CA", [&](config::Config& c) { c.CAPath = dir + "/none-ca.crt"; },
       "read CA: ", true},
      {"CA without certificate", [&](config::Config& c) { c.CAPath = dir + "/junk.crt"; },
       "invalid CA certificate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    c.change(cfg);
    auto client = Client::New(cfg);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(client) << client.error().Text();
      // Password succeeding shows the loaded identity passes the handshake.
      EXPECT_TRUE(client->Password(bg)) << "the client works";
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Text().starts_with(c.wantPrefix)) << client.error().Text();
    EXPECT_EQ(IsNotExist(client.error()), c.wantNotExist);
  }
}

// Checks method, path, header names and order, body text and client certificate of each request.
TEST_F(ServerTest, RequestsAreExact) {
  ASSERT_TRUE(
      appliance_->Call("POST", "/control/commands", json{{"id", "cmd-1"}, {"command", "listdir"}}));
  ASSERT_TRUE(
      appliance_->Call("POST", "/control/commands", json{{"id", "cmd-2"}, {"command", "restore"}}));
  // A start answer with a job id, so StartJob returns without error.
  ASSERT_FALSE(appliance_->SetState({{"startAnswer", {{"jobId", "job-x"}, {"repoPath", "/r"}}}}));
  ordered_json result;
  result["dirs"] = {"<&>"};
  result["path"] = "/";
  ordered_json stats;  // a record's own key order survives inside the sorted body
  stats["files_new"] = 2;
  stats["files_changed"] = 0;
  stats["bytes_added"] = 10;
  stats["snapshot_id"] = "s";
  stats["duration"] = 1.5;
  // A real certificate request, so renewal succeeds and only the request itself is being checked.
  const std::string csr = makeCSR("agent");
  ASSERT_FALSE(csr.empty());
  struct Case {
    std::string name;
    std::function<Error(Client&)> call;
    std::string method, path;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"password", [](Client& c) { return c.Password(bg).err(); }, "GET", "/_tavo/password",
       std::nullopt},
      {"schedule", [](Client& c) { return c.Schedule(bg).err(); }, "GET", "/_tavo/schedule",
       std::nullopt},
      {"commands", [](Client& c) { return c.Commands(bg).err(); }, "GET", "/_tavo/commands",
       std::nullopt},
      {"report with a result",
       [&](Client& c) { return c.ReportCommand(bg, "cmd-1", "done", result, ""); }, "POST",
       "/_tavo/commands/cmd-1/result",
       R"({"error":"","result":{"dirs":["\u003c\u0026\u003e"],"path":"/"},"status":"done"})"},
      {"report without a result",
       [](Client& c) { return c.ReportCommand(bg, "cmd-2", "error", nullptr, "boom"); }, "POST",
       "/_tavo/commands/cmd-2/result", R"({"error":"boom","result":null,"status":"error"})"},
      {"start job, kind only", [](Client& c) { return c.StartJob(bg, "day", "", "").err(); },
       "POST", "/_tavo/jobs", R"({"kind":"day"})"},
      {"start job, every key",
       [](Client& c) { return c.StartJob(bg, "week", "s1", "2025-01-31").err(); }, "POST",
       "/_tavo/jobs", R"({"cycleDate":"2025-01-31","kind":"week","storageId":"s1"})"},
      {"keepalive", [](Client& c) { return c.Keepalive(bg, "job-x").err(); }, "POST",
       "/_tavo/jobs/job-x/keepalive", "{}"},
      {"end job", [&](Client& c) { return c.EndJob(bg, "job-x", "ok", stats, "").err(); }, "POST",
       "/_tavo/jobs/job-x/end",
       R"({"error":"","stats":{"files_new":2,"files_changed":0,"bytes_added":10,)"
       R"("snapshot_id":"s","duration":1.5},"status":"ok"})"},
      {"estimate", [](Client& c) { return c.Estimate(bg, "month", "").err(); }, "POST",
       "/_tavo/estimate", R"({"kind":"month"})"},
      {"estimate with storage", [](Client& c) { return c.Estimate(bg, "ds", "s2").err(); }, "POST",
       "/_tavo/estimate", R"({"kind":"ds","storageId":"s2"})"},
      {"mount", [](Client& c) { return c.Mount(bg, "s1").err(); }, "POST", "/_tavo/mount",
       R"({"storageId":"s1"})"},
      {"release", [](Client& c) { return c.Release(bg, "s1"); }, "POST", "/_tavo/release",
       R"({"storageId":"s1"})"},
      {"renew", [&](Client& c) { return c.Renew(bg, csr).err(); }, "POST", "/_tavo/renew",
       ordered_json{{"csrPem", csr}}.dump()},
      {"leave", [](Client& c) { return c.Leave(bg); }, "POST", "/_tavo/leave", "{}"},
  };
  Client client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty record, so exactly one request must appear.
    ASSERT_FALSE(appliance_->ClearRequests());
    // The appliance refuses bodies that break the contract, so success
    // already says much; the record says the rest.
    Error err = c.call(client);
    EXPECT_FALSE(err) << err.Text();
    const auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, c.path);
    // "dev" is the version while none is published, and the platform text is that of a Linux
    // x86-64 build.
    EXPECT_EQ(got[0].Header("User-Agent"), "tavo-agent/dev (linux/amd64)");
    std::vector<std::string> names;
    for (const auto& h : got[0].headers) names.push_back(h.name);
    if (c.body) {
      EXPECT_EQ(got[0].body, *c.body);
      EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
      // Names and order are exact: no header beyond these reaches the server.
      EXPECT_EQ(names,
                (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length"}));
    } else {
      EXPECT_EQ(got[0].body, "");
      EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));
    }
    // The server saw the certificate issued in SetUp.
    EXPECT_EQ(got[0].clientSerial, issued_.serial);
  }
}

TEST_F(ServerTest, UserAgent) {
  Client client = newClient();
  struct Case {
    std::string name, version, restic, want;
  };
  const std::vector<Case> cases = {
      {"nothing set", "", "", "tavo-agent/dev (linux/amd64)"},
      {"restic known", "", "0.17.3", "tavo-agent/dev (linux/amd64; restic 0.17.3)"},
      {"released build", "1.5.0", "0.17.3", "tavo-agent/1.5.0 (linux/amd64; restic 0.17.3)"},
      {"restic set to nothing", "1.5.0", "", "tavo-agent/1.5.0 (linux/amd64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version is process-wide; it is set back to empty after the loop so later tests see "dev"
    // again.
    PublishVersion(c.version);
    // An empty restic version drops the restic part, as the last case shows.
    client.SetResticVersion(c.restic);
    ASSERT_FALSE(appliance_->ClearRequests());
    ASSERT_TRUE(client.Password(bg));
    const auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("User-Agent"), c.want);
  }
  PublishVersion("");
}

// Sets an answer for every operation on the appliance and checks each one decodes field by field.
TEST_F(ServerTest, DecodesAnswers) {
  ASSERT_FALSE(appliance_->SetState({
      {"password", "  pass word\n"},
      {"schedule", {{"weekdays", 31}, {"backupTime", "22:00"}, {"monthlyEnabled", true}, {"x", 1}}},
      {"timezone", "Europe/Rome"},
      {"backupPaths", {"C:\\Users", "D:\\"}},
      {"backupExcludes", {"C:\\Users\\Public"}},
      {"startAnswer",
       {{"jobId", "job-7"},
        {"repoPath", "/repos/a"},
        {"waiting", true},
        {"reason", "busy"},
        {"closed", true},
        {"extra", "ignored"}}},
      {"estimateAnswer",
       {{"repoPath", "/repos/e"}, {"storageId", "s9"}, {"waiting", true}, {"reason", "r"}}},
      {"mountAnswer", {{"waiting", true}}},
      {"endAnswer", {{"final", true}, {"retryAfterMinutes", 45}}},
  }));
  ASSERT_TRUE(appliance_->Call(
      "POST", "/control/commands",
      json{{"id", "c1"}, {"command", "browse"}, {"params", {{"path", "C:\\"}, {"depth", 2}}}}));
  Client client = newClient();

  // The password comes back byte for byte, spaces and newline kept.
  EXPECT_EQ(client.Password(bg).value_or("?"), "  pass word\n");

  auto sched = client.Schedule(bg);
  ASSERT_TRUE(sched) << sched.error().Text();
  ASSERT_TRUE(sched->Settings);
  EXPECT_EQ(sched->Settings->Weekdays, 31);
  EXPECT_EQ(sched->Settings->BackupTime, "22:00");
  EXPECT_TRUE(sched->Settings->MonthlyEnabled);
  EXPECT_EQ(sched->TimeZone, "Europe/Rome");
  EXPECT_EQ(sched->Sources, (Sources{{"C:\\Users", "D:\\"}, {"C:\\Users\\Public"}}));

  auto cmds = client.Commands(bg);
  ASSERT_TRUE(cmds) << cmds.error().Text();
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ((*cmds)[0].ID, "c1");
  EXPECT_EQ((*cmds)[0].Command, "browse");
  EXPECT_EQ((*cmds)[0].Params.at("path"), "C:\\");
  EXPECT_EQ((*cmds)[0].Params.at("depth"), 2);

  auto start = client.StartJob(bg, "day", "", "");
  ASSERT_TRUE(start) << start.error().Text();
  // Fields in declaration order: job id, repo path, waiting, reason, closed.
  EXPECT_EQ(*start, (StartResult{"job-7", "/repos/a", true, "busy", true}));

  auto keep = client.Keepalive(bg, "job-7");
  ASSERT_TRUE(keep) << keep.error().Text();
  EXPECT_FALSE(*keep);
  // Marks the job aborted on the appliance, so the next keepalive answers abort true.
  ASSERT_TRUE(appliance_->Call("POST", "/control/jobs/job-7/abort"));
  keep = client.Keepalive(bg, "job-7");
  ASSERT_TRUE(keep) << keep.error().Text();
  EXPECT_TRUE(*keep);

  const ordered_json stats = {{"files_new", 0},
                              {"files_changed", 0},
                              {"bytes_added", 0},
                              {"snapshot_id", ""},
                              {"duration", 0}};
  auto end = client.EndJob(bg, "job-7", "ok", stats, "");
  ASSERT_TRUE(end) << end.error().Text();
  // Final, RetryAfterMinutes and Known are set; Unreadable stays false.
  EXPECT_EQ(*end, (EndResult{true, 45, true}));

  auto est = client.Estimate(bg, "day", "");
  ASSERT_TRUE(est) << est.error().Text();
  EXPECT_EQ(*est, (RepoMount{"/repos/e", "s9", true, "r"}));

  EXPECT_EQ(client.Mount(bg, "s9").value_or(false), true);
  // A storage that waits is not mounted; one that does not is, until released.
  ASSERT_FALSE(appliance_->SetState({{"mountAnswer", nullptr}}));
  // With mountAnswer null the answer has no waiting flag, which reads as false; value_or(true)
  // makes a failed call fail the check.
  EXPECT_EQ(client.Mount(bg, "s9").value_or(true), false);
  // Release succeeds for the storage the previous mount holds.
  EXPECT_FALSE(client.Release(bg, "s9"));

  auto renewed = client.Renew(bg, makeCSR("agent"));
  ASSERT_TRUE(renewed) << renewed.error().Text();
  auto cert = crypto::Certificate::ParsePEM(renewed->CertPem);
  ASSERT_TRUE(cert) << cert.error().Text();
  EXPECT_EQ(cert->CommonName(), "agent");
  // The CA in the answer is the appliance's own CA file.
  EXPECT_EQ(renewed->CaPem, os::ReadFile(appliance_->CAPath()).value_or("?"));
  EXPECT_FALSE(renewed->NotAfter.empty());

  EXPECT_FALSE(client.Leave(bg));
  auto state = appliance_->Call("GET", "/control/state");
  ASSERT_THAT(state, IsOk());
  // Leave is seen through the appliance's control state.
  EXPECT_EQ((*state)["left"], true);
}

TEST_F(ServerTest, StatusChecks) {
  // 600 bytes: two spaces, 510 'a', 88 'b'. Only 512 are read, two spaces and 510 'a', and
  // trimming removes the spaces, giving the expected text.
  const std::string longBody = "  " + std::string(510, 'a') + std::string(88, 'b');
  struct Case {
    std::string name, op;
    json rule;            // status, reason, body, json
    std::string wantErr;  // empty: success
  };
  // The 201 cases separate the 200-only operations from those that take any 2xx; "200-only ignores
  // the body" shows only200 adds no body text.
  const std::vector<Case> cases = {
      {"201 refused by start job",
       "start",
       {{"status", 201}, {"json", json::object()}},
       "start job: 201 Created"},
      {"201 refused by schedule",
       "schedule",
       {{"status", 201}, {"json", json::object()}},
       "schedule: 201 Created"},
      {"201 refused by commands",
       "commands",
       {{"status", 201}, {"json", json::object()}},
       "commands: 201 Created"},
      {"201 refused by password",
       "password",
       {{"status", 201}, {"body", "pw"}},
       "password: 201 Created"},
      {"200-only ignores the body",
       "password",
       {{"status", 500}, {"body", "details"}},
       "password: 500 Internal Server Error"},
      {"201 accepted by mount", "mount", {{"status", 201}, {"json", {{"waiting", false}}}}, ""},
      {"201 accepted by release", "release", {{"status", 201}, {"body", ""}}, ""},
      {"blank body",
       "mount",
       {{"status", 503}, {"body", " \n\t "}},
       "mount: 503 Service Unavailable"},
      {"404 on mount is ordinary",
       "mount",
       {{"status", 404}, {"body", "no such storage\n"}},
       "mount: 404 Not Found: no such storage"},
      {"cut to 512 bytes, then trimmed",
       "release",
       {{"status", 409}, {"body", longBody}},
       "release: 409 Conflict: " + std::string(510, 'a')},
      {"reason as received",
       "mount",
       {{"status", 409}, {"reason", "Storage Busy"}},
       "mount: 409 Storage Busy"},
      {"report command",
       "report",
       {{"status", 400}, {"json", {{"error", "bad"}}}},
       R"(report command: 400 Bad Request: {"error": "bad"})"},
      {"keepalive", "keepalive", {{"status", 500}}, "keepalive: 500 Internal Server Error"},
      {"end job",
       "end",
       {{"status", 502}, {"body", "gateway"}},
       "end job: 502 Bad Gateway: gateway"},
      {"estimate", "estimate", {{"status", 503}}, "estimate: 503 Service Unavailable"},
      {"renew", "renew", {{"status", 500}, {"body", "x"}}, "renew: 500 Internal Server Error: x"},
      {"leave", "leave", {{"status", 403}, {"body", "no"}}, "leave: 403 Forbidden: no"},
      {"mount held", "mount", {{"status", 409}, {"body", "held"}}, "mount: 409 Conflict: held"},
  };
  const auto ops = operations();
  Client client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->ClearRules());
    json r = c.rule;
    // The rule is bound to the path of the operation under test.
    r["path"] = ops.at(c.op).path;
    rule(r);
    Error err = ops.at(c.op).call(client);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.wantErr);
      // A 4xx answer of a 2xx endpoint is a refusal: sending it again changes nothing.
      const int code = c.rule.value("status", 0);
      // The 200-only operations never add a sentinel. Start job is 200-only too, but its one case
      // here is a 201, for which the formula already gives false.
      const bool twoxx = c.op != "password" && c.op != "schedule" && c.op != "commands";
      EXPECT_EQ(Is(err, ErrRefused), twoxx && code >= 400 && code <= 499);
      // A 409 carries both sentinels, any other 4xx only ErrRefused.
      EXPECT_EQ(Is(err, ErrConflict), twoxx && code == 409);
    }
  }
}

// The pool is the only trust root: no redirect is followed, not to another
// path and above all not to plain HTTP, where the repository password and the
// request bodies would go out without TLS.
TEST_F(ServerTest, FollowsNoRedirects) {
  // The appliance's plain-HTTP listener, where a followed redirect would send the request without
  // TLS.
  const std::string plain = fmt::format("http://127.0.0.1:{}", appliance_->Port("enroll-http"));
  struct Case {
    std::string name;
    std::string op;
    int status;
    std::string location;
    std::string wantErr;
  } cases[] = {
      {"password to plain HTTP", "password", 302, plain + "/_tavo/password", "password: 302 Found"},
      {"a body to plain HTTP", "mount", 307, plain + "/_tavo/mount",
       "mount: 307 Temporary Redirect"},
      {"another path", "password", 301, "/moved/password", "password: 301 Moved Permanently"},
  };
  auto ops = operations();
  Client client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->ClearRequests());
    const Op& op = ops.at(c.op);
    // A one-time redirect rule on the operation's own path.
    rule({{"path", op.path},
          {"status", c.status},
          {"headers", {{"Location", c.location}}},
          {"times", 1}});
    // A target that would answer if the redirect to another path were followed.
    rule({{"path", "/moved/password"}, {"body", "elsewhere"}, {"times", 1}});
    EXPECT_EQ(op.call(client).Text(), c.wantErr);
    const auto reqs = requests();
    // Only the first request exists, and it came in on the TLS write listener, so the Location was
    // not followed.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].listener, "write");
    EXPECT_EQ(reqs[0].path, op.path);
    // Cleared so the next case's rules do not pile onto these.
    ASSERT_FALSE(appliance_->ClearRules());
  }
}

// Answers that particular operations turn into results rather than ordinary errors.
TEST_F(ServerTest, SpecialAnswers) {
  Client client = newClient();
  // Replaces all rules with one rule for the given path.
  auto answer = [&](const std::string& path, json r) {
    EXPECT_FALSE(appliance_->ClearRules());
    r["path"] = path;
    rule(r);
  };
  {
    SCOPED_TRACE("keepalive 404: the job is gone");
    answer("/_tavo/jobs/j/keepalive", {{"status", 404}, {"body", "unknown job"}});
    auto abort = client.Keepalive(bg, "j");
    ASSERT_TRUE(abort) << abort.error().Text();
    EXPECT_TRUE(*abort);
  }
  struct EndCase {
    std::string name;
    json rule;
    EndResult want;
  };
  // Each EndJob case succeeds; the record tells whether the answer was readable, and 204 is the
  // one answer that is neither known nor unreadable.
  for (const auto& c : std::vector<EndCase>{
           {"204", {{"status", 204}}, {}},
           {"not JSON", {{"body", "<html>oops</html>"}}, {.Unreadable = true}},
           {"wrong type",
            {{"json", {{"final", "yes"}, {"retryAfterMinutes", 5}}}},
            {.Unreadable = true}},
           {"empty", {{"body", ""}}, {.Unreadable = true}},
           {"readable, with trailing text",
            {{"body", R"({"final":true,"retryAfterMinutes":30} and more)"}},
            {.Final = true, .RetryAfterMinutes = 30, .Known = true}},
           {"readable, empty object",
            {{"status", 202}, {"json", json::object()}},
            {.Known = true}},
       }) {
    SCOPED_TRACE("end job: " + c.name);
    answer("/_tavo/jobs/j/end", c.rule);
    auto end = client.EndJob(bg, "j", "success", nullptr, "");
    ASSERT_TRUE(end) << end.error().Text();
    EXPECT_EQ(*end, c.want);
  }
  {
    SCOPED_TRACE("renew 404");
    answer("/_tavo/renew", {{"status", 404}});
    auto r = client.Renew(bg, "csr");
    ASSERT_FALSE(r);
    // The 404 becomes the sentinel itself, with its own text and no "renew:" prefix.
    EXPECT_TRUE(Is(r.error(), ErrRenewUnsupported));
    EXPECT_EQ(r.error().Text(), "the server does not renew certificates");
  }
  {
    SCOPED_TRACE("renew without certificate");
    // An empty certPem is refused even though the JSON decodes.
    answer("/_tavo/renew", {{"json", {{"caPem", "x"}, {"certPem", ""}}}});
    auto r = client.Renew(bg, "csr");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "renew: no certificate in the answer");
  }
}

// Answers that cannot be decoded or arrive broken must each give an error, and the client must
// stay usable afterwards.
TEST_F(ServerTest, MalformedAndHostileAnswers) {
  Client client = newClient();
  const auto ops = operations();
  struct Case {
    std::string name, op;
    json rule;
    std::string wantPrefix;  // of the error text
  };
  const std::string base = appliance_->WriteBaseURL();
  // Schedule, commands and start job errors carry no prefix of their own, while keepalive, mount,
  // estimate and renew add the operation name; a broken connection gives the HTTP client's error,
  // which starts with method and URL.
  const std::vector<Case> cases = {
      {"schedule: garbage, unwrapped", "schedule", {{"body", "garbage"}}, "json: "},
      {"schedule: wrong type", "schedule", {{"json", {{"schedule", "daily"}}}}, "json: "},
      {"commands: not a list", "commands", {{"json", {{"commands", {{"id", 1}}}}}}, "json: "},
      {"start job: truncated object", "start", {{"body", R"({"jobId":"x")"}}, "json: "},
      {"keepalive: garbage", "keepalive", {{"body", "<html>"}}, "keepalive: json: "},
      {"mount: empty", "mount", {{"body", ""}}, "mount: json: "},
      {"estimate: wrong type", "estimate", {{"json", {{"waiting", "no"}}}}, "estimate: json: "},
      {"renew: garbage", "renew", {{"body", "]"}}, "renew: json: "},
      {"renew: more than 1 MiB",
       "renew",
       {{"json", {{"certPem", std::string(1100000, 'c')}}}},
       "renew: json: "},
      {"commands: a huge body",
       "commands",
       {{"action", "stream"}, {"bodySize", 40 << 20}, {"fill", "["}},
       "json: "},
      {"password: connection closed",
       "password",
       {{"action", "close"}},
       "Get \"" + base + "/_tavo/password\": "},
      {"mount: connection closed",
       "mount",
       {{"action", "close"}},
       "Post \"" + base + "/_tavo/mount\": "},
      {"schedule: body cut short",
       "schedule",
       {{"action", "truncate"}, {"json", {{"timezone", "UTC"}}}, {"truncateAt", 5}},
       "Get \"" + base + "/_tavo/schedule\": "},
      {"keepalive: body cut short",
       "keepalive",
       {{"action", "truncate"}, {"body", R"({"abort": false})"}, {"truncateAt", 5}},
       "keepalive: Post \"" + base + "/_tavo/jobs/job-x/keepalive\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->ClearRules());
    json r = c.rule;
    r["path"] = ops.at(c.op).path;
    rule(r);
    Error err = ops.at(c.op).call(client);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.wantPrefix)) << err.Text();
  }
  {
    SCOPED_TRACE("a value complete before the connection broke counts");
    ASSERT_FALSE(appliance_->ClearRules());
    // Example: `{"abort":true}` is 14 bytes and the cut comes at 16, so the value is complete and
    // the broken connection is ignored.
    rule({{"path", "/_tavo/jobs/j/keepalive"},
          {"action", "truncate"},
          {"body", R"({"abort":true}            )"},
          {"truncateAt", 16}});
    auto abort = client.Keepalive(bg, "j");
    ASSERT_TRUE(abort) << abort.error().Text();
    EXPECT_TRUE(*abort);
  }
  // After all the broken answers the same client still works.
  EXPECT_TRUE(client.Password(bg)) << "the client stays usable";
}

TEST_F(ServerTest, ResetConnectionsPresentsTheRenewedCertificate) {
  Client client = newClient();
  // Opens a connection that stays idle after the answer.
  ASSERT_TRUE(client.Password(bg));
  // Replaces the identity files on disk with a new certificate.
  const auto renewed = installIdentity("agent");
  // Without a reset the idle connection (and its old certificate) is reused.
  ASSERT_TRUE(client.Password(bg));
  client.ResetConnections();
  ASSERT_TRUE(client.Password(bg));
  const auto got = requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].clientSerial, issued_.serial);
  EXPECT_EQ(got[1].clientSerial, issued_.serial);
  // The same peer address means the idle connection was reused, old certificate and all.
  EXPECT_EQ(got[1].peer, got[0].peer);
  EXPECT_EQ(got[2].clientSerial, renewed.serial);
  // A new connection, and with it a handshake that loaded the renewed certificate.
  EXPECT_NE(got[2].peer, got[1].peer);
}

TEST_F(ServerTest, BrokenCertificateOnDiskFailsTheHandshake) {
  Client client = newClient();
  // The combined file no longer holds a certificate.
  ASSERT_FALSE(testsupport::WriteFile(cfg_.TLSClientPath, "gone\n"));
  // Drops idle connections so the next request must handshake and load the file.
  client.ResetConnections();
  auto pw = client.Password(bg);
  ASSERT_FALSE(pw);
  // The load error appears inside the request's error, with the prefix New would give.
  EXPECT_NE(pw.error().Text().find(": load client cert/key: "), std::string::npos)
      << pw.error().Text();
  // Once the file is good again, so is the client.
  installIdentity("agent");
  // The next handshake loads the file again, so writing a good identity is enough.
  EXPECT_TRUE(client.Password(bg));
}

TEST_F(ServerTest, TimeLimitAndCancellation) {
  EXPECT_EQ(ClientOptions{}.Timeout, 30s);
  // The password answer is held back, so neither case can succeed by waiting for it.
  rule({{"path", "/_tavo/password"}, {"delay", 60}});
  const auto started = SteadyClock::now();
  {
    SCOPED_TRACE("time limit");
    // A 500 ms limit ends the request with http::ErrTimeout.
    Client client = newClient(ClientOptions{500ms});
    auto pw = client.Password(bg);
    ASSERT_FALSE(pw);
    EXPECT_TRUE(Is(pw.error(), http::ErrTimeout)) << pw.error().Text();
  }
  {
    SCOPED_TRACE("cancellation");
    Client client = newClient();
    auto [ctx, cancel] = WithCancel(bg);
    // Cancels the context from another thread 200 ms after the request starts.
    std::thread canceller([cancel = cancel] {
      Sleep(Context::Background(), 200ms);
      cancel();
    });
    auto pw = client.Password(ctx);
    canceller.join();
    ASSERT_FALSE(pw);
    EXPECT_TRUE(Is(pw.error(), ErrCanceled)) << pw.error().Text();
  }
  // Both cases end long before the held answer would come.
  EXPECT_LT(SteadyClock::now() - started, 20s) << "neither waited for the server";
}

TEST_F(ServerTest, SharedByManyTasks) {
  ASSERT_FALSE(appliance_->SetState({{"startAnswer", {{"jobId", "job-x"}, {"repoPath", "/r"}}}}));
  Client client = newClient();
  // Starts job-x so the keepalive loop has a known job.
  ASSERT_TRUE(client.StartJob(bg, "day", "", ""));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  // Two threads loop on keepalive and commands while a third sets the restic version and resets
  // connections 20 times between password requests; a failure in any thread counts.
  tasks.emplace_back([&] {
    while (!stop) {
      if (client.Keepalive(bg, "job-x").err()) ++failures;
    }
  });
  tasks.emplace_back([&] {
    while (!stop) {
      if (client.Commands(bg).err()) ++failures;
    }
  });
  tasks.emplace_back([&] {
    client.SetResticVersion("0.17.3");
    for (int i = 0; i < 20; ++i) {
      client.ResetConnections();
      if (client.Password(bg).err()) ++failures;
    }
    // Ends both loops once the third thread is done.
    stop = true;
  });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tavo::server
