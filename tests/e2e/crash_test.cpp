// `tavo-agent` killed with SIGKILL at random points of its writes: the
// install (the identity files and agent.json, fresh and over an earlier
// install), and the run loop's seal pass with quarantine moves, a run-now job
// (progress.json, jobs.json), an in-place restore and a certificate renewal
// (the pending record and the swap of the identity files). Each kill comes
// either from a fault point that the agent reaches (TAVO_CRASH_POINT, see
// common/crashpoint.h) or after a random delay.
//
// After each kill every file the agent owns is its whole old content or
// parses whole as a new one (none that was there is gone), the restored
// files are their old or their new content, the next start recovers without
// help (an install that was cut short is run again; the run loop answers a
// command), and the seal of that start leaves no temporary file behind.
//
// TAVO_SOAK_CRASH_POINTS (default 50) sets how many kills count (scripts/soak
// crash N), TAVO_SOAK_SEED (default 1) the seed; a kill point whose fault
// point was never reached, or whose delay outlasted the program, does not count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/sync.h"
#include "e2e/agent_e2e.h"
#include "support/appliance.h"
#include "support/soak.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

// The account that owns the entries the seal must move to the quarantine.
constexpr uid_t kForeignUID = 4242;
// The days of the certificates the appliance issues for the runs: valid
// from five minutes before they are issued for 457.9 s, so that a third
// of their lifetime is left 5 s after they are issued. A run renews every
// five seconds or so, and a certificate lasts between runs.
constexpr double kRunCertDays = 0.0053;

enum class Stage { kInstall, kReinstall, kRun };

using Files = std::map<std::string, std::string>;  // path below the base folder -> content

bool isTemporary(const std::string& name) { return name.find(".tmp-") != std::string::npos; }

// The regular files of `root` the agent owns, by their path below it: not
// its log, not the quarantine, not temporary files.
Files ownedFiles(const fs::path& root) {
  Files out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    if (*rel.begin() == "quarantine") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) continue;
    const std::string name = it->path().filename().string();
    if (isTemporary(name) || name == "agent.log") continue;
    out[rel.string()] = readFile(it->path());
  }
  return out;
}

