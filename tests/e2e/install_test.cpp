// `tavo-agent install` run as an administrator runs it, against the test
// appliance, each case in a ProgramData folder of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/tempdir.h"
#include "support/matchers.h"

namespace tavo {
namespace {

using testsupport::IsOk;

namespace fs = std::filesystem;
using testsupport::Appliance;

constexpr std::string_view kPassword = "tavo-admin-password";
// What the install verb says once it has read --password.
constexpr std::string_view kPasswordWarning =
    "warning: --password is visible to other accounts of this machine (process list, shell "
    "history); use the environment variable TAVO_ADMIN_PASSWORD instead\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readFile(const fs::path& p) {
  auto text = os::ReadFile(p.string());
  return text ? *text : std::string("(missing: ") + p.string() + ")";
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = a->release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(appliance_);
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    auto info = appliance_->Call("GET", "/control/info");
    ASSERT_TRUE(info) << info.error().Text();
    info_ = *info;
    server_ = fmt::format("127.0.0.1:{}", appliance_->Port("enroll"));
    tmp_ = std::make_unique<testsupport::TempDir>("tavo-e2e-install");
    dir_ = tmp_->path();
    freshProgramData();
  }
  void TearDown() override { tmp_.reset(); }

  fs::path programData() const { return dir_ / "ProgramData"; }
  // An empty ProgramData folder that only root may change, whatever the
  // umask: the agent refuses a base folder below one others may change.
  void freshProgramData() const {
    fs::remove_all(programData());
    fs::create_directories(programData());
    fs::permissions(programData(), fs::perms(0755));
  }
  fs::path base() const { return programData() / "Tavo" / "Agent"; }
  std::string fingerprint() const {
    return info_["enrollCertificates"]["appliance"]["fingerprint"].get<std::string>();
  }

  // Runs tavo-agent (`program`, the built one by default) with `input` as its
  // standard input, in an environment without TAVO_ADMIN_PASSWORD unless
  // `env` sets it.
  Outcome run(std::vector<std::string> args, std::string_view input = "",
              const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::string& program = TAVO_AGENT_BIN) {
    const fs::path in = dir_ / "stdin";
    EXPECT_FALSE(testsupport::WriteFile(in.string(), input));
    std::vector<std::string> vars = environment();
    for (const auto& [k, v] : env) SetEnvEntry(vars, k, v);
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", in.string(), program};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = std::move(vars);
    spec.stdoutTo = Output::kCapture;
    spec.stderrTo = Output::kCapture;
    Outcome o;
    auto p = Start(Context::Background(), std::move(spec));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return o;
    auto st = p->Wait();
    EXPECT_TRUE(st) << st.error().Text();
    o.status = st ? st->code : -1;
    o.out = p->CapturedStdout();
    o.err = p->CapturedStderr();
    return o;
  }

  // This process's environment without TAVO_ADMIN_PASSWORD, with the test's
  // ProgramData.
  std::vector<std::string> environment() const {
    std::vector<std::string> vars = Environ();
    RemoveEnvEntry(vars, "TAVO_ADMIN_PASSWORD");
    SetEnvEntry(vars, "ProgramData", programData().string());
    return vars;
  }

