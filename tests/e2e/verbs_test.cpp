// The operator's verbs of tavo-agent run as an administrator runs them,
// against the test appliance: status, identity, leave, uninstall and the
// remote-assistance settings, each case in a ProgramData folder of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Appliance;
using testsupport::IsOk;

// status stays -1 whenever the process could not be started or waited on, so a test that compares
// it with 0 or 1 fails in that case too.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be read yields the text "(missing: <path>)" rather than an error, so a
// content comparison fails with a message that names the path instead of stopping the test.
std::string readFile(const fs::path& p) {
  auto text = os::ReadFile(p.string());
  return text ? *text : std::string("(missing: ") + p.string() + ")";
}

// What `status` says when systemd does not run here (the uninstall step of
// leave and uninstall warns with it).
bool systemdRuns() { return fs::exists("/run/systemd/system"); }

// One appliance serves the whole suite, and SetUp resets it before each test; every test gets a
// new temporary folder whose ProgramData subfolder reaches the agent through the ProgramData
// variable set in run().
class Verbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Appliance::Start();
    // If Start fails, appliance_ stays null; SetUp's ASSERT_TRUE(appliance_) then fails each test
    // instead of dereferencing it.
    ASSERT_TRUE(a) << a.error().Text();
    // release() hands the appliance to the raw static pointer, and TearDownTestSuite deletes it.
    appliance_ = a->release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(appliance_);
    // Each test starts from the appliance's reset state; LeaveAsks relies on this when it expects
    // no recorded leaves before its own runs.
    ASSERT_FALSE(appliance_->Call("POST", "/control/reset").err());
    auto info = appliance_->Call("GET", "/control/info");
    ASSERT_TRUE(info) << info.error().Text();
    info_ = *info;
    server_ = fmt::format("127.0.0.1:{}", appliance_->Port("enroll"));
    tmp_ = std::make_unique<testsupport::TempDir>("tavo-e2e-verbs");
    dir_ = tmp_->path();
    fs::create_directories(programData());
    // DevicesConfigure depends on this 0755: it widens ProgramData to show that the base folder
    // then cannot be sealed, and restores 0755 afterwards.
    fs::permissions(programData(), fs::perms(0755));
  }
  void TearDown() override { tmp_.reset(); }

  fs::path programData() const { return dir_ / "ProgramData"; }
  // The tests find agent.json, devices.json and the state folder under this base,
  // ProgramData/Tavo/Agent.
  fs::path base() const { return programData() / "Tavo" / "Agent"; }
  fs::path state() const { return base() / "state"; }
  // This is the appliance's enrolment certificate fingerprint from the /control/info answer read
  // in SetUp; status --json and identity must echo it.
  std::string fingerprint() const {
    return info_["enrollCertificates"]["appliance"]["fingerprint"].get<std::string>();
  }
  std::string serverBase() const { return "https://" + server_ + "/tavo"; }

  // Runs tavo-agent (`program`, the built one by default) with `input` as
  // its standard input; `prefix` runs before it (setpriv, for instance).
  Outcome run(std::vector<std::string> args, std::string_view input = "",
              const std::string& program = TAVO_AGENT_BIN,
              const std::vector<std::string>& prefix = {}) {
    // Standard input goes through a file that the shell redirects, not a pipe, so an empty input
    // gives the agent an immediate end of file, as the "" answer in LeaveAsks needs.
    const fs::path in = dir_ / "stdin";
    EXPECT_FALSE(testsupport::WriteFile(in.string(), input));
    std::vector<std::string> vars = Environ();
    // An inherited TAVO_ADMIN_PASSWORD would otherwise reach the agent; install passes its
    // password explicitly with --password=.
    RemoveEnvEntry(vars, "TAVO_ADMIN_PASSWORD");
    SetEnvEntry(vars, "ProgramData", programData().string());
    ProcessSpec spec;
    spec.program = "/bin/sh";
    // In the sh -c script, $0 is "sh" and $1 is the stdin file; shift drops the file and exec runs
    // the remaining words (prefix, program, args) with stdin read from it. For example, the
    // setpriv prefix gives "setpriv --reuid=65534 ... tavo-agent status".
    spec.args = {"-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", in.string()};
    spec.args.insert(spec.args.end(), prefix.begin(), prefix.end());
    spec.args.push_back(program);
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = std::move(vars);
    spec.stdoutTo = Output::kCapture;
    spec.stderrTo = Output::kCapture;
    Outcome o;
    auto p = Start(Context::Background(), std::move(spec));
    EXPECT_TRUE(p) << p.error().Text();
    // When the start fails, the EXPECT has already recorded the failure and the default Outcome
    // (status -1, empty texts) is returned.
    if (!p) return o;
    auto st = p->Wait();
    EXPECT_TRUE(st) << st.error().Text();
    // status is the exit code, or -1 if waiting failed.
    o.status = st ? st->code : -1;
    o.out = p->CapturedStdout();
    o.err = p->CapturedStderr();
    return o;
  }

  // An unattended install without a service; the enrolment the appliance saw.
  json install(std::vector<std::string> paths = {"/srv/a", "/srv/b"}) {
    // --no-service keeps install away from systemd, and --yes with --password= makes it
    // unattended, so empty stdin is enough; the paths are joined with commas, for example
    // "/srv/a,/srv/b".
    Outcome r = run({"install", "--server", server_, "--yes", "--username", "admin", "--no-service",
                     "--paths", Join(paths, ","), "--password=tavo-admin-password"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto e = appliance_->Call("GET", "/control/enrollments");
    EXPECT_TRUE(e && !e->empty()) << (e ? e->dump() : e.error().Text());
    // back() is the most recent enrolment the appliance recorded; on failure an empty object is
    // returned, so callers' value() lookups fall back to their defaults.
    return e && !e->empty() ? e->back() : json::object();
  }

  json leaves() {
    auto l = appliance_->Call("GET", "/control/leaves");
    EXPECT_TRUE(l) << l.error().Text();
    // An empty array on failure keeps size and equality checks meaningful after the failed EXPECT.
    return l ? *l : json::array();
  }

  // The requests the appliance received on its write-server.
  std::size_t writeRequests() {
    auto reqs = appliance_->Requests();
    EXPECT_THAT(reqs, IsOk());
    std::size_t n = 0;
    if (reqs) {
      // Only requests on the "write" listener are counted, so the enrolment traffic of install()
      // does not affect the zero checks of the status tests.
      for (const auto& q : *reqs) n += q.listener == "write" ? 1 : 0;
    }
    return n;
  }

  // The warning of the uninstall step on a machine without systemd.
  std::string serviceWarning() const {
    // Removal runs only where systemd is absent, so leave and uninstall always end their stderr
    // with this exact text there.
    return "warning: service uninstall failed: systemd is not running on this machine "
           "(/run/systemd/system does not exist), so the \"tavo-agent\" service can be neither "
           "installed nor removed: run \"tavo-agent run\" under this machine's own supervisor "
           "instead\n";
  }

  static Appliance* appliance_;
  json info_;
  std::string server_;
  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_;
};

Appliance* Verbs::appliance_ = nullptr;

TEST_F(Verbs, StatusBeforeEnrolment) {
  // Before enrolment, plain status and status --probe print the same single line; the check at the
  // end of the test confirms that the probe is skipped.
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"},
                                                                {"status", "--probe"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "status: not enrolled\n");
    EXPECT_EQ(r.err, "");
  }
  Outcome j = run({"status", "--json", "--probe"});
  EXPECT_EQ(j.status, 0) << j.err;
  // The JSON is compared byte for byte, so key order, the two-space indent and the trailing
  // newline are all part of the expected output.
  EXPECT_EQ(j.out,
            "{\n  \"version\": \"1.5.0\",\n  \"enrolled\": false,\n  \"autoUpdate\": false,\n"
            "  \"jobs\": {}\n}\n");
  EXPECT_EQ(writeRequests(), 0u) << "a machine that is not enrolled is not probed";
}

