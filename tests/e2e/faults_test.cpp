// `tavo-agent run` against an appliance that answers every write-server call
// with random faults for a while: server errors, reset connections, stalls
// past the client's limit, cut and garbage bodies, bodies of 16 MiB and more,
// answers that trickle in. Backups (run-now) and listings are asked for all
// along; then the faults stop. The agent must not crash, its memory must stay
// flat, and once the appliance answers again every job that started is
// reported and recorded and every command has exactly one result.
//
// TAVO_SOAK_FAULT_SECONDS (default 60) sets how long the faults last (scripts/soak
// faults SECONDS), TAVO_SOAK_SEED (default 1) their seed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/appliance.h"
#include "support/soak.h"
#include "support/files_posix.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

// The resident set of a process in KiB, or -1 when it is gone.
long rssKiB(std::int64_t pid) {
  auto status = os::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  for (const std::string& line : Split(*status, "\n")) {
    if (HasPrefix(line, "VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Alive and not a zombie.
bool alive(std::int64_t pid) {
  auto stat = os::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// What every thread of process `pid` is doing, by gdb, for a failure's
// record; a note when gdb cannot tell.
std::string threadsOf(std::int64_t pid) {
  auto gdb = Start(Context::Background(),
                   {.program = "gdb",
                    .args = {"-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"},
                    .stdoutTo = Output::kCapture,
                    .stderrTo = Output::kStdout});
  if (!gdb) return "(no stacks: " + gdb.error().Text() + ")";
  (void)gdb->Wait();
  return gdb->CapturedStdout();
}

class FaultsE2E : public AgentE2E {
 protected:
  FaultsE2E() : AgentE2E("tavo-e2e-faults") {}
};

TEST_F(FaultsE2E, NothingLostUnderRandomFaults) {
  const long seconds = testsupport::SoakNumber("TAVO_SOAK_FAULT_SECONDS", 60);
  const long seed = testsupport::SoakNumber("TAVO_SOAK_SEED", 1);
  std::printf("faults for %ld s, seed %ld\n", seconds, seed);

  auto a = Appliance::Start();
  ASSERT_TRUE(a) << a.error().Text();
  appliance_ = std::move(*a);
  makeFolders();
  const fs::path sample = dir() / "sample";
  ASSERT_TRUE(fs::create_directories(sample / "sub"));
  ASSERT_FALSE(testsupport::WriteFile((sample / "a.txt").string(), "kept through faults\n"));
  ASSERT_FALSE(testsupport::WriteFile((sample / "sub" / "b.bin").string(), std::string(4096, 'b')));
  ASSERT_FALSE(appliance_->SetState({{"backupPaths", {sample.string()}}}));

  installAndRun(sample);
  if (HasFatalFailure()) return;
  const std::int64_t pid = agent_->Pid();

  // The agent's own API only: restic's retries against a failing repository
  // would stretch a job far past the run. Stalls and trickles outlast the
  // client's 30-second limit.
  auto on = appliance_->Call("PUT", "/control/faults",
                             json{{"seed", seed},
                                  {"rate", 0.4},
                                  {"pathRegex", "/_tavo/.*"},
                                  {"stallSeconds", 40},
                                  {"trickleSeconds", 40}});
  ASSERT_TRUE(on) << on.error().Text();

  std::vector<std::pair<long, long>> curve;  // (seconds since the start, RSS in KiB)
  std::set<std::string> asked;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start)
        .count();
  };
  for (int i = 0; elapsed() < seconds; ++i) {
    ASSERT_TRUE(alive(pid)) << "the agent ended during the faults\n" << agent_->CapturedStdout();
    curve.emplace_back(elapsed(), rssKiB(pid));
    const std::string id = fmt::format("soak-{}", i);
    const json cmd = i % 2 == 0 ? json{{"id", id}, {"command", "run-now"}}
                                : json{{"id", id}, {"command", "listdir"},
                                       {"params", {{"path", sample.string()}}}};
    ASSERT_TRUE(appliance_->Call("POST", "/control/commands", cmd));
    asked.insert(id);
    std::this_thread::sleep_for(5s);
  }
  auto off = appliance_->Call("DELETE", "/control/faults");
  ASSERT_TRUE(off) << off.error().Text();
  std::printf("faults injected: %s\n", off->dump().c_str());

  // Settle: every command answered, every job ended. A stall or trickle in
  // flight holds its call for up to 40 s more, and a job then runs.
  const json commands = waitFor("/control/commands", 240s, [&](const json& j) {
    return j["pending"].empty() && j["results"].size() >= asked.size();
  });
  // A job the agent got an id for is named in its log; one whose start answer
  // was lost never reached it and cannot be reported.
  const auto known = [this](const json& job) {
    const std::string id = job["id"].get<std::string>();
    const std::string log = readFile(base() / "agent.log");
    return log.find("(" + id + ")") != std::string::npos ||
           log.find("job " + id + ":") != std::string::npos;
  };
  const json jobs = waitFor("/control/jobs", 90s, [&](const json& j) {
    for (const auto& job : j) {
      if (known(job) && job["end"].is_null()) return false;
    }
    return true;
  });
  // Settling that ran out: where the agent's threads were waiting.
  if (HasFailure()) std::printf("threads of the agent:\n%s\n", threadsOf(pid).c_str());
  curve.emplace_back(elapsed(), rssKiB(pid));

  std::printf("RSS of the agent (s, KiB):");
  for (const auto& [t, kib] : curve) std::printf(" %ld:%ld", t, kib);
  std::printf("\n");

  // Never crashed: the same process, still running.
  EXPECT_TRUE(alive(pid)) << agent_->CapturedStdout();

  // Each command has one result, none is left pending.
  std::map<std::string, int> results;
  for (const auto& r : commands["results"]) ++results[r["id"].get<std::string>()];
  for (const std::string& id : asked) {
    SCOPED_TRACE(id);
    EXPECT_EQ(results[id], 1) << commands.dump();
  }
  EXPECT_EQ(results.size(), asked.size()) << commands.dump();

  // Every job that started was reported, and the agent's log and jobs.json
  // know it.
  ASSERT_FALSE(jobs.empty()) << "no job started in " << seconds << " s";
  const std::string log = readFile(base() / "agent.log");
  std::string lastJob;
  int unknown = 0;
  for (const auto& job : jobs) {
    const std::string id = job["id"].get<std::string>();
    SCOPED_TRACE(id);
    if (!known(job)) {
      ++unknown;
      continue;
    }
    EXPECT_FALSE(job["end"].is_null()) << job.dump();
    EXPECT_NE(log.find("(" + id + ")"), std::string::npos) << "no outcome logged";
    lastJob = id;
  }
  std::printf("%zu jobs started, %d never reached the agent\n", jobs.size(), unknown);
  ASSERT_FALSE(lastJob.empty()) << jobs.dump();
  auto records = ParseJSON(readFile(base() / "state" / "jobs.json"));
  ASSERT_TRUE(records) << records.error().Text();
  EXPECT_EQ((*records)["last"]["jobId"], lastJob) << records->dump();

  // Flat memory: after the faults the agent holds no more than it did once
  // it had settled in (its first job done), give or take one large body.
  ASSERT_GE(curve.size(), 3u);
  const long first = curve[2].second;
  const long last = curve.back().second;
  ASSERT_GT(first, 0);
  // Under AddressSanitizer freed memory waits in a quarantine of up to
  // 256 MiB before it is reused: the agent's RSS says nothing there.
  if (testsupport::kSanitized) return;
  EXPECT_LE(last, first + 16 * 1024) << "RSS grew from " << first << " to " << last << " KiB";
}

}  // namespace
}  // namespace tavo
