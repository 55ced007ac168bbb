// The runner with the real restic against the test appliance's REST
// repositories, over mutual TLS, as the agent's jobs and commands use it: the
// write-server names the repository and serves its password.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "backup/restic/restic.h"
#include "backup/restic/restic_internal.h"
#include "support/restic.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/json.h"
#include "common/strings.h"
#include "support/appliance.h"

namespace tavo::restic {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDirTest;
using testsupport::tree;
using testsupport::Appliance;
using testsupport::IssuedCert;
namespace fs = std::filesystem;

using internal::versionOK;

class ResticApplianceTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto bin = LookPath("restic");
    ASSERT_TRUE(bin) << "restic must be installed: " << bin.error().Text();
    ASSERT_TRUE(versionOK(Context::Background(), *bin)) << *bin << " is not a usable restic";
    bin_ = *bin;
    os::Setenv("RESTIC_CACHE_DIR", path("cache"));

    auto a = Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);

    auto issued = appliance_->Issue("pc-1");
    ASSERT_TRUE(issued) << issued.error().Text();
    cert_ = *issued;
    writeFile(path("client.pem"), cert_.certPEM + cert_.keyPEM);
    auto foreign = appliance_->Issue("pc-1", "rsa", "foreign");
    ASSERT_TRUE(foreign) << foreign.error().Text();
    writeFile(path("foreign.pem"), foreign->certPEM + foreign->keyPEM);

    auto ca = os::ReadFile(appliance_->CAPath());
    ASSERT_TRUE(ca) << ca.error().Text();
    auto pair = crypto::X509KeyPair(cert_.certPEM, cert_.keyPEM);
    ASSERT_TRUE(pair) << pair.error().Text();
    http::Options opts;
    opts.tls.trust = http::Trust::kPool;
    opts.tls.roots = crypto::ParseCertificates(*ca);
    opts.tls.clientCert = [pair = *pair]() -> Result<crypto::KeyPair> { return pair; };
    opts.timeout = 60s;
    auto client = http::Client::New(std::move(opts));
    ASSERT_TRUE(client) << client.error().Text();
    client_.emplace(std::move(*client));

    makeSource();
  }

  void TearDown() override {
    client_.reset();
    appliance_.reset();
    os::Unsetenv("RESTIC_CACHE_DIR");
    TempDirTest::TearDown();
  }

  // One write-server call with the client's certificate; the body of a 200.
  std::string WriteServer(const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = method;
    req.url = appliance_->WriteBaseURL() + path;
    // The write-server answers the agent alone.
    req.header.push_back({"User-Agent", "tavo-agent/dev (linux/amd64)"});
    if (body) {
      req.header.push_back({"Content-Type", "application/json"});
      req.body = std::move(body);
    }
    auto resp = client_->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return "";
    auto text = resp->ReadAll(1 << 20);
    EXPECT_TRUE(text) << text.error().Text();
    EXPECT_EQ(resp->StatusCode(), 200) << method << " " << path << ": " << (text ? *text : "");
    return text ? *text : "";
  }

  // The repository the write-server names for a new job, and the password
  // it serves: what a backup job hands to the runner.
  Runner jobRunner() {
    auto start = ParseJSON(WriteServer("POST", "/_tavo/jobs", R"({"kind":"day"})"));
    EXPECT_TRUE(start) << start.error().Text();
    const std::string repoPath = start ? start->value("repoPath", "") : "";
    return runnerFor(repoPath, path("client.pem"), WriteServer("GET", "/_tavo/password"));
  }

  Runner runnerFor(const std::string& repoPath, const std::string& clientCert,
                   const std::string& password) const {
    return {.Bin = bin_,
            .Repo = "rest:" + appliance_->WriteBaseURL() + repoPath,
            .CACert = appliance_->CAPath(),
            .ClientCert = clientCert,
            .Password = password};
  }

  // The appliance's description of a repository; null when it has none.
  nlohmann::json repository(const std::string& repoPath) {
    auto list = appliance_->Call("GET", "/control/repos");
    EXPECT_TRUE(list) << list.error().Text();
    if (list) {
      for (const auto& r : *list) {
        if (r.value("path", "") == repoPath) return r;
      }
    }
    return nullptr;
  }

  std::int64_t lastSeq() {
    auto reqs = appliance_->Requests();
    EXPECT_TRUE(reqs) << reqs.error().Text();
    return reqs && !reqs->empty() ? reqs->back().seq : 0;
  }

  void makeSource() {
    std::mt19937 gen(11);
    std::string random(2 << 20, '\0');
    for (auto& c : random) c = static_cast<char>(gen());
    src_ = dir_ / "src";
    writeFile((src_ / "random.bin").string(), random);
    writeFile((src_ / "a file.txt").string(), "hello\n");
    writeFile((src_ / "empty").string(), "");
    writeFile((src_ / "sub" / "deep.txt").string(), "deep\n");
  }

  std::string bin_;
  std::unique_ptr<Appliance> appliance_;
  std::optional<http::Client> client_;
  IssuedCert cert_;
  fs::path src_;
};

