// `tavo-agent run` renews a short-lived certificate: installed against an
// appliance that issues two-minute certificates, checking its certificate
// every two seconds (TAVO_RENEW_CHECK_SECONDS), it renews once a third of the
// lifetime is left; the renewal waits for the job that runs then, the next
// request presents the new certificate, and the next job's restic uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/appliance.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

constexpr int kLifetimeSeconds = 75;

class RenewE2E : public AgentE2E {
 protected:
  RenewE2E() : AgentE2E("tavo-e2e-renew") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    makeFolders();
  }

  Result<Process> start(std::string program, std::vector<std::string> args,
                        std::vector<std::string> vars) {
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.env = std::move(vars);
    spec.stdoutTo = Output::kCapture;
    spec.stderrTo = Output::kStdout;
    return Start(Context::Background(), std::move(spec));
  }

  Result<crypto::Certificate> certificate() {
    return crypto::Certificate::ParsePEM(readFile(base() / "state" / "client.crt"));
  }

  // Queues a run-now command and waits for its result.
  json runNow(const std::string& id, std::chrono::seconds limit) {
    EXPECT_TRUE(appliance_->Call("POST", "/control/commands",
                                 json{{"id", id}, {"command", "run-now"}}));
    const json all = waitFor("/control/commands", limit, [&](const json& j) {
      for (const auto& r : j["results"]) {
        if (r["id"] == id) return true;
      }
      return false;
    });
    for (const auto& r : all["results"]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  // The first recorded request matching `pred`, or null.
  static json first(const json& requests, const std::function<bool(const json&)>& pred) {
    for (const auto& r : requests) {
      if (pred(r)) return r;
    }
    return nullptr;
  }
};

TEST_F(RenewE2E, ShortLivedCertificateRenewedBetweenJobs) {
  const fs::path sample = dir() / "sample";
  ASSERT_TRUE(fs::create_directories(sample));
  ASSERT_FALSE(testsupport::WriteFile((sample / "a.txt").string(), "renewed while running\n"));
  ASSERT_FALSE(appliance_->SetState(
      {{"certLifetime", kLifetimeSeconds}, {"backupPaths", {sample.string()}}}));

  // 1. Enrol: the certificate lasts 75 seconds from now.
  auto install = start(TAVO_AGENT_BIN,
                       installArgs(sample),
                       env());
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed && installed->code == 0) << install->CapturedStdout();
  auto issued = certificate();
  ASSERT_TRUE(issued) << issued.error().Text();
  const crypto::Certificate enrolled = *issued;
  ASSERT_EQ(enrolled.NotAfter() - enrolled.NotBefore(), std::chrono::seconds(kLifetimeSeconds));
  // Due once a third of the lifetime is left.
  const auto due = enrolled.NotAfter() - std::chrono::seconds(kLifetimeSeconds / 3);

  // 2. The agent, checking every two seconds.
  std::vector<std::string> vars = env();
  SetEnvEntry(vars, "TAVO_RENEW_CHECK_SECONDS", "2");
  auto agent = start(TAVO_AGENT_BIN, {"run"}, vars);
  ASSERT_TRUE(agent) << agent.error().Text();
  agent_ = std::move(*agent);

  // 3. A job that starts before the certificate is due and still runs when
  // it is: the appliance holds its start back for 25 seconds.
  ASSERT_LT(std::chrono::system_clock::now(), due - 20s) << "the enrolment took too long";
  std::this_thread::sleep_until(due - 20s);
  ASSERT_FALSE(appliance_->AddRule(json{{"method", "POST"},
                                        {"path", "/_tavo/jobs"},
                                        {"action", "pass"},
                                        {"delay", 25},
                                        {"times", 1}}));
  const json before = runNow("before-renewal", 90s);
  EXPECT_EQ(before["status"], "done") << before.dump();

  // The renewal's files in place.
  std::optional<crypto::Certificate> replaced;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto c = certificate();
    if (c && c->SerialHex() != enrolled.SerialHex()) {
      replaced = *c;
      break;
    }
  }
  ASSERT_TRUE(replaced) << "no renewal\n" << readFile(base() / "agent.log");
  const crypto::Certificate renewed = *replaced;
  EXPECT_GT(renewed.NotAfter(), enrolled.NotAfter());

  // 4. Another job after the renewal.
  const json after = runNow("after-renewal", 60s);
  EXPECT_EQ(after["status"], "done") << after.dump();

  // The renewal waited for the job: it was asked after the job ended.
  auto all = appliance_->Call("GET", "/control/requests");
  ASSERT_TRUE(all) << all.error().Text();
  const json renew = first(*all, [](const json& r) { return r["path"] == "/_tavo/renew"; });
  ASSERT_FALSE(renew.is_null());
  const json start1 = first(*all, [](const json& r) {
    return r["method"] == "POST" && r["path"] == "/_tavo/jobs";
  });
  ASSERT_FALSE(start1.is_null());
  const json end1 = first(*all, [](const json& r) {
    return HasSuffix(r["path"].get<std::string>(), "/end");
  });
  ASSERT_FALSE(end1.is_null());
  const double dueUnix =
      std::chrono::duration<double>(due.time_since_epoch()).count();
  EXPECT_LT(start1["time"].get<double>(), dueUnix) << "the job began before the renewal was due";
  EXPECT_GT(end1["time"].get<double>(), dueUnix) << "and ended after";
  EXPECT_LT(end1["seq"], renew["seq"]);
  EXPECT_EQ(renew["clientSerial"], enrolled.SerialHex());

  // Before the renewal every request presented the enrolled certificate;
  // after it every new connection presents the renewed one, the agent's and
  // restic's alike. (A request that was in flight during the renewal keeps
  // its connection, and that connection its certificate.)
  std::set<std::string> earlier;  // the connections opened before the renewal
  int agentAfter = 0, resticAfter = 0;
  for (const auto& r : *all) {
    if (r["listener"] != "write") continue;
    const std::string what = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    const std::string serial = r["clientSerial"].is_string() ? r["clientSerial"] : "";
    const std::string peer = r["peer"].is_string() ? r["peer"] : "";
    if (r["seq"] <= renew["seq"] || earlier.contains(peer)) {
      EXPECT_EQ(serial, enrolled.SerialHex()) << what;
      earlier.insert(peer);
      continue;
    }
    EXPECT_EQ(serial, renewed.SerialHex()) << what;
    ++(HasPrefix(r["path"].get<std::string>(), "/_tavo/") ? agentAfter : resticAfter);
  }
  EXPECT_GT(agentAfter, 0) << "the agent's requests present the renewed certificate";
  EXPECT_GT(resticAfter, 0) << "restic ran with the renewed files";

  // No job failed.
  auto jobs = appliance_->Call("GET", "/control/jobs");
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u) << jobs->dump();
  for (const auto& j : *jobs) EXPECT_EQ(j["end"]["status"], "ok") << j.dump();

  const std::string log = readFile(base() / "agent.log");
  EXPECT_NE(log.find("certificate renewed: valid until " + FormatRFC3339Seconds(renewed.NotAfter())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("certificate renewal: "), std::string::npos) << log;
}

}  // namespace
}  // namespace tavo
