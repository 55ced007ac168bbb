// The whole run loop against the test appliance, with the real write-server
// client, the real restic and its REST repositories, the real sealing of the
// state folder and the real log file: a scheduled cycle, then the operator's
// commands.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "backup/agent/agent.h"
#include "backup/schedule/schedule_internal.h"
#include "support/agent.h"
#include "support/appliance.h"
#include "support/tempdir.h"
#include "support/matchers.h"

namespace tavo::agent {
namespace {

using namespace testsupport;
using json = nlohmann::json;
using testsupport::tree;
using testsupport::Appliance;

class AgentApplianceTest : public TempDirTest {
 protected:
  // The configuration paths are fixed at their first use in the process, so
  // the base folder is chosen once for the whole suite.
  static void SetUpTestSuite() {
    programData_ = new testsupport::TempDir("tavo-agent-appliance");
    os::Setenv("ProgramData", programData_->path());
  }
  static void TearDownTestSuite() { delete programData_; }

  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(config::BaseDir(), programData_->path() + "/Tavo/Agent");
    auto bin = LookPath("restic");
    ASSERT_TRUE(bin) << "restic must be installed";
    os::Setenv("RESTIC_CACHE_DIR", path("cache"));

    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    auto issued = appliance_->Issue("pc-1");
    ASSERT_TRUE(issued) << issued.error().Text();
    writeFile(path("id/client.pem"), issued->certPEM + issued->keyPEM);
    writeFile(path("id/client.crt"), issued->certPEM);
    writeFile(path("id/client.key"), issued->keyPEM);

    cfg_.ClientID = "pc-1";
    cfg_.WriteBaseURL = appliance_->WriteBaseURL();
    cfg_.CAPath = appliance_->CAPath();
    cfg_.TLSClientPath = path("id/client.pem");
    cfg_.CertPath = path("id/client.crt");
    cfg_.KeyPath = path("id/client.key");
    cfg_.ResticPath = *bin;
    cfg_.AutoUpdate = false;
  }

  void TearDown() override {
    appliance_.reset();
    os::Unsetenv("RESTIC_CACHE_DIR");
    TempDirTest::TearDown();
  }