// Every temporary file of a write below `root`, the quarantine included.
std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (isTemporary(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

// Whole PEM text: every block that begins also ends, and decodes.
bool wholePEM(const std::string& text) {
  std::size_t begins = 0;
  for (auto at = text.find("-----BEGIN "); at != std::string::npos;
       at = text.find("-----BEGIN ", at + 1)) {
    ++begins;
  }
  return begins > 0 && crypto::DecodeAllPEM(text).size() == begins &&
         HasSuffix(TrimSpace(text), "-----");
}

// A command result's status; empty for none.
std::string statusOf(const json& result) {
  return result.is_object() ? result.value("status", "") : "";
}

// Why `content` is not a whole version of the file `rel`; empty when it is.
std::string notWhole(const std::string& rel, const std::string& content) {
  if (content.empty()) return "empty";
  const std::string name = fs::path(rel).filename().string();
  if (HasSuffix(name, ".json") || HasSuffix(name, ".renewal")) {
    auto j = ParseJSON(content);
    if (!j) return "not JSON: " + j.error().Text();
    if (!j->is_object()) return "not a JSON object";
    if (name == "agent.json" && j->value("clientId", "").empty()) return "no clientId";
    return {};
  }
  if (name == "restore-staging") {
    if (!HasSuffix(content, "\n") || content.find("tavo-restore-") == std::string::npos) {
      return "no whole folder name";
    }
    return {};
  }
  if (HasSuffix(name, ".crt")) {
    if (!wholePEM(content) || crypto::ParseCertificates(content).empty()) return "no whole certificate";
    return {};
  }
  if (HasSuffix(name, ".key")) {
    if (!wholePEM(content) || !crypto::PrivateKey::ParsePEM(content)) return "no whole key";
    return {};
  }
  if (name == "client.pem") {
    if (!wholePEM(content)) return "cut PEM";
    if (auto p = crypto::X509KeyPair(content, content); !p) return p.error().Text();
    return {};
  }
  return {};
}

// A seal pass killed while it makes "state" anew has part of its content in
// the new folder, which has a name of its own until the end: the files as
// they will be once it is finished.
Files asRebuilt(const Files& files) {
  Files out;
  for (const auto& [rel, content] : files) {
    const fs::path p(rel);
    fs::path at = p;
    if (HasSuffix(p.begin()->string(), "-state.new")) {
      at = "state";
      for (auto it = std::next(p.begin()); it != p.end(); ++it) at /= *it;
    }
    out[at.string()] = content;
  }
  return out;
}

// Files the agent removes when their work is done.
bool transient(const std::string& rel) {
  const fs::path name = fs::path(rel).filename();
  return HasSuffix(rel, ".renewal") || name == "progress.json" || name == "restore-staging";
}

// What each of the file sets holds that breaks the rule: whole old or whole new.
std::vector<std::string> torn(const Files& before, const Files& after) {
  std::vector<std::string> out;
  for (const auto& [rel, old] : before) {
    if (!after.count(rel) && !transient(rel)) out.push_back(rel + ": gone");
  }
  for (const auto& [rel, now] : after) {
    auto was = before.find(rel);
    if (was != before.end() && was->second == now) continue;
    if (std::string why = notWhole(rel, now); !why.empty()) out.push_back(rel + ": " + why);
  }
  return out;
}

// Why the identity files do not hold one certificate with its key; empty
// when they do.
std::string identityMismatch(const Files& f) {
  auto at = [&](const std::string& rel) {
    auto it = f.find(rel);
    return it == f.end() ? std::string() : it->second;
  };
  const std::string pem = at("state/client.pem"), key = at("state/client.key"),
                    crt = at("state/client.crt");
  auto pair = crypto::X509KeyPair(pem, pem);
  if (!pair) return "client.pem: " + pair.error().Text();
  if (auto p = crypto::X509KeyPair(crt, key); !p) return "client.crt with client.key: " + p.error().Text();
  auto cert = crypto::Certificate::ParsePEM(crt);
  if (!cert || cert->DER() != pair->Leaf().DER()) return "client.crt is not client.pem's certificate";
  return {};
}

const char* stageName(Stage s) {
  switch (s) {
    case Stage::kInstall: return "install";
    case Stage::kReinstall: return "reinstall";
    case Stage::kRun: return "run";
  }
  return "?";
}

class CrashE2E : public AgentE2E {
 protected:
  CrashE2E() : AgentE2E("tavo-e2e-crash") {}

  void SetUp() override {
    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    ASSERT_TRUE(fs::create_directories(dir() / "cache"));
    for (Stage s : {Stage::kInstall, Stage::kRun}) {
      ASSERT_TRUE(fs::create_directories(data(s)));
      fs::permissions(data(s), fs::perms(0755));
    }
    ASSERT_TRUE(fs::create_directories(sample() / "sub"));
    ASSERT_FALSE(appliance_->SetState({{"backupPaths", {sample().string()}}}));
  }

  fs::path sample() const { return dir() / "sample"; }
  // The in-place restores' staging folders: beside the sample, the deepest
  // folder on its way that no other account can change.
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) {
      const std::string name = e.path().filename().string();
      if (HasPrefix(name, "tavo-restore-")) out.push_back(name);
    }
    return out;
  }
  // Installs are killed on one machine, as it were, runs on another: each
  // install enrols a new client, and a repository belongs to its first.
  fs::path data(Stage s) const { return dir() / (s == Stage::kRun ? "run" : "install"); }
  fs::path baseOf(Stage s) const { return data(s) / "Tavo" / "Agent"; }

  // The environment of a start, armed with `point` when it is not empty.
  std::vector<std::string> armed(Stage s, const std::string& point) const {
    std::vector<std::string> vars = env();
    SetEnvEntry(vars, "ProgramData", data(s).string());
    SetEnvEntry(vars, "TAVO_RENEW_CHECK_SECONDS", "1");
    if (!point.empty()) SetEnvEntry(vars, "TAVO_CRASH_POINT", point);
    return vars;
  }

  Result<Process> start(std::vector<std::string> args, std::vector<std::string> vars) {
    return Start(Context::Background(), {.program = TAVO_AGENT_BIN,
                                         .args = std::move(args),
                                         .env = std::move(vars),
                                         .stdoutTo = Output::kCapture,
                                         .stderrTo = Output::kStdout});
  }

  // Runs the install to its end.
  void install(Stage s, double days = 90) {
    ASSERT_FALSE(appliance_->SetState({{"enrollDays", days}}));
    auto p = start(installArgs(sample()), armed(s, ""));
    ASSERT_TRUE(p) << p.error().Text();
    auto st = p->Wait();
    ASSERT_TRUE(st && st->Success()) << p->CapturedStdout();
    ASSERT_FALSE(appliance_->SetState({{"enrollDays", 90}}));
  }

  // Sends a command and waits for its result.
  json command(const json& cmd, std::chrono::seconds limit) {
    const std::string id = cmd["id"];
    EXPECT_TRUE(appliance_->Call("POST", "/control/commands", cmd));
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

  // SIGTERM, and the wait for the clean stop.
  void stop(Process& p) {
    ASSERT_EQ(::kill(static_cast<pid_t>(p.Pid()), SIGTERM), 0);
    auto st = p.Wait();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->code, 0) << st->String() << "\n" << p.CapturedStdout();
  }

  // The sample as a job backs it up, and as the restore puts it back.
  const Files& original() const { return original_; }
  // What the sample holds before a run: changed, so that the restore changes it back.
  static Files changed() {
    return {{"a.txt", "changed before the restore\n"}, {"sub/b.bin", std::string(9000, 'x')},
            {"sub/c.txt", "changed too\n"}};
  }
  void writeSample(const Files& files) {
    for (const auto& [rel, content] : files) {
      ASSERT_FALSE(testsupport::WriteFile((sample() / rel).string(), content));
    }
  }

  // Entries of another account in the base folder and its state folder: the
  // seal moves the folder to the quarantine and removes the file. With
  // `stateToo` the state folder itself is theirs: the seal makes it anew.
  void plantForeign(int i, bool stateToo) {
    const fs::path b = baseOf(Stage::kRun);
    if (stateToo) {
      ASSERT_EQ(::lchown((b / "state").c_str(), kForeignUID, kForeignUID), 0);
    }
    for (const fs::path& p : {b / fmt::format("foreign-{}", i), b / "state" / fmt::format("foreign-{}", i)}) {
      fs::create_directories(p / "inner");
      ASSERT_FALSE(testsupport::WriteFile((p / "inner" / "f").string(), "foreign\n"));
      for (const fs::path& q : {p, p / "inner", p / "inner" / "f"}) {
        ASSERT_EQ(::lchown(q.c_str(), kForeignUID, kForeignUID), 0) << q;
      }
    }
  }

  // The fault points of a stage and how often each is reached at most.
  static std::vector<std::pair<std::string, int>> points(Stage s) {
    switch (s) {
      case Stage::kInstall:
      case Stage::kReinstall:
        return {{"secfile.created", 5}, {"secfile.written", 5}, {"secfile.synced", 5},
                {"secfile.replaced", 5}, {"secfile.synced/agent.json", 1},
                {"secfile.replaced/client.key", 1}, {"secfile.replaced/client.pem", 1}};
      case Stage::kRun:
        return {{"seal.quarantined", 2},
                {"seal.moved-across", 3},
                {"seal.set-aside/state", 1},
                {"secfile.synced/jobs.json", 1},
                {"secfile.replaced/jobs.json", 1},
                {"secfile.written/progress.json", 3},
                {"secfile.replaced/progress.json", 3},
                {"restore.moved", 4},
                {"secfile.replaced/client.key.renewal", 1},
                {"secfile.synced/client.pem", 1},
                {"secfile.replaced/client.pem", 1},
                {"secfile.replaced/client.key", 1},
                {"secfile.replaced/client.crt", 1}};
    }
    return {};
  }

  // How many times the run loop has started, by its log.
  std::size_t starts(Stage s) const {
    const std::string log = readFile(baseOf(s) / "agent.log");
    std::size_t n = 0;
    for (auto at = log.find("tavo-agent started ("); at != std::string::npos;
         at = log.find("tavo-agent started (", at + 1)) {
      ++n;
    }
    return n;
  }

  // The client the machine is enrolled as, by its agent.json.
  std::string clientOf(Stage s) const {
    auto cfg = ParseJSON(readFile(baseOf(s) / "agent.json"));
    return cfg ? cfg->value("clientId", "") : "";
  }

  void count(const std::string& where) {
    std::lock_guard<std::mutex> l(mu_);
    ++killedAt_[where];
  }

  void lane(bool runs, long seed, long wanted);
  void laneKills(bool runs, long seed, long wanted);

  Files original_;
  std::string snapshot_;
  std::atomic<int> kills_{0}, missed_{0}, tornFiles_{0};
  std::mutex mu_;
  std::map<std::string, int> killedAt_;  // "stage point" -> kills
};