TEST_F(Verbs, StatusAfterEnrolment) {
  const json e = install();
  const std::string clientID = e.value("clientId", "");
  const std::string host = e.value("hostname", "");
  // status prints the restic path it finds on PATH, so the test looks it up the same way to build
  // the expected text.
  auto restic = LookPath("restic");
  ASSERT_THAT(restic, IsOk());
  auto cert = crypto::Certificate::ParsePEM(readFile(state() / "client.crt"));
  ASSERT_TRUE(cert) << cert.error().Text();
  // The expiry is formatted with FormatRFC3339 so that it matches the agent's "valid until" text
  // and the JSON notAfter.
  const std::string notAfter = FormatRFC3339(cert->NotAfter());

  Outcome r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("enrolled: yes\nclientId: {}\nhostname: {}\nserver: {}\n"
                               "repo: rest:{}/\nrestic: {}\n"
                               "paths: /srv/a, /srv/b (seeded at enrolment; the server's list is "
                               "authoritative)\ncertificate: valid until {}\n",
                               clientID, host, serverBase(), appliance_->WriteBaseURL(), *restic,
                               notAfter));

  Outcome j = run({"status", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  auto doc = ParseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  // The keys as written, in their order (ParseJSON sorts them: look at the text).
  std::vector<std::string> inOrder;
  // Only top-level keys start with exactly two spaces and a quote, because nested lines have a
  // space at index 2. For `  "version": "1.5.0",` the closing quote sits at 10, so substr(3, 7)
  // yields "version".
  for (const auto& line : Split(j.out, "\n")) {
    if (HasPrefix(line, "  \"")) inOrder.push_back(line.substr(3, line.find('"', 3) - 3));
  }
  EXPECT_EQ(inOrder, (std::vector<std::string>{"version", "enrolled", "clientId", "hostname",
                                               "server", "serverFingerprint", "repoUrl",
                                               "writeBaseUrl", "seededPaths", "autoUpdate",
                                               "certificate", "jobs"}));
  EXPECT_EQ((*doc)["clientId"], clientID);
  EXPECT_EQ((*doc)["serverFingerprint"], fingerprint());
  EXPECT_EQ((*doc)["seededPaths"], json::array({"/srv/a", "/srv/b"}));
  // autoUpdate is true once enrolled; StatusBeforeEnrolment expects false.
  EXPECT_EQ((*doc)["autoUpdate"], true);
  EXPECT_EQ((*doc)["certificate"]["serial"], e.value("serial", "?"));
  EXPECT_EQ((*doc)["certificate"]["notAfter"], notAfter);
  EXPECT_EQ((*doc)["certificate"]["notBefore"], FormatRFC3339(cert->NotBefore()));
  EXPECT_EQ((*doc)["jobs"], json::object());
  EXPECT_EQ(writeRequests(), 0u) << "without --probe nothing is asked";
}

TEST_F(Verbs, StatusProbe) {
  install();
  const json schedule = {{"weekdays", 31},
                         {"backupTime", "22:00"},
                         {"holidays", json::array()},
                         {"continuousEnabled", false},
                         {"dailyAlternateEnabled", true},
                         {"weeklyAlternateEnabled", false},
                         {"monthlyEnabled", false},
                         {"dsEnabled", false},
                         {"dsCycle", false},
                         {"execWindowHours", 0},
                         {"maxDurationHours", 0}};
  // SetState changes what the appliance's write-server answers for the schedule, time zone, source
  // paths and excludes that the probe reads.
  ASSERT_FALSE(appliance_->SetState({{"schedule", schedule},
                                     {"timezone", "Europe/Rome"},
                                     {"backupPaths", {"/home", "/srv"}},
                                     {"backupExcludes", {"/home/tmp"}}}));
  Outcome r = run({"status", "--probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the end of the human output is checked: the probe line comes last, and the excludes
  // follow on an indented "left out" line.
  EXPECT_TRUE(HasSuffix(r.out, "write-server: reachable, paths /home, /srv\n  left out: /home/tmp\n"))
      << r.out;
  Outcome j = run({"status", "--probe", "--json"});
  auto doc = ParseJSON(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ((*doc)["probe"], json({{"ok", true},
                                   {"schedule", schedule},
                                   {"timezone", "Europe/Rome"},
                                   {"paths", {"/home", "/srv"}},
                                   {"excludes", {"/home/tmp"}}}));
  // The raw text is checked as well: ParseJSON sorts keys, so only the text shows that the probe
  // object is nested at four and six spaces with ok before schedule.
  EXPECT_NE(j.out.find("\"probe\": {\n    \"ok\": true,\n    \"schedule\": {\n      \"weekdays\""),
            std::string::npos)
      << j.out;

  // No source folders: an empty list, printed as nothing.
  ASSERT_FALSE(appliance_->SetState({{"backupPaths", json::array()}, {"backupExcludes", json::array()}}));
  r = run({"status", "--probe"});
  // An empty source list prints nothing after "paths ", and in JSON paths stays an empty array
  // while excludes is left out.
  EXPECT_TRUE(HasSuffix(r.out, "write-server: reachable, paths \n")) << r.out;
  doc = ParseJSON(run({"status", "--probe", "--json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["probe"]["paths"], json::array());
  EXPECT_FALSE((*doc)["probe"].contains("excludes"));

  // A server that fails: its error, and still the verb succeeds.
  ASSERT_FALSE(appliance_->AddRule(
      {{"method", "GET"}, {"path", "/_tavo/schedule"}, {"status", 503}, {"body", "down\x1b[2J"}}));
  r = run({"status", "--probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  // TrimSpace drops the final newline so that Split gives no empty last element, and lines.back()
  // is the write-server line.
  const auto lines = Split(TrimSpace(r.out), "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(HasPrefix(lines.back(), "write-server: ")) << r.out;
  EXPECT_NE(lines.back().find("503"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "the server's text is escaped";
  doc = ParseJSON(run({"status", "--probe", "--json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["probe"]["ok"], false);
  EXPECT_NE((*doc)["probe"]["error"].get<std::string>().find("503"), std::string::npos);
  // A failed probe still reports paths, as an empty array, next to ok false and the error.
  EXPECT_EQ((*doc)["probe"]["paths"], json::array());
}

TEST_F(Verbs, StatusWithAnUnreadableCertificate) {
  install();
  // Replacing the certificate with non-PEM text leaves the rest of the enrolment intact.
  ASSERT_FALSE(testsupport::WriteFile((state() / "client.crt").string(), "not a certificate\n"));
  Outcome r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An unreadable certificate only drops the certificate line: status still exits 0 and ends on
  // the paths line, and the JSON carries certificateError instead of certificate.
  EXPECT_EQ(r.out.find("certificate:"), std::string::npos) << r.out;
  EXPECT_TRUE(HasSuffix(r.out, "(seeded at enrolment; the server's list is authoritative)\n"))
      << r.out;
  auto doc = ParseJSON(run({"status", "--json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("certificate"));
  EXPECT_EQ((*doc)["certificateError"], (state() / "client.crt").string() + " holds no PEM certificate");
}

// agent.json is root's: another account is told to ask an administrator.
TEST_F(Verbs, StatusAsAnotherAccount) {
  install();
  auto setpriv = LookPath("setpriv");
  // setpriv is needed to drop to uid and gid 65534; without it the test is skipped, not failed.
  if (!setpriv) GTEST_SKIP() << "no setpriv here";
  // The agent runs as uid and gid 65534 with no supplementary groups, so it cannot read the
  // agent.json that install wrote.
  Outcome r = run({"status"}, "", TAVO_AGENT_BIN,
                  {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The refusal exits 1 with nothing on stdout and a single error line naming agent.json.
  EXPECT_EQ(r.err, "error: cannot read " + (base() / "agent.json").string() +
                       ": run this as an administrator (an elevated prompt on Windows)\n");
}

TEST_F(Verbs, Identity) {
  const std::string want = fmt::format(
      "server: {}\nproduct: tavo-kalix\nversion: 0.1.0-test\nfingerprint: {}\nsource: 127.0.0.1\n",
      serverBase(), fingerprint());
  // Spaces around the server value are trimmed, and the output still shows the serverBase() form.
  Outcome r = run({"identity", "--server", " " + server_ + " "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // The --server=value form is accepted as well as the separate-argument form.
  r = run({"identity", "--json", "--server=" + server_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{{\n  \"server\": \"{}\",\n  \"product\": \"tavo-kalix\",\n"
                               "  \"version\": \"0.1.0-test\",\n  \"fingerprint\": \"{}\",\n"
                               "  \"source\": \"127.0.0.1\"\n}}\n",
                               serverBase(), fingerprint()));

  // Another product is shown, not refused; its texts stay on their lines.
  ASSERT_FALSE(appliance_->SetState({{"product", "other-backup"}, {"version", "9\nsource: 6.6.6.6"}}));
  r = run({"identity", "--server", server_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("server: {}\nproduct: other-backup\nversion: 9\\nsource: "
                               "6.6.6.6\nfingerprint: {}\nsource: 127.0.0.1\n",
                               serverBase(), fingerprint()));
  // Resetting here puts the product and version back for whatever runs next against the shared
  // appliance.
  EXPECT_FALSE(appliance_->Call("POST", "/control/reset").err());
}

TEST_F(Verbs, IdentityFailures) {
  // Clearing first means the empty check below sees only requests made by this run.
  ASSERT_FALSE(appliance_->ClearRequests());
  Outcome none = run({"identity", "--json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: a server name is required (--server)\n");
  auto reqs = appliance_->Requests();
  ASSERT_THAT(reqs, IsOk());
  EXPECT_TRUE(reqs->empty()) << "nothing was asked of any server";

  // A port where nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  Outcome r = run({"identity", "--server", fmt::format("127.0.0.1:{}", port)});
  EXPECT_EQ(r.status, 1);
  // Only the prefix is fixed, because the connection error text that follows it varies.
  EXPECT_TRUE(HasPrefix(r.err, fmt::format("error: cannot reach server https://127.0.0.1:{}/tavo: ",
                                           port)))
      << r.err;
}

// update is a verb now (its checks: tests/e2e/update_test.cpp); a machine
// that is not enrolled has nothing to update.
TEST_F(Verbs, UpdateNeedsAnEnrolment) {
  Outcome r = run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not enrolled (" + (base() / "agent.json").string() + ")\n");
  EXPECT_EQ(r.out, "");
}

// The skip comes before Verbs::SetUp, so a skipped test neither resets the appliance nor creates a
// temporary folder.
class Removal : public Verbs {
 protected:
  void SetUp() override {
    if (systemdRuns()) {
      GTEST_SKIP() << "systemd runs here: leave and uninstall would remove a real service";
    }
    Verbs::SetUp();
  }
};

TEST_F(Removal, LeaveAsks) {
  const json e = install();
  const std::string question = "Deregister this device and delete all local data? [y/N]: ";
  // The full word "yes" is refused like "n" and like end of input; each refusal exits 1, keeps
  // agent.json and records no leave on the appliance.
  for (const std::string answer : {"yes\n", "n\n", ""}) {
    SCOPED_TRACE(answer);
    Outcome r = run({"leave"}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, question);
    EXPECT_EQ(r.err, "error: aborted by operator\n");
    EXPECT_TRUE(fs::exists(base() / "agent.json"));
    EXPECT_EQ(leaves(), json::array());
  }
  // A flag followed by a word takes it as its value: "now" is not true.
  Outcome r = run({"leave", "--force", "now"}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, question);

  // Surrounding spaces are trimmed and an upper-case Y confirms.
  r = run({"leave"}, " Y \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, question +
                       "Deregistered on the server.\n"
                       "Deregistered, service removed and local data deleted.\n");
  // Service removal fails without systemd, yet leave exits 0 with only that warning on stderr.
  EXPECT_EQ(r.err, serviceWarning());
  EXPECT_FALSE(fs::exists(base()));
  const json l = leaves();
  ASSERT_EQ(l.size(), 1u) << l.dump();
  EXPECT_EQ(l[0]["client"], e["clientId"]);
  EXPECT_EQ(l[0]["serial"], e["serial"]) << "with the machine's own certificate";
}

TEST_F(Removal, LeaveForced) {
  install();
  // What lies beside the base folder, and behind a link in it, stays.
  const fs::path keep = dir_ / "keep";
  fs::create_directories(keep);
  ASSERT_FALSE(testsupport::WriteFile((keep / "file").string(), "mine"));
  fs::create_directory_symlink(keep, state() / "link");

  // --force skips the question: stdout holds no prompt, and the "n" on stdin goes unread.
  Outcome r = run({"leave", "--force"}, "n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deregistered on the server.\nDeregistered, service removed and local data deleted.\n");
  EXPECT_EQ(r.err, serviceWarning());
  EXPECT_FALSE(fs::exists(base()));
  EXPECT_EQ(readFile(keep / "file"), "mine");
  EXPECT_EQ(leaves().size(), 1u);
}

TEST_F(Removal, Uninstall) {
  install();
  // The server refuses: a warning, and everything else still goes.
  ASSERT_FALSE(appliance_->AddRule({{"method", "POST"},
                                    {"path", "/_tavo/leave"},
                                    {"status", 500},
                                    {"json", {{"error", "busy"}}},
                                    {"times", 1}}));
  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A refused deregistration prints nothing on stdout; stderr carries the deregistration warning
  // first and the service warning last.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(HasPrefix(r.err, "warning: server deregistration failed: ")) << r.err;
  EXPECT_TRUE(HasSuffix(r.err, serviceWarning())) << r.err;
  EXPECT_FALSE(fs::exists(base()));

  // Again, with nothing left: nothing to deregister, nothing to remove.
  r = run({"uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, serviceWarning());

  // The one-time 500 rule is used up, so this uninstall deregisters, and leaves() holds only this
  // successful leave.
  install();
  r = run({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deregistered on the server.\n");
  EXPECT_FALSE(fs::exists(base()));
  EXPECT_EQ(leaves().size(), 1u);
}

TEST_F(Verbs, DevicesConfigure) {
  // serverId and meshId must both be 96 characters; "abc" gives "3 characters instead of 96"
  // before anything is written.
  const std::string id(96, 'a'), mesh(96, 'B');
  Outcome bad = run({"devices-configure", "--server", "mesh.example:4433", "--serverid", "abc",
                     "--meshid", mesh});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: invalid serverId: 3 characters instead of 96\n");
  // An empty ProgramData shows that not even the Tavo folder was created.
  EXPECT_TRUE(fs::is_empty(programData())) << "nothing was written";

  // Below a folder that others may change the base folder cannot be sealed.
  fs::permissions(programData(), fs::perms::all);
  Outcome unsealed = run({"devices-configure", "--server", "mesh.example:4433", "--serverid", id,
                          "--meshid", mesh});
  fs::permissions(programData(), fs::perms(0755));
  EXPECT_EQ(unsealed.status, 1);
  EXPECT_EQ(unsealed.out, "");
  EXPECT_TRUE(HasSuffix(unsealed.err, "error: " + base().string() +
                                          " is not sealed: remote assistance is not configured\n"))
      << unsealed.err;
  // The error is preceded by the seal check's report, which includes an "agent folder: " line.
  EXPECT_NE(unsealed.err.find("agent folder: "), std::string::npos) << "the pass is reported";
  EXPECT_FALSE(fs::exists(base() / "devices.json"));

  // The server value is trimmed, and the --meshid= form is accepted.
  Outcome r = run({"devices-configure", "--server", " mesh.example:4433 ", "--serverid", id,
                   "--meshid=" + mesh});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "remote assistance configured: mesh.example:4433\n"
            "it starts with the next start of the tavo-agent service\n");
  // devices.json is compared exactly: keys in order server, serverId, meshId, and no trailing
  // newline.
  EXPECT_EQ(readFile(base() / "devices.json"),
            fmt::format("{{\n  \"server\": \"mesh.example:4433\",\n  \"serverId\": \"{}\",\n"
                        "  \"meshId\": \"{}\"\n}}",
                        id, mesh));
}

TEST_F(Verbs, DevicesStatus) {
  // The program in a folder of its own, with or without the device agent.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // The agent looks for tavo-devices next to its own executable, as the expected message naming
  // bin/tavo-devices shows, so a copy in a fresh folder controls whether it exists.
  fs::copy_file(TAVO_AGENT_BIN, bin / "tavo-agent");
  const std::string program = (bin / "tavo-agent").string();

  Outcome r = run({"devices-status"}, "", program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "remote assistance: not configured (remote assistance not configured: " +
                       (bin / "tavo-devices").string() + " is missing)\n");

  const std::string id(96, 'c'), mesh(96, 'd');
  // This configure runs the default binary against the same ProgramData, so the copy reads the
  // devices.json it writes.
  ASSERT_EQ(run({"devices-configure", "--server", "mesh.example:4433", "--serverid", id,
                 "--meshid", mesh})
                .status,
            0);
  // A bare shell header is enough for devices-status to report the binary.
  ASSERT_FALSE(testsupport::WriteFile((bin / "tavo-devices").string(), "#!/bin/sh\n"));
  r = run({"devices-status"}, "", program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "remote assistance: mesh.example:4433\nbinary: " +
                       (bin / "tavo-devices").string() +
                       "\n(started as a child process of the tavo-agent service)\n");

  // The program is there, the settings are not.
  fs::remove(base() / "devices.json");
  r = run({"devices-status"}, "", program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasPrefix(r.out, "remote assistance: not configured (remote assistance not "
                               "configured: open "))
      << r.out;
}

}  // namespace
}  // namespace tavo