TEST_F(ResticApplianceTest, BackupEstimateAndRestore) {
  const Runner runner = jobRunner();
  const std::string repoPath = "/storage-1/client";  // the appliance's default answer
  ASSERT_EQ(runner.Repo, "rest:" + appliance_->WriteBaseURL() + repoPath);
  const std::int64_t before = lastSeq();

  auto [stats, err] = runner.Backup(Context::Background(), {src_.string()}, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(stats.SnapshotID.size(), 8u) << stats.SnapshotID;
  EXPECT_EQ(stats.FilesNew, 4);
  EXPECT_GT(stats.BytesAdded, 2 << 20);

  auto repo = repository(repoPath);
  ASSERT_TRUE(repo.is_object());
  EXPECT_EQ(repo["password"], runner.Password);
  EXPECT_EQ(repo["files"]["snapshots"], 1) << repo.dump();

  // Every repository request came with this client's certificate, the log
  // kept no backup data, and the snapshot was written under its id.
  auto reqs = appliance_->Requests(before);
  ASSERT_TRUE(reqs) << reqs.error().Text();
  bool snapshotWritten = false;
  for (const auto& r : *reqs) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(HasPrefix(r.path, repoPath + "/"));
    EXPECT_EQ(r.clientSerial, cert_.serial);
    EXPECT_EQ(r.body, "");
    snapshotWritten |=
        r.method == "POST" && HasPrefix(r.path, repoPath + "/snapshots/" + stats.SnapshotID);
  }
  EXPECT_TRUE(snapshotWritten);

  // An estimate counts what a backup would add and writes no snapshot.
  writeFile((src_ / "new.txt").string(), "new\n");
  auto [estimate, err2] = runner.Estimate(Context::Background(), {src_.string()}, {});
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(estimate.FilesNew, 1);
  EXPECT_EQ(repository(repoPath)["files"]["snapshots"], 1);
  fs::remove(src_ / "new.txt");

  // A restore reaches the same repository by the path a restore command
  // builds from its storage id and repository name, and brings every file
  // back byte for byte.
  const auto want = tree(src_);
  const Runner restore = runnerFor("/storage-1/client", path("client.pem"), runner.Password);
  const fs::path target = dir_ / "restored";
  Error e = restore.Restore(Context::Background(), stats.SnapshotID, target.string(), {});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(tree(target / src_.relative_path()), want);

  const fs::path partial = dir_ / "partial";
  e = restore.Restore(Context::Background(), stats.SnapshotID, partial.string(),
                      {(src_ / "sub" / "deep.txt").string()});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(tree(partial / src_.relative_path()),
            (std::map<std::string, std::string>{{"sub/", ""},
                                                {"sub/deep.txt", crypto::SHA256Hex("deep\n")}}));
}

TEST_F(ResticApplianceTest, Refusals) {
  const Runner good = jobRunner();
  const std::string repoPath = "/storage-1/client";
  // The repository exists before the refusals are tried.
  auto [first, err] = good.Backup(Context::Background(), {src_.string()}, {});
  ASSERT_FALSE(err) << err.Text();

  struct Case {
    std::string name;
    std::string repoPath;
    std::string clientCert;
    std::string password;
    bool wantRecorded;  // whether any request got past the TLS handshake
  };
  const Case cases[] = {
      {"client certificate from the foreign CA", repoPath, path("foreign.pem"), good.Password,
       false},
      {"wrong password", repoPath, path("client.pem"), "not the password", true},
      {"a repository the appliance does not have", "/storage-1/absent", path("client.pem"),
       good.Password, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = lastSeq();
    auto [stats, e] = runnerFor(c.repoPath, c.clientCert, c.password)
                          .Backup(Context::Background(), {src_.string()}, {});
    EXPECT_TRUE(HasPrefix(e.Text(), "restic backup failed: ")) << e.Text();
    EXPECT_EQ(stats.SnapshotID, "");
    auto reqs = appliance_->Requests(before);
    ASSERT_TRUE(reqs) << reqs.error().Text();
    EXPECT_EQ(!reqs->empty(), c.wantRecorded);
  }
  EXPECT_EQ(repository(repoPath)["files"]["snapshots"], 1);
  EXPECT_TRUE(repository("/storage-1/absent").is_null());
}

}  // namespace
}  // namespace tavo::restic