// One machine's kill points, until the suite has counted `wanted` kills:
// on the run machine runs, on the install machine installs and reinstalls.
void CrashE2E::lane(bool runs, long seed, long wanted) {
  try {
    laneKills(runs, seed, wanted);
  } catch (const std::exception& e) {
    ADD_FAILURE() << (runs ? "run" : "install") << " machine: " << e.what();
  }
}

void CrashE2E::laneKills(bool runs, long seed, long wanted) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed * 2 + (runs ? 1 : 0)));
  const auto pick = [&](long n) { return std::uniform_int_distribution<long>(0, n - 1)(rng); };
  for (long attempt = 0; kills_.load() < wanted && !HasFailure(); ++attempt) {
    if (attempt >= wanted * 4) {
      ADD_FAILURE() << "too many kill points missed";
      return;
    }
    const Stage stage = runs ? Stage::kRun : (pick(3) == 0 ? Stage::kInstall : Stage::kReinstall);
    std::string point;
    std::chrono::milliseconds delay{0};
    if (pick(3) == 0) {
      // A run's commands come five seconds in and take a few seconds more.
      delay = std::chrono::milliseconds(pick(runs ? 11000 : 1500));
    } else {
      const auto ps = points(stage);
      const auto& [name, most] = ps[pick(static_cast<long>(ps.size()))];
      point = fmt::format("{}:{}", name, 1 + pick(most));
    }
    const std::string what = fmt::format(
        "{} {}", stageName(stage), point.empty() ? fmt::format("after {} ms", delay.count()) : point);
    SCOPED_TRACE(what);
    const fs::path base = baseOf(stage);
    const bool rebuild = HasPrefix(point, "seal.moved-across") || HasPrefix(point, "seal.set-aside");
    const std::string tag = fmt::format("{}-{}", runs ? "run" : "install", attempt);

    // The stage's starting state.
    std::vector<std::string> args = installArgs(sample());
    if (stage == Stage::kInstall) {
      fs::remove_all(base);
    } else if (stage == Stage::kRun) {
      writeSample(changed());
      plantForeign(static_cast<int>(attempt), rebuild);
      args = {"run"};
      // Picked up by the first command poll.
      const std::string client = clientOf(stage);
      for (const json& cmd :
           {json{{"id", "job-" + tag}, {"command", "run-now"}, {"clientId", client}},
            json{{"id", "restore-" + tag},
                 {"command", "restore"},
                 {"clientId", client},
                 {"params",
                  {{"storageId", "storage-1"},
                   {"repoName", "client"},
                   {"snapshot", snapshot_},
                   {"target", "/"},
                   {"paths", {sample().string()}}}}}}) {
        ASSERT_TRUE(appliance_->Call("POST", "/control/commands", cmd));
      }
    }
    const Files before = ownedFiles(base);
    Files sampleBefore;
    for (const auto& [rel, content] : changed()) sampleBefore[rel] = readFile(sample() / rel);

    // The kill.
    auto p = start(args, armed(stage, point));
    ASSERT_TRUE(p) << p.error().Text();
    // A run never ends by itself: one whose point has not come in 30 s
    // (its commands are done by then) is stopped, and the point missed.
    std::atomic<bool> gaveUp{false};
    Done reached;
    std::jthread watch;
    if (point.empty()) {
      std::this_thread::sleep_for(delay);
      p->Kill();
    } else if (stage == Stage::kRun) {
      watch = std::jthread([&] {
        if (!reached.WaitFor(30s)) {
          gaveUp = true;
          p->Kill();
        }
      });
    }
    auto st = p->Wait();
    reached.Close();
    if (watch.joinable()) watch.join();
    ASSERT_TRUE(st) << st.error().Text();
    if (st->signal != SIGKILL || gaveUp) {
      // Never reached, or the program was done before the delay; a run ends
      // only when it is told to.
      ++missed_;
      EXPECT_TRUE(stage != Stage::kRun || gaveUp)
          << "the run ended by itself: " << st->String() << "\n" << p->CapturedStdout();
      continue;
    }
    ++kills_;
    count(fmt::format("{} {}", stageName(stage), point.empty() ? "by time" : point));

    // Whole old or whole new, every file.
    const auto broken = torn(before, rebuild ? asRebuilt(ownedFiles(base)) : ownedFiles(base));
    tornFiles_ += static_cast<int>(broken.size());
    EXPECT_TRUE(broken.empty()) << Join(broken, "\n") << "\n" << p->CapturedStdout();
    if (stage == Stage::kRun) {
      for (const auto& [rel, content] : changed()) {
        SCOPED_TRACE(rel);
        const std::string now = readFile(sample() / rel);
        EXPECT_TRUE(now == sampleBefore[rel] || now == original_.at(rel)) << now.substr(0, 80);
      }
    }

    // The next start recovers: a cut first install is run again; the run
    // loop repairs what a renewal or reinstall left and seals; after a run
    // and every few kills it answers a command (its first poll comes five
    // seconds in), else its start is enough.
    if (stage == Stage::kInstall) {
      install(stage);
      if (HasFatalFailure()) return;
    }
    const std::size_t startsBefore = starts(stage);
    auto next = start({"run"}, armed(stage, ""));
    ASSERT_TRUE(next) << next.error().Text();
    for (int i = 0; i < 300 && starts(stage) == startsBefore; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(starts(stage), startsBefore) << readFile(base / "agent.log");
    if (stage == Stage::kRun || pick(4) == 0) {
      // To the client that agent.json names, as the started loop has it.
      const json r = command({{"id", "list-" + tag},
                              {"command", "listdir"},
                              {"clientId", clientOf(stage)},
                              {"params", {{"path", sample().string()}}}},
                             60s);
      EXPECT_EQ(statusOf(r), "done") << r.dump() << "\n" << readFile(base / "agent.log");
    }
    if (HasPrefix(point, "restore.")) {
      // A restore cut short leaves the storage mounted on the appliance; the
      // next one must still work, and put the whole sample back.
      const json r = command({{"id", "restore-again-" + tag},
                              {"command", "restore"},
                              {"clientId", clientOf(stage)},
                              {"params",
                               {{"storageId", "storage-1"},
                                {"repoName", "client"},
                                {"snapshot", snapshot_},
                                {"target", "/"},
                                {"paths", {sample().string()}}}}},
                             60s);
      EXPECT_EQ(statusOf(r), "done") << r.dump() << "\n" << readFile(base / "agent.log");
      for (const auto& [rel, content] : original_) EXPECT_EQ(readFile(sample() / rel), content) << rel;
    }
    stop(*next);
    const Files recovered = ownedFiles(base);
    EXPECT_EQ(identityMismatch(recovered), "");
    EXPECT_EQ(torn({}, recovered), std::vector<std::string>{});
    EXPECT_EQ(temporaries(base), std::vector<std::string>{});
    if (stage == Stage::kRun) {
      // A restore cut short left its staging folder beside the sample: the
      // start removed it.
      EXPECT_EQ(stagingFolders(), std::vector<std::string>{}) << readFile(base / "agent.log");
      EXPECT_FALSE(fs::exists(base / "state" / "restore-staging"));
    }
    if (rebuild) {
      // The state folder made anew in the end, with all it held.
      for (const auto& [rel, content] : before) {
        EXPECT_TRUE(transient(rel) || recovered.count(rel) != 0) << rel << ": lost";
      }
      for (const auto& e : fs::directory_iterator(base)) {
        EXPECT_FALSE(HasSuffix(e.path().filename().string(), ".new")) << e.path();
      }
    }
  }
}

