// `tavo-agent run` as a user runs it: installed against the test appliance,
// started as a program of its own with its production periods, it runs a
// scheduled cycle, restores on the appliance's request and stops on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/appliance.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> files(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = readFile(it->path());
  }
  return out;
}

// A "day" cycle that fell due a minute ago, in a zone whose clock is far
// enough from midnight that the cycle's day cannot change before the agent's
// first schedule pass (a minute after its start) closes it.
struct DueNow {
  std::string zone;
  std::string backupTime;  // "HH:MM"
  std::string day;         // the cycle's date in that zone
};

DueNow dueNow() {
  using namespace std::chrono;
  const auto now = floor<minutes>(system_clock::now());
  const auto utcMinute = (now - floor<days>(now)).count();
  // Within five minutes of midnight UTC, a zone twelve hours ahead.
  const bool nearMidnight = utcMinute >= 24 * 60 - 5 || utcMinute < 5;
  const auto local = now + (nearMidnight ? 12h : 0h) - 1min;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss tod(local - day);
  return {nearMidnight ? "Etc/GMT-12" : "UTC",
          fmt::format("{:02}:{:02}", tod.hours().count(), tod.minutes().count()),
          fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()))};
}

class RunE2E : public AgentE2E {
 protected:
  RunE2E() : AgentE2E("tavo-e2e-run") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    makeFolders();
  }

  Result<Process> start(std::string program, std::vector<std::string> args,
                        std::optional<std::vector<std::string>> vars = std::nullopt) {
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.env = std::move(vars);
    spec.stdoutTo = Output::kCapture;
    spec.stderrTo = Output::kStdout;
    return Start(Context::Background(), std::move(spec));
  }
};

TEST_F(RunE2E, ScheduledCycleRestoreAndStop) {
  // What the cycle backs up: a text, a subfolder and a binary file.
  const fs::path sample = dir() / "sample";
  std::mt19937 gen(7);
  std::string random(256 * 1024, '\0');
  for (auto& c : random) c = static_cast<char>(gen());
  ASSERT_TRUE(fs::create_directories(sample / "letters"));
  ASSERT_FALSE(testsupport::WriteFile((sample / "readme.txt").string(), "Hello from Tavo.\n"));
  ASSERT_FALSE(testsupport::WriteFile((sample / "letters" / "anna.txt").string(),
                                      "Dear Anna,\nthe backup works.\n"));
  ASSERT_FALSE(testsupport::WriteFile((sample / "photo.bin").string(), random));
  const auto original = files(sample);
  ASSERT_EQ(original.size(), 3u);

  // 1. Enrol.
  auto install = start(TAVO_AGENT_BIN,
                       installArgs(sample),
                       env());
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed) << installed.error().Text();
  ASSERT_EQ(installed->code, 0) << install->CapturedStdout();
  auto cfg = ParseJSON(readFile(base() / "agent.json"));
  ASSERT_TRUE(cfg) << cfg.error().Text();

  // 2. The schedule and sources the write-server hands out, then the agent.
  const DueNow due = dueNow();
  const json schedule = {{"weekdays", 127},
                         {"backupTime", due.backupTime},
                         {"holidays", json::array()},
                         {"continuousEnabled", false},
                         {"dailyAlternateEnabled", true},
                         {"weeklyAlternateEnabled", false},
                         {"monthlyEnabled", false},
                         {"dsEnabled", false},
                         {"dsCycle", false},
                         {"execWindowHours", 0},
                         {"maxDurationHours", 0}};
  ASSERT_FALSE(appliance_->SetState(
      {{"schedule", schedule}, {"timezone", due.zone}, {"backupPaths", {sample.string()}}}));
  auto agent = start(TAVO_AGENT_BIN, {"run"}, env());
  ASSERT_TRUE(agent) << agent.error().Text();
  agent_ = std::move(*agent);

  // 3. The first schedule pass, a minute after start, runs the cycle.
  const json jobs = waitFor("/control/jobs", 120s,
                            [](const json& j) { return !j.empty() && !j.back()["end"].is_null(); });
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["kind"], "day");
  EXPECT_EQ(jobs[0]["cycleDate"], due.day);
  const json end = jobs[0]["end"];
  EXPECT_EQ(end["status"], "ok") << end.dump();
  EXPECT_EQ(end["stats"]["files_new"], 3) << end.dump();
  EXPECT_GT(end["stats"]["bytes_added"].get<std::int64_t>(), 256 * 1024);
  const std::string snapshot = end["stats"].value("snapshot_id", "");
  ASSERT_FALSE(snapshot.empty()) << end.dump();

  // The ledger closes the cycle once the job has ended; wait briefly for it.
  const fs::path state = base() / "state";
  const std::string wantLedger = R"({"day":")" + due.day + R"("})";
  for (int i = 0; i < 50 && readFile(state / "ledger.json") != wantLedger; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readFile(state / "ledger.json"), wantLedger);
  auto records = ParseJSON(readFile(state / "jobs.json"));
  ASSERT_TRUE(records) << records.error().Text();
  EXPECT_EQ((*records)["last"]["kind"], "day");
  EXPECT_EQ((*records)["last"]["jobId"], jobs[0]["id"]);
  EXPECT_EQ((*records)["last"]["status"], "ok");
  EXPECT_EQ((*records)["last"]["snapshot"], snapshot);
  EXPECT_EQ((*records)["lastOk"], (*records)["last"]);

  // 4. A restore into a folder of its own, byte for byte.
  const fs::path restore = dir() / "restore";
  ASSERT_TRUE(appliance_->Call("POST", "/control/commands",
                               json{{"id", "e2e-restore"},
                                    {"command", "restore"},
                                    {"params",
                                     {{"storageId", "storage-1"},
                                      {"repoName", "client"},
                                      {"snapshot", snapshot},
                                      {"target", restore.string()}}}}));
  const json commands = waitFor("/control/commands", 60s, [](const json& j) {
    for (const auto& r : j["results"]) {
      if (r["id"] == "e2e-restore") return true;
    }
    return false;
  });
  json result;
  for (const auto& r : commands["results"]) {
    if (r["id"] == "e2e-restore") result = r;
  }
  EXPECT_EQ(result["status"], "done") << result.dump();
  EXPECT_EQ(result["result"], json({{"restored", true}})) << result.dump();
  // restic restores a folder below the target under its full path.
  EXPECT_EQ(files(restore / sample.relative_path()), original);
  // The storage the restore mounted is released again.
  EXPECT_FALSE(appliance_->WaitReleased(10s));

  // 5. SIGTERM (the shell's own kill): a clean stop, logged as such.
  auto term = start("/bin/sh", {"-c", "kill -TERM \"$1\"", "sh", std::to_string(agent_->Pid())});
  ASSERT_TRUE(term) << term.error().Text();
  auto sent = term->Wait();
  ASSERT_TRUE(sent && sent->Success()) << term->CapturedStdout();
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 0) << stopped->String() << "\n" << agent_->CapturedStdout();
  const std::string log = readFile(base() / "agent.log");
  const auto lines = Split(TrimSpace(log), "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(log.find("tavo-agent started (client " + (*cfg)["clientId"].get<std::string>() +
                     ", write-server " + appliance_->WriteBaseURL()),
            std::string::npos)
      << log;
  EXPECT_TRUE(HasSuffix(lines.back(), " tavo-agent stopped")) << log;
}

}  // namespace
}  // namespace tavo