  // Polls the control API until `pred` holds for the answer of GET `what`.
  json waitFor(const std::string& what, const std::function<bool(const json&)>& pred) {
    json last;
    for (int i = 0; i < 600; ++i) {
      auto r = appliance_->Call("GET", what);
      if (r) {
        last = *r;
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "waited in vain on " << what << ": " << last.dump();
    return last;
  }

  // Queues commands and returns their results once all are reported.
  std::vector<json> commands(const std::vector<json>& queued) {
    std::size_t before = 0;
    if (auto r = appliance_->Call("GET", "/control/commands")) before = (*r)["results"].size();
    for (const auto& c : queued) {
      auto r = appliance_->Call("POST", "/control/commands", c);
      EXPECT_TRUE(r) << r.error().Text();
    }
    const json all = waitFor("/control/commands", [&](const json& j) {
      return j["results"].size() >= before + queued.size();
    });
    std::vector<json> out;
    for (std::size_t i = before; i < all["results"].size(); ++i) out.push_back(all["results"][i]);
    return out;
  }

  static testsupport::TempDir* programData_;
  std::unique_ptr<Appliance> appliance_;
  config::Config cfg_;
};

testsupport::TempDir* AgentApplianceTest::programData_ = nullptr;

TEST_F(AgentApplianceTest, ScheduledCycleAndCommands) {
  const fs::path src = dir_ / "src";
  std::mt19937 gen(5);
  std::string random(300000, '\0');
  for (auto& c : random) c = static_cast<char>(gen());
  writeFile((src / "a.txt").string(), "hello\n");
  writeFile((src / "private.key").string(), "secret\n");
  fs::permissions(src / "private.key", fs::perms::owner_read | fs::perms::owner_write);
  writeFile((src / "sub" / "deep.bin").string(), random);
  writeFile((src / "skip" / "left.tmp").string(), "not backed up");
  const auto original = tree(src);
  auto backedUp = original;
  backedUp.erase("skip/");
  backedUp.erase("skip/left.tmp");

  schedule::Settings s;
  s.Weekdays = 127;
  s.BackupTime = "22:00";
  s.DailyAlternateEnabled = true;
  ASSERT_FALSE(appliance_->SetState({{"schedule", json(schedule::internal::EncodeSettings(s))},
                                     {"timezone", "UTC"},
                                     {"backupPaths", {src.string()}},
                                     {"backupExcludes", {(src / "skip").string()}}}));

  // The day cycle of December 3 is due and open at 22:05.
  FakeClock clock(dec(3, 22, 5));
  Options o;
  o.now = clock.AsClock();
  o.timing.SchedulePeriod = 500ms;
  o.timing.CommandPeriod = 200ms;
  o.timing.KeepalivePeriod = 1s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error runErr = Error::New("Run did not return");
  std::thread agent(
      [&, ctx = ctx, o = std::move(o)]() mutable { runErr = agent::Run(ctx, cfg_, std::move(o)); });

  // The cycle is started, backed up, ended with its statistics and closed.
  const json jobs = waitFor("/control/jobs",
                            [](const json& j) { return j.size() == 1 && !j[0]["end"].is_null(); });
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["kind"], "day");
  EXPECT_EQ(jobs[0]["cycleDate"], "2025-12-03");
  EXPECT_EQ(jobs[0]["storageId"], "");
  const json end = jobs[0]["end"];
  EXPECT_EQ(end["status"], "ok");
  EXPECT_EQ(end["error"], "");
  EXPECT_EQ(end["stats"]["files_new"], 3) << end.dump();
  EXPECT_GT(end["stats"]["bytes_added"].get<std::int64_t>(), 300000);
  const std::string snapshot = end["stats"]["snapshot_id"];
  EXPECT_FALSE(snapshot.empty());

  const std::string ledgerPath = config::StateFolder() + "/ledger.json";
  for (int i = 0; i < 100 && readFile(ledgerPath) != R"({"day":"2025-12-03"})"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readFile(ledgerPath), R"({"day":"2025-12-03"})");
  const JobRecords records = LoadJobs(config::StateFolder() + "/jobs.json");
  ASSERT_TRUE(records.Last);
  EXPECT_EQ(records.Last->Status, "ok");
  EXPECT_EQ(records.Last->Snapshot, snapshot);
  EXPECT_EQ(records.Last->JobID, jobs[0]["id"]);
  EXPECT_EQ(records.LastOk, records.Last);

  // A listing, an estimate of the unchanged source and a restore into a folder.
  const std::string out = path("out");
  auto results = commands({
      {{"command", "listdir"}, {"params", {{"path", src.string() + "/./sub/.."}}}},
      {{"command", "estimate"}, {"params", {{"cycle", "week"}}}},
      {{"command", "restore"},
       {"params",
        {{"storageId", "storage-1"},
         {"repoName", "client"},
         {"snapshot", snapshot},
         {"target", out}}}},
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], "done") << results[0].dump();
  EXPECT_EQ(results[0]["result"], json({{"dirs", {(src / "skip").string(), (src / "sub").string()}},
                                        {"path", src.string()}}));
  EXPECT_EQ(results[1]["status"], "done") << results[1].dump();
  EXPECT_EQ(results[1]["result"]["filesNew"], 0);
  EXPECT_EQ(results[2]["status"], "done") << results[2].dump();
  EXPECT_EQ(results[2]["result"], json({{"restored", true}}));
  EXPECT_EQ(tree(out + src.string()), backedUp);
  // The estimate and the restore gave back the storages they held.
  EXPECT_FALSE(appliance_->WaitReleased(10s));

  // In place: changed, deleted and opened-up files come back as they were.
  writeFile((src / "a.txt").string(), "changed");
  fs::remove(src / "sub" / "deep.bin");
  fs::permissions(src / "private.key", fs::perms::all);
  results = commands({{{"command", "restore"},
                       {"params",
                        {{"storageId", "storage-1"},
                         {"repoName", "client"},
                         {"snapshot", snapshot},
                         {"paths", {src.string()}}}}}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "done") << results[0].dump();
  EXPECT_EQ(tree(src), original);
  EXPECT_EQ(fs::status(src / "private.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Staged beside the restored folder, and gone afterwards.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), "tavo-restore-")) << e.path();
  }
  EXPECT_FALSE(appliance_->WaitReleased(10s));

  // Run now: a job of its own, reported and recorded.
  results = commands({{{"command", "run-now"}, {"params", {{"cycle", "week"}}}}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "done") << results[0].dump();
  EXPECT_EQ(results[0]["result"], json({{"ran", true}}));
  auto all = appliance_->Call("GET", "/control/jobs");
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1]["kind"], "week");
  EXPECT_EQ((*all)[1]["cycleDate"], "");
  EXPECT_EQ((*all)[1]["end"]["status"], "ok");
  EXPECT_EQ(LoadJobs(config::StateFolder() + "/jobs.json").Last->Kind, "week");
  EXPECT_EQ(readFile(ledgerPath), R"({"day":"2025-12-03"})") << "run-now closes no cycle";

  cancel();
  agent.join();
  EXPECT_FALSE(runErr) << runErr.Text();

  // The log file got the run from start to stop.
  const auto lines = Split(TrimSpace(readFile(config::AgentLog())), "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(readFile(config::AgentLog())
                .find("tavo-agent started (client pc-1, write-server " + cfg_.WriteBaseURL +
                      ", restic " + cfg_.ResticPath + ")"),
            std::string::npos);
  EXPECT_TRUE(HasSuffix(lines.back(), " tavo-agent stopped")) << lines.back();
}

// A backup that restic wrote although some files could not be read (its exit
// code 3) reaches the server as "ok", and only the local record says partial.
TEST_F(AgentApplianceTest, PartialBackupEndsOk) {
  const fs::path src = dir_ / "src";
  writeFile((src / "a.txt").string(), "hello\n");
  ASSERT_FALSE(appliance_->SetState({{"backupPaths", {src.string()}}}));
  // restic itself, but its backups end as if a file had been unreadable.
  const std::string wrapper = path("bin/restic");
  writeFile(wrapper, "#!/bin/sh\n\"" + cfg_.ResticPath +
                         "\" \"$@\" || exit $?\n"
                         "for a in \"$@\"; do\n"
                         "  if [ \"$a\" = backup ]; then\n"
                         "    echo 'error: open " +
                         src.string() +
                         "/locked: permission denied' >&2\n"
                         "    exit 3\n"
                         "  fi\n"
                         "done\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  cfg_.ResticPath = wrapper;

  Options o;
  o.timing.CommandPeriod = 200ms;
  o.timing.KeepalivePeriod = 1s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error runErr = Error::New("Run did not return");
  std::thread agent(
      [&, ctx = ctx, o = std::move(o)]() mutable { runErr = agent::Run(ctx, cfg_, std::move(o)); });

  const auto results = commands({{{"command", "run-now"}}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "done") << results[0].dump();
  auto jobs = appliance_->Call("GET", "/control/jobs");
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["end"]["status"], "ok") << jobs->dump();
  EXPECT_EQ((*jobs)[0]["end"]["error"], "");
  EXPECT_EQ((*jobs)[0]["end"]["stats"]["files_new"], 1);
  const JobRecords records = LoadJobs(config::StateFolder() + "/jobs.json");
  ASSERT_TRUE(records.Last);
  EXPECT_EQ(records.Last->Status, "partial");

  cancel();
  agent.join();
  EXPECT_FALSE(runErr) << runErr.Text();
}

}  // namespace
}  // namespace tavo::agent
