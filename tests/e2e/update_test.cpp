// The self-update of the real program: `tavo-agent run`, enrolled with the
// test appliance and pointed at its release host, with its first update
// check brought forward, refuses a manifest signed with another key and a
// tampered package, then downloads the signed package, records the attempt
// and hands it to dpkg. dpkg (and systemd-run, where systemd runs the
// machine) are stand-ins that record their arguments: nothing is installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "support/release.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

class UpdateE2E : public AgentE2E {
 protected:
  UpdateE2E() : AgentE2E("tavo-e2e-update") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    makeFolders();
    // The stand-ins: each writes its arguments, one a line, and the
    // front end it was given, then ends.
    ASSERT_TRUE(fs::create_directories(bin()));
    for (const char* name : {"dpkg", "systemd-run"}) {
      const std::string script = fmt::format(
          "#!/bin/sh\n"
          "{{ printf '%s\\n' \"$@\"; echo \"frontend=$DEBIAN_FRONTEND\"; }} > {rec}.tmp\n"
          "mv {rec}.tmp {rec}\n",
          fmt::arg("rec", (dir() / (std::string(name) + ".rec")).string()));
      ASSERT_FALSE(testsupport::WriteFile((bin() / name).string(), script));
      fs::permissions(bin() / name, fs::perms(0755));
    }
  }

  fs::path bin() const { return dir() / "bin"; }

  // The agent's environment: the stand-ins first on PATH, the appliance's CA
  // as the system's roots, and the first update check a second after start,
  // then every second.
  std::vector<std::string> updateEnv() const {
    std::vector<std::string> vars = env();
    SetEnvEntry(vars, "PATH", bin().string() + ":" + os::Getenv("PATH"));
    SetEnvEntry(vars, "SSL_CERT_FILE", appliance_->CAPath());
    SetEnvEntry(vars, "TAVO_UPDATE_TIMING", "1,1,0");
    return vars;
  }

  Result<Process> start(std::vector<std::string> args, std::vector<std::string> vars) {
    ProcessSpec spec;
    spec.program = TAVO_AGENT_BIN;
    spec.args = std::move(args);
    spec.env = std::move(vars);
    spec.stdoutTo = Output::kCapture;
    spec.stderrTo = Output::kCapture;
    return Start(Context::Background(), std::move(spec));
  }

  // The appliance's release tool; its standard output on success.
  std::string releaseTool(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = testsupport::PythonPath();
    spec.args = testsupport::ReleaseToolArgs(std::move(args));
    spec.dir = testsupport::ReleaseToolDir();
    spec.stdoutTo = Output::kCapture;
    spec.stderrTo = Output::kCapture;
    auto p = Start(Context::Background(), std::move(spec));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return {};
    auto st = p->Wait();
    EXPECT_TRUE(st && st->Success()) << p->CapturedStderr();
    return p->CapturedStdout();
  }

  void publish(const std::string& key, const std::string& folder) {
    releaseTool({"publish", "--dir", folder, "--key", key, "--product", "tavo-agent-linux",
                 "--version", next_, package().string()});
  }

  fs::path package() const { return dir() / ("tavo-agent_" + next_ + "_amd64.deb"); }
  std::string file() const { return package().filename().string(); }

  // Waits until agent.log holds `text`.
  bool logShows(const std::string& text, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (readFile(base() / "agent.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "agent.log never showed: " << text << "\n" << readFile(base() / "agent.log");
    return false;
  }

  // The names in the updater's folder.
  std::vector<std::string> updateFolder() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base() / "state" / "update", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string current_, next_;
};

TEST_F(UpdateE2E, RefusesForgeriesAndHandsTheSignedPackageToDpkg) {
  // 1. Which version runs, and the next one.
  auto version = start({"version"}, env());
  ASSERT_TRUE(version) << version.error().Text();
  ASSERT_TRUE(version->Wait());
  const auto words = Split(TrimSpace(version->CapturedStdout()), " ");
  ASSERT_EQ(words.size(), 2u) << version->CapturedStdout();
  current_ = words[1];
  const auto parts = Split(current_, ".");
  ASSERT_EQ(parts.size(), 3u) << current_;
  next_ = parts[0] + "." + parts[1] + "." + std::to_string(std::stoi(parts[2]) + 1);

  // 2. Enrolled, with the release host as its manifest.
  auto install = start(installArgs(dir()), env());
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed && installed->Success()) << install->CapturedStderr();
  auto cfg = ParseJSON(readFile(base() / "agent.json"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  (*cfg)["updateManifestUrl"] = appliance_->ReleaseURL() + "manifest.json";
  // Rewritten in place: the file keeps its owner, mode and seal.
  ASSERT_FALSE(testsupport::WriteFile((base() / "agent.json").string(), EncodeIndented(*cfg) + "\n"));

  // 3. The package, first signed by another maker.
  std::mt19937 gen(29);
  std::string bytes(300 * 1024, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  ASSERT_FALSE(testsupport::WriteFile(package().string(), bytes));
  const std::string foreignKey = (dir() / "foreign.pem").string();
  const std::string foreignPublic = TrimSpace(releaseTool({"keygen", "--out", foreignKey}));
  ASSERT_EQ(foreignPublic.size(), 44u);
  const std::string testKey = (dir() / "test.pem").string();
  ASSERT_FALSE(testsupport::WriteFile(testKey, testsupport::TestReleaseKeyPEM()));
  publish(foreignKey, appliance_->ReleaseDir());

  auto agent = start({"run"}, updateEnv());
  ASSERT_TRUE(agent) << agent.error().Text();
  agent_ = std::move(*agent);
  ASSERT_TRUE(logShows("update: " + file() + " " + next_ +
                       ": signature does not match the release key"));

  // 4. Signed by the release key, but one byte of the package changed: the
  // changed package is in place before the manifest that lists it.
  const std::string staging = (dir() / "staging").string();
  publish(testKey, staging);
  const std::string served = appliance_->ReleaseDir() + "/" + file();
  std::string tampered = bytes;
  tampered[1000] ^= 0x20;
  ASSERT_FALSE(testsupport::WriteFile(served, tampered));
  const std::string manifest = appliance_->ReleaseDir() + "/manifest.json";
  fs::copy_file(staging + "/manifest.json", manifest + ".new");
  fs::rename(manifest + ".new", manifest);
  ASSERT_TRUE(logShows("update: download " + file() +
                       ": size or SHA-256 does not match the signed entry"));
  EXPECT_FALSE(fs::exists(dir() / "dpkg.rec"));
  EXPECT_FALSE(fs::exists(dir() / "systemd-run.rec"));
  for (const auto& name : updateFolder()) {
    EXPECT_NE(name, file()) << "nothing under the package's name";
    EXPECT_FALSE(HasSuffix(name, ".part")) << name;
  }

  // 5. The package as signed: downloaded, recorded and handed to dpkg.
  ASSERT_FALSE(testsupport::WriteFile(served, bytes));
  ASSERT_TRUE(logShows("update: version " + next_ +
                       " handed to the installer; the agent restarts on it"));
  const std::string target = (base() / "state" / "update" / file()).string();
  const std::vector<std::string> dpkgArgs = {"--force-confdef", "--force-confold", "-i", "--",
                                             target};
  if (fs::exists(dir() / "systemd-run.rec")) {
    // systemd runs this machine: dpkg goes into a transient unit.
    const auto rec = Split(TrimSpace(readFile(dir() / "systemd-run.rec")), "\n");
    ASSERT_GE(rec.size(), dpkgArgs.size() + 2);
    EXPECT_EQ(rec[0], "--collect");
    EXPECT_EQ(rec[1], "--no-block");
    EXPECT_EQ(std::vector<std::string>(rec.end() - 1 - static_cast<long>(dpkgArgs.size()),
                                       rec.end() - 1),
              dpkgArgs);
  } else {
    ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(dir() / "dpkg.rec"); }, 10s));
    std::vector<std::string> want = dpkgArgs;
    want.push_back("frontend=noninteractive");
    EXPECT_EQ(Split(TrimSpace(readFile(dir() / "dpkg.rec")), "\n"), want);
  }
  EXPECT_EQ(readFile(target), bytes);
  EXPECT_EQ(updateFolder(), (std::vector<std::string>{"attempt.json", file()}));
  auto attempt = ParseJSON(readFile(base() / "state" / "update" / "attempt.json"));
  ASSERT_TRUE(attempt) << attempt.error().Text();
  EXPECT_EQ((*attempt)["version"], next_);
  EXPECT_TRUE(ParseRFC3339((*attempt)["at"].get<std::string>()));
  EXPECT_EQ(fs::status(base() / "state" / "update").permissions(), fs::perms::owner_all);

  // 6. The old program still runs: the same version waits a day.
  ASSERT_TRUE(logShows("update: version " + next_ + " was installed "));
  EXPECT_TRUE(logShows("ago and is not running: not retried before 24h0m0s"));
  agent_->Kill();
  (void)agent_->Wait();
  agent_.reset();

  // 7. By hand: the verb says the same; with nothing newer it says so.
  auto again = start({"update"}, updateEnv());
  ASSERT_TRUE(again) << again.error().Text();
  auto st = again->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(HasPrefix(again->CapturedStderr(), "error: version " + next_ + " was installed "))
      << again->CapturedStderr();
  ASSERT_FALSE(testsupport::WriteFile(appliance_->ReleaseDir() + "/manifest.json", "[]"));
  auto newest = start({"update"}, updateEnv());
  ASSERT_TRUE(newest) << newest.error().Text();
  st = newest->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << newest->CapturedStderr();
  EXPECT_EQ(newest->CapturedStdout(), "tavo-agent " + current_ + " is the newest version.\n");
}

}  // namespace
}  // namespace tavo