  // The flags of an unattended install.
  std::vector<std::string> unattended(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {
        "install",     "--server", server_,      "--yes",
        "--username",  "admin",    "--password", std::string(kPassword),
        "--no-service"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  nlohmann::json enrollments() {
    auto e = appliance_->Call("GET", "/control/enrollments");
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : nlohmann::json::array();
  }

  nlohmann::json agentJSON() {
    auto j = ParseJSON(readFile(base() / "agent.json"));
    EXPECT_TRUE(j) << j.error().Text();
    return j ? *j : nlohmann::json::object();
  }

  // Nothing was written: the ProgramData folder is as the test made it.
  void expectNothingWritten() { EXPECT_TRUE(fs::is_empty(programData())); }

  // The lines every successful unattended install prints.
  std::string closing(const std::string& clientID, const std::string& host) const {
    return fmt::format(
        "Locating restic…\n"
        "Enrolled as client {} ({}). Agent installed; no service registered.\n"
        "Run it in the foreground under your own supervisor: {} run\n",
        clientID, host, fs::canonical(TAVO_AGENT_BIN).string());
  }

  static Appliance* appliance_;
  nlohmann::json info_;
  std::string server_;
  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_;
};

Appliance* Install::appliance_ = nullptr;

// Whether only root can change `p` and every folder above it.
bool onlyRootCanChange(fs::path p) {
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (!p.has_relative_path()) return true;
    p = p.parent_path();
  }
}

// A folder removed with everything in it when this goes.
struct RemovedFolder {
  fs::path path;
  ~RemovedFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The built tavo-agent where a service may be registered from: the build
// itself when only root can change it, else a copy in a fresh folder below
// /run (removed with `holder`); nullopt when there is no such place.
std::optional<std::string> programForService(RemovedFolder& holder) {
  const fs::path built = fs::canonical(TAVO_AGENT_BIN);
  if (onlyRootCanChange(built)) return built.string();
  if (!onlyRootCanChange("/run")) return std::nullopt;
  std::random_device random;
  const fs::path folder = fmt::format("/run/tavo-e2e-{}-{:08x}", ::getpid(), random());
  std::error_code ec;
  if (!fs::create_directory(folder, ec) || ec) return std::nullopt;
  holder.path = folder;
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(built, folder / "tavo-agent", ec);
  if (ec) return std::nullopt;
  return (folder / "tavo-agent").string();
}

TEST_F(Install, UnattendedWithoutService) {
  Outcome r = run(unattended({"--paths", "/srv/a, ,/srv/b"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, kPasswordWarning);

  auto e = enrollments();
  ASSERT_EQ(e.size(), 1u);
  const auto& a = e[0];
  EXPECT_EQ(a["outcome"], "enrolled");
  EXPECT_EQ(a["username"], "admin");
  EXPECT_EQ(a["passwordMatched"], true);
  EXPECT_EQ(a["allowedIp"], "127.0.0.1");
  EXPECT_EQ(a["backupPaths"], nlohmann::json::array({"/srv/a", "/srv/b"}));
  EXPECT_EQ(a["csr"]["commonName"], a["hostname"]);
  const std::string host = a["hostname"];
  const std::string clientID = a["clientId"];

  EXPECT_EQ(r.out, fmt::format("Server: TAVO Kalix 0.1.0-test\n"
                               "TLS certificate fingerprint (SHA-256): {}\n"
                               "Enrolling…\n"
                               "Remote assistance: not offered by this appliance\n",
                               fingerprint()) +
                       closing(clientID, host));

  // The identity files, sealed in the state folder.
  const fs::path state = base() / "state";
  const std::string key = readFile(state / "client.key");
  const std::string cert = readFile(state / "client.crt");
  EXPECT_TRUE(HasPrefix(key, "-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(HasPrefix(cert, "-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(readFile(state / "client.pem"), cert + key);
  EXPECT_EQ(readFile(state / "tavo-mtls-ca.crt"), readFile(appliance_->CAPath()));
  for (const char* name : {"client.key", "client.crt", "tavo-mtls-ca.crt", "client.pem"}) {
    SCOPED_TRACE(name);
    const auto perms = fs::status(state / name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(base() / "devices.json"));

  auto cfg = agentJSON();
  auto p = [&](const char* name) { return (state / name).string(); };
  EXPECT_EQ(cfg["serverUrl"], "https://" + server_ + "/tavo");
  EXPECT_EQ(cfg["serverFingerprint"], fingerprint());
  EXPECT_EQ(cfg["repoUrl"], "rest:" + appliance_->WriteBaseURL() + "/");
  EXPECT_EQ(cfg["writeBaseUrl"], appliance_->WriteBaseURL());
  EXPECT_EQ(cfg["clientId"], clientID);
  EXPECT_EQ(cfg["hostname"], host);
  EXPECT_EQ(cfg["caPath"], p("tavo-mtls-ca.crt"));
  EXPECT_EQ(cfg["certPath"], p("client.crt"));
  EXPECT_EQ(cfg["keyPath"], p("client.key"));
  EXPECT_EQ(cfg["tlsClientPath"], p("client.pem"));
  EXPECT_EQ(cfg["backupPaths"], nlohmann::json::array({"/srv/a", "/srv/b"}));
  auto restic = LookPath("restic");
  ASSERT_THAT(restic, IsOk());
  EXPECT_EQ(cfg["resticPath"], *restic);
}

// The password from the environment is used, and no child sees the variable,
// whether or not --password was given too.
TEST_F(Install, PasswordVariableHiddenFromChildren) {
  const fs::path bin = dir_ / "bin";
  const fs::path record = dir_ / "restic-env";
  ASSERT_TRUE(fs::create_directories(bin));
  ASSERT_FALSE(testsupport::WriteFile((bin / "restic").string(),
                                      "#!/bin/sh\nenv >\"" + record.string() +
                                          "\"\necho 'restic 0.17.3 compiled with go1.22 on "
                                          "linux/amd64'\n"));
  fs::permissions(bin / "restic", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + os::Getenv("PATH");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The variable holds the right password only where the flag is absent.
    std::string variable;
  } cases[] = {
      {"variable only",
       {"install", "--server", server_, "--yes", "--username", "admin", "--no-service"},
       std::string(kPassword)},
      {"flag and variable", unattended(), "from-variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    freshProgramData();
    fs::remove(record);
    Outcome r = run(c.args, "", {{"TAVO_ADMIN_PASSWORD", c.variable}, {"PATH", path}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Admin password"), std::string::npos) << r.out;
    auto e = enrollments();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["passwordMatched"], true);

    const std::string env = readFile(record);
    EXPECT_NE(env.find("ProgramData=" + programData().string() + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TAVO_ADMIN_PASSWORD"), std::string::npos) << env;
    EXPECT_EQ(env.find(c.variable), std::string::npos);
    EXPECT_EQ(agentJSON()["resticPath"], (bin / "restic").string());
  }
}

TEST_F(Install, InteractiveAnswers) {
  Outcome r = run({"install", "--port", std::to_string(appliance_->Port("enroll")), "--no-service"},
                  "127.0.0.1\nY\nadmin\n" + std::string(kPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto e = enrollments();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["passwordMatched"], true);
  EXPECT_EQ(e[0]["backupPaths"], nlohmann::json::array({"/home"}));
  EXPECT_EQ(r.out, fmt::format("Server name (e.g. backup.example.com): "
                               "Server: TAVO Kalix 0.1.0-test\n"
                               "TLS certificate fingerprint (SHA-256): {}\n"
                               "Trust this server? [y/N]: "
                               "Admin username: "
                               "Admin password: \n"
                               "Enrolling…\n"
                               "Remote assistance: not offered by this appliance\n",
                               fingerprint()) +
                       closing(e[0]["clientId"], e[0]["hostname"]));
  EXPECT_EQ(agentJSON()["serverUrl"], "https://" + server_ + "/tavo");
}

// Each of these stops the verb before anything is written or sent.
TEST_F(Install, StopsBeforeEnrolling) {
  const std::string identity = fmt::format(
      "Server: TAVO Kalix 0.1.0-test\nTLS certificate fingerprint (SHA-256): {}\n", fingerprint());
  const std::string trust = "Trust this server? [y/N]: ";
  const nlohmann::json none = nlohmann::json::object();
  struct Case {
    std::string name;
    nlohmann::json state;
    std::vector<std::string> args;
    std::string input;
    std::string wantOut, wantErr;
  } cases[] = {
      // No credential is read: the answers meant for the questions stay unread.
      {"another product",
       {{"product", "other-backup"}},
       {"install", "--server", server_},
       "Y\nadmin\n" + std::string(kPassword) + "\n",
       "",
       "error: not an TAVO Kalix server (product=\"other-backup\")\n"},
      {"trust answered yes",
       none,
       {"install", "--server", server_},
       "yes\nadmin\n",
       identity + trust,
       "error: aborted by operator\n"},
      {"trust answered n",
       none,
       {"install", "--server", server_},
       "n\n",
       identity + trust,
       "error: aborted by operator\n"},
      {"trust not answered",
       none,
       {"install", "--server", server_},
       "",
       identity + trust,
       "error: aborted by operator\n"},
      {"no server",
       none,
       {"install"},
       "\n",
       "Server name (e.g. backup.example.com): ",
       "error: a server name is required\n"},
      {"no user name",
       none,
       {"install", "--server", server_, "--yes", "--password", std::string(kPassword)},
       "\n",
       identity + "Admin username: ",
       std::string(kPasswordWarning) + "error: admin username and password are required\n"},
      // A version that prints a fingerprint line of its own and hides the
      // real one (concealed text) stays on the server's line, escaped.
      {"a version that forges the fingerprint line",
       {{"version",
         "0.9\nTLS certificate fingerprint (SHA-256): " + std::string(64, 'a') + "\n\x1b[8m"}},
       {"install", "--server", server_},
       "n\n",
       "Server: TAVO Kalix 0.9\\nTLS certificate fingerprint (SHA-256): " + std::string(64, 'a') +
           "\\n\\x1b[8m\nTLS certificate fingerprint (SHA-256): " + fingerprint() + "\n" + trust,
       "error: aborted by operator\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    ASSERT_FALSE(appliance_->SetState(c.state));
    Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(enrollments().size(), 0u);
    expectNothingWritten();
  }
}

TEST_F(Install, EnrolmentRefused) {
  struct Case {
    std::string name;
    nlohmann::json state;
    std::string wantErr;
  } cases[] = {
      {"wrong password",
       {{"adminPassword", "another"}},
       std::string(kPasswordWarning) + "error: enroll rejected: invalid username or password\n"},
      {"throttled",
       {{"enrollMaxFailuresPerAccount", 0}},
       std::string(kPasswordWarning) +
           "error: enroll rejected: too many failed attempts for this account or from this "
           "address; wait for the server's window to clear and try again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    ASSERT_FALSE(appliance_->SetState(c.state));
    Outcome r = run(unattended());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_TRUE(HasSuffix(r.out, "Enrolling…\n")) << r.out;
    EXPECT_EQ(enrollments().size(), 1u);
    expectNothingWritten();
  }
}

TEST_F(Install, RemoteAssistance) {
  const std::string id(96, 'a'), mesh(96, 'B');
  // An appliance behind a real host name that hands out a loopback address
  // for its device-agent endpoint.
  const nlohmann::json behindName = {{"repoUrl", "rest:https://backup.example.net:8443/"}};

  struct Case {
    std::string name;
    nlohmann::json devices;                 // the appliance's own answer; null: none
    nlohmann::json enrollAnswer;            // keys of the answer replaced; null: none
    std::string wantOut;                    // the remote-assistance lines
    std::string wantErr;                    // warnings
    std::optional<std::string> wantServer;  // in devices.json; nullopt: none written
  } cases[] = {
      {"loopback repaired",
       {{"server", "127.0.0.1:4433"}, {"serverId", id}, {"meshId", mesh}},
       behindName,
       "Remote assistance: the appliance gave 127.0.0.1:4433, using backup.example.net:4433\n"
       "Remote assistance: backup.example.net:4433\n",
       "",
       "backup.example.net:4433"},
      {"loopback kept when the appliance has no other name",
       {{"server", "[::1]:4433"}, {"serverId", id}, {"meshId", mesh}},
       nullptr,
       "Remote assistance: [::1]:4433\n",
       "",
       "[::1]:4433"},
      {"invalid settings",
       {{"server", "mesh.example:4433"}, {"serverId", "abc"}, {"meshId", mesh}},
       nullptr,
       "",
       "warning: remote assistance not configured: invalid serverId: 3 characters instead of 96\n",
       std::nullopt},
      {"not offered", nullptr, nullptr, "Remote assistance: not offered by this appliance\n", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    freshProgramData();
    ASSERT_FALSE(appliance_->SetState({{"devices", c.devices}, {"enrollAnswer", c.enrollAnswer}}));
    Outcome r = run(unattended());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Enrolling…\n" + c.wantOut + "Locating restic…\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, std::string(kPasswordWarning) + c.wantErr);
    const fs::path devices = base() / "devices.json";
    if (!c.wantServer) {
      EXPECT_FALSE(fs::exists(devices));
      continue;
    }
    EXPECT_EQ(readFile(devices), fmt::format("{{\n  \"server\": \"{}\",\n  \"serverId\": \"{}\",\n"
                                             "  \"meshId\": \"{}\"\n}}",
                                             *c.wantServer, id, mesh));
  }
}

// A lone comma names no folder: the request says null and nothing is seeded.
TEST_F(Install, PathsLoneComma) {
  Outcome r = run(unattended({"--paths", " , "}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto e = enrollments();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0]["backupPaths"].is_null()) << e[0].dump();
  auto reqs = appliance_->Requests();
  ASSERT_THAT(reqs, IsOk());
  bool seen = false;
  for (const auto& q : *reqs) {
    if (q.path != "/tavo/api/enroll") continue;
    seen = true;
    EXPECT_NE(q.body.find("\"backupPaths\":null"), std::string::npos) << q.body;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(agentJSON()["backupPaths"].is_null());
}

// Without --no-service the service is installed last: on a machine without
// systemd that step fails, and agent.json is already saved.
TEST_F(Install, ServiceStepWithoutSystemd) {
  if (fs::exists("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs here: the test would install a real service";
  }
  RemovedFolder copy;
  const auto program = programForService(copy);
  if (!program) {
    GTEST_SKIP() << "no folder that only root can change to register the service from";
  }
  std::vector<std::string> args = unattended();
  args.pop_back();  // --no-service
  Outcome r = run(args, "", {}, *program);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasSuffix(r.out, "Locating restic…\nInstalling service…\n")) << r.out << r.err;
  // The service's own error, as svc-install reports it.
  Outcome svc = run({"svc-install"}, "", {}, *program);
  EXPECT_EQ(svc.status, 1);
  EXPECT_TRUE(HasPrefix(svc.err, "error: ")) << svc.err;
  EXPECT_EQ(r.err, std::string(kPasswordWarning) + svc.err);
  EXPECT_EQ(agentJSON()["clientId"], enrollments()[0]["clientId"]);
}

// An answer the agent could not work with stops the verb before anything is
// written, instead of an installation that fails for ever.
TEST_F(Install, UnusableAnswerRefused) {
  auto issued = appliance_->Issue("another machine");
  ASSERT_TRUE(issued) << issued.error().Text();
  const std::string plainRepo = fmt::format("rest:http://127.0.0.1:{}/", appliance_->Port("write"));
  struct Case {
    std::string name;
    nlohmann::json enrollAnswer;
    std::string wantErr;
  } cases[] = {
      {"a certificate for another key",
       {{"certPem", issued->certPEM}},
       "enroll: unusable answer: certPem: private key does not match the certificate"},
      {"no certificate", {{"certPem", ""}}, "enroll: unusable answer: no certificate in certPem"},
      {"a CA without a certificate",
       {{"caPem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"}},
       "enroll: unusable answer: no certificate in caPem"},
      {"a repository over plain HTTP",
       {{"repoUrl", plainRepo}},
       "enroll: unusable answer: repoUrl " + Quote(plainRepo) + " is not a rest:https:// address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    ASSERT_FALSE(appliance_->SetState({{"enrollAnswer", c.enrollAnswer}}));
    Outcome r = run(unattended());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kPasswordWarning) + "error: " + c.wantErr + "\n");
    EXPECT_TRUE(HasSuffix(r.out, "Enrolling…\n")) << r.out;
    ASSERT_EQ(enrollments().size(), 1u);
    EXPECT_EQ(enrollments()[0]["outcome"], "enrolled");
    expectNothingWritten();
  }
}

// Texts of the server reach the terminal escaped: they cannot start a line of
// their own or drive the terminal.
TEST_F(Install, ServerTextsStayOnTheirLine) {
  // A refusal whose text would print an error line of its own and erase it.
  ASSERT_FALSE(
      appliance_->AddRule({{"method", "POST"},
                           {"path", "/tavo/api/enroll"},
                           {"status", 403},
                           {"json", {{"ok", false}, {"error", "denied\nerror: none\r\x1b[2K"}}}}));
  Outcome refused = run(unattended());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string(kPasswordWarning) +
                             "error: enroll rejected: denied\\nerror: none\\r\\x1b[2K\n");

  // A client id with a line of its own.
  ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
  ASSERT_FALSE(appliance_->SetState({{"enrollAnswer", {{"clientId", "c-9\n\x1b[1Aok"}}}}));
  Outcome r = run(unattended());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Enrolled as client c-9\\n\\x1b[1Aok ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(agentJSON()["clientId"], "c-9\n\x1b[1Aok") << "stored as the server gave it";
}

// A password given with --password is gone from the process list while the
// install runs: other accounts read /proc/<pid>/cmdline.
TEST_F(Install, PasswordHiddenFromTheProcessList) {
  // The answers come through a pipe this test holds, so the program waits at
  // the trust question for as long as the test looks at it.
  const fs::path answers = dir_ / "answers";
  ASSERT_EQ(::mkfifo(answers.c_str(), 0600), 0) << std::strerror(errno);
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",           "f=$1; shift; exec \"$@\" <\"$f\"",
               "sh",           answers.string(),
               TAVO_AGENT_BIN, "install",
               "--server",     server_,
               "--username",   "admin",
               "--password",   std::string(kPassword),
               "--no-service"};
  spec.env = environment();
  spec.stdoutTo = Output::kPipe;
  spec.stderrTo = Output::kCapture;
  auto p = Start(Context::Background(), std::move(spec));
  ASSERT_TRUE(p) << p.error().Text();

  // The writing end opens once the shell has opened the reading end.
  int writer = -1;
  for (int i = 0; i < 300 && writer < 0; ++i) {
    writer = ::open(answers.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(writer, 0) << std::strerror(errno);

  for (std::string_view want : {"Server: TAVO Kalix", "TLS certificate fingerprint"}) {
    auto line = p->ReadLine(4096);
    ASSERT_TRUE(line && *line) << "the program ended early: " << p->CapturedStderr();
    EXPECT_TRUE(HasPrefix(**line, want)) << **line;
  }
  // Now at the trust question.
  const std::string cmdline = readFile(fmt::format("/proc/{}/cmdline", p->Pid()));
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
  const std::string hidden = "--password" + std::string(1, '\0') +
                             std::string(kPassword.size(), 'x') + std::string(1, '\0');
  EXPECT_NE(cmdline.find(hidden), std::string::npos) << cmdline;

  ASSERT_EQ(::write(writer, "y\n", 2), 2);
  ::close(writer);
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, 0) << p->CapturedStderr();
  EXPECT_EQ(p->CapturedStderr(), kPasswordWarning);
  ASSERT_EQ(enrollments().size(), 1u);
  EXPECT_EQ(enrollments()[0]["passwordMatched"], true) << "the program kept the password itself";
}

// Ctrl-C at the password question ends the program as Ctrl-C does, and the
// terminal echoes again.
TEST_F(Install, CtrlCAtThePasswordQuestionRestoresEcho) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slavePath = ::ptsname(master);
  // Held open here too, so the terminal keeps its settings after the program.
  const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  std::vector<std::string> args = {TAVO_AGENT_BIN, "install",    "--server", server_,
                                   "--yes",        "--username", "admin",    "--no-service"};
  std::vector<std::string> env = environment();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The terminal becomes the program's controlling terminal, so that Ctrl-C
    // typed on it sends SIGINT, as in a login session.
    // A foreground job of a login shell: the ending signals do their default.
    ::setsid();
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // Everything the program printed, until the password question.
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto readSome = [&](int timeoutMs) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    shown.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (shown.find("Admin password: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    readSome(100);
  }
  termios t{};
  bool asked = shown.find("Admin password: ") != std::string::npos;
  EXPECT_TRUE(asked) << shown;
  if (asked) {
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO) << "echo is off while the password is typed";
    EXPECT_EQ(::write(master, "\x03", 1), 1);
  }

  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    readSome(50);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end: " << shown;
  }
  while (readSome(0)) {
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo is back on";
  // The cursor left the question's line.
  EXPECT_TRUE(HasSuffix(shown, "Admin password: \r\n")) << shown;
  ::close(slave);
  ::close(master);
  expectNothingWritten();
}

// A service runs its program as root: one that other accounts could replace
// (here through a folder anyone can write) is refused before the appliance
// is asked anything, and before systemd is.
TEST_F(Install, ServiceRefusedFromAFolderOthersCanWrite) {
  const fs::path shared = dir_ / "shared";
  ASSERT_TRUE(fs::create_directories(shared));
  fs::permissions(shared, fs::perms::all);
  const std::string program = (shared / "tavo-agent").string();
  fs::copy_file(TAVO_AGENT_BIN, program);
  // Should the refusal ever go, a stand-in systemctl says so instead of a
  // real service being registered.
  const fs::path guard = dir_ / "guard";
  ASSERT_TRUE(fs::create_directories(guard));
  ASSERT_FALSE(testsupport::WriteFile((guard / "systemctl").string(),
                                      "#!/bin/sh\necho \"$*\" >>\"$0.calls\"\nexit 1\n"));
  fs::permissions(guard / "systemctl", fs::perms::owner_all);
  const std::pair<std::string, std::string> path{"PATH", guard.string() + ":" + os::Getenv("PATH")};
  const std::string refusal = fmt::format(
      "error: refusing to register the service for {}: {} is writable by group and others, so "
      "another account could change what the service runs as root. Put tavo-agent (and "
      "tavo-devices and restic beside it) in a folder only root can change, such as "
      "/usr/local/bin or /opt/tavo, or install the package, and run it from there\n",
      Quote(program), Quote(fs::canonical(shared).string()));

  std::vector<std::string> args = unattended();
  args.pop_back();  // --no-service
  Outcome r = run(args, "", {path}, program);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refusal);
  EXPECT_EQ(enrollments().size(), 0u);
  expectNothingWritten();

  Outcome svc = run({"svc-install"}, "", {path}, program);
  EXPECT_EQ(svc.status, 1);
  EXPECT_EQ(svc.err, refusal);
  EXPECT_FALSE(fs::exists(guard / "systemctl.calls"));
  expectNothingWritten();

  // Without a service nothing runs as a service: the same program may enrol.
  Outcome plain = run(unattended(), "", {path}, program);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(enrollments().size(), 1u);
}

}  // namespace
}  // namespace tavo