TEST_F(CrashE2E, EveryFileWholeAfterEveryKill) {
  const long wanted = testsupport::SoakNumber("TAVO_SOAK_CRASH_POINTS", 50);
  const long seed = testsupport::SoakNumber("TAVO_SOAK_SEED", 1);
  std::printf("%ld kill points, seed %ld\n", wanted, seed);

  // The run machine: certificates due for renewal five seconds after they
  // are issued, a first job whose snapshot the in-place restores put back.
  // The install machine: enrolled once, so that a reinstall has one to replace.
  original_ = {{"a.txt", "the first version\n"}, {"sub/b.bin", std::string(4096, 'b')},
               {"sub/c.txt", "and its neighbour\n"}};
  writeSample(original_);
  ASSERT_FALSE(appliance_->SetState({{"renewDays", kRunCertDays}}));
  install(Stage::kRun, kRunCertDays);
  install(Stage::kInstall);
  {
    auto run = start({"run"}, armed(Stage::kRun, ""));
    ASSERT_TRUE(run) << run.error().Text();
    const json r = command(
        {{"id", "first-job"}, {"command", "run-now"}, {"clientId", clientOf(Stage::kRun)}}, 60s);
    ASSERT_EQ(statusOf(r), "done") << r.dump();
    const json jobs = waitFor("/control/jobs", 30s, [](const json& j) {
      return !j.empty() && !j.back()["end"].is_null();
    });
    snapshot_ = jobs.back()["end"]["stats"].value("snapshot_id", "");
    ASSERT_FALSE(snapshot_.empty()) << jobs.dump();
    stop(*run);
  }

  // The two machines side by side: a run waits on its command poll most of
  // the time.
  const auto began = std::chrono::steady_clock::now();
  {
    std::jthread runs([&] { lane(true, seed, wanted); });
    lane(false, seed, wanted);
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::printf("%d kill points in %lld s (%d more missed their point), %d torn files\n",
              kills_.load(), static_cast<long long>(took.count()), missed_.load(),
              tornFiles_.load());
  for (const auto& [where, n] : killedAt_) std::printf("  %4d  %s\n", n, where.c_str());
  EXPECT_GE(kills_.load(), wanted);
  EXPECT_EQ(tornFiles_.load(), 0);
}

}  // namespace
}  // namespace tavo
