// `tavo-agent status` while the agent backs up a few hundred MiB with the
// real restic against the test appliance: it shows the running job with
// rising percentages, forgets it once the job has ended, and does not take
// the file of an agent that was killed for a running job.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/appliance.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

// Writes `size` bytes of the system's random source to `path`: restic can
// neither compress nor deduplicate them.
void randomFile(const fs::path& path, std::size_t size) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buf(1 << 20, '\0');
  for (std::size_t done = 0; done < size; done += buf.size()) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  out.close();
  ASSERT_TRUE(out) << "writing " << path;
}

// The processes whose environment holds `entry` (restic's cache folder of
// this test names the restic of its agent).
std::vector<int> processesWith(const std::string& entry) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = os::ReadFile((d.path() / "environ").string());
    if (!env) continue;
    for (const std::string& e : Split(*env, std::string_view("\0", 1))) {
      if (e == entry) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

class ProgressE2E : public AgentE2E {
 protected:
  ProgressE2E() : AgentE2E("tavo-e2e-progress") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    makeFolders();
  }
  void TearDown() override {
    AgentE2E::TearDown();
    // A restic whose agent was killed would go on alone.
    for (int pid : processesWith("RESTIC_CACHE_DIR=" + (dir() / "cache").string())) {
      ::kill(pid, SIGKILL);
    }
  }

  // A tavo-agent verb to its end: its standard output and exit code.
  std::pair<std::string, int> verb(std::vector<std::string> args) {
    auto p = Start(Context::Background(), {.program = TAVO_AGENT_BIN,
                                           .args = std::move(args),
                                           .env = env(),
                                           .stdoutTo = Output::kCapture,
                                           .stderrTo = Output::kStdout});
    if (!p) return {p.error().Text(), -1};
    auto st = p->Wait();
    return {p->CapturedStdout(), st ? st->code : -1};
  }

  json status() {
    auto [out, code] = verb({"status", "--json"});
    EXPECT_EQ(code, 0) << out;
    auto doc = ParseJSON(out);
    EXPECT_TRUE(doc) << out;
    return doc ? *doc : json::object();
  }

  void runNow(const std::string& id) {
    ASSERT_TRUE(appliance_->Call("POST", "/control/commands", json{{"id", id}, {"command", "run-now"}}));
  }

  bool ended(const std::string& id) {
    auto c = appliance_->Call("GET", "/control/commands");
    if (!c) return false;
    for (const auto& r : (*c)["results"]) {
      if (r["id"] == id) return true;
    }
    return false;
  }
};

TEST_F(ProgressE2E, RunningJobInStatus) {
  const fs::path sample = dir() / "sample";
  ASSERT_TRUE(fs::create_directories(sample));
  for (int i = 0; i < 8; ++i) randomFile(sample / fmt::format("part-{}.bin", i), 32 << 20);

  auto [installed, code] = verb(installArgs(sample));
  ASSERT_EQ(code, 0) << installed;
  ASSERT_FALSE(appliance_->SetState({{"backupPaths", {sample.string()}}}));
  auto agent = Start(Context::Background(), {.program = TAVO_AGENT_BIN,
                                             .args = {"run"},
                                             .env = env(),
                                             .stdoutTo = Output::kCapture,
                                             .stderrTo = Output::kStdout});
  ASSERT_TRUE(agent) << agent.error().Text();
  agent_ = std::move(*agent);

  // 1. The job as status sees it while restic runs.
  runNow("first");
  std::vector<double> percents;
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 150s;
  while (!ended("first") && std::chrono::steady_clock::now() < until) {
    const json s = status();
    if (s.contains("running")) {
      const json& r = s["running"];
      EXPECT_EQ(r["kind"], "day");
      EXPECT_FALSE(r.contains("cycle")) << "a run-now job has no cycle";
      EXPECT_FALSE(r.contains("pid")) << r.dump();
      EXPECT_LE(r["bytesDone"].get<std::int64_t>(), 256 << 20);
      percents.push_back(r["percent"].get<double>());
      // The text form once restic moves data: with its rate and time left.
      if (line.empty() && r["bytesPerSecond"].get<double>() > 0) {
        auto [text, c] = verb({"status"});
        for (const auto& l : Split(text, "\n")) {
          if (HasPrefix(l, "running: ") && l.find("/s, about ") != std::string::npos) line = l;
        }
      }
    }
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(ended("first")) << "the job did not end\n" << readFile(base() / "agent.log");
  ASSERT_GE(percents.size(), 2u) << "status never saw the job run twice";
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << fmt::format("{}", fmt::join(percents, " "));
  EXPECT_LT(percents.front(), percents.back()) << fmt::format("{}", fmt::join(percents, " "));
  // "running: backup day, 42% (1.2 GiB of 2.9 GiB), 35 MiB/s, about 3m left"
  EXPECT_TRUE(HasPrefix(line, "running: backup day, ")) << line;
  EXPECT_NE(line.find(" of "), std::string::npos) << line;
  EXPECT_TRUE(HasSuffix(line, " left")) << line;

  // 2. Once it has ended: no running job, the last one recorded.
  for (int i = 0; i < 50 && status()["jobs"].empty(); ++i) std::this_thread::sleep_for(100ms);
  const json after = status();
  EXPECT_FALSE(after.contains("running")) << after.dump();
  EXPECT_EQ(after["jobs"]["last"]["status"], "ok") << after.dump();
  EXPECT_FALSE(fs::exists(base() / "state" / "progress.json"));

  // 3. An agent killed during a job leaves its file; status does not show it.
  randomFile(sample / "new-1.bin", 96 << 20);
  runNow("second");
  bool running = false;
  for (int i = 0; i < 300 && !running && !ended("second"); ++i) {
    running = status().contains("running");
    if (!running) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(running) << "the second job was never seen running";
  ASSERT_EQ(::kill(static_cast<pid_t>(agent_->Pid()), SIGKILL), 0);
  (void)agent_->Wait();
  agent_.reset();
  ASSERT_TRUE(fs::exists(base() / "state" / "progress.json")) << "the killed job could not clean up";
  const json stale = status();
  EXPECT_FALSE(stale.contains("running")) << stale.dump();
  auto [text, c] = verb({"status"});
  EXPECT_EQ(text.find("running:"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavo
