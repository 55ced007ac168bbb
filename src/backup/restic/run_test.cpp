// Backups, estimates and restores with the real restic against a local
// repository folder.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "backup/restic/restic.h"
#include "backup/restic/restic_internal.h"
#include "support/restic.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/strings.h"

namespace tavo::restic {
namespace {

using testsupport::TempDirTest;
using testsupport::tree;
namespace fs = std::filesystem;

using internal::kWindows;
using internal::versionOK;

// Each test gets a fresh repository made by the restic found on PATH, a test certificate pair, a
// runner pointing at both with the repository's password, and a small source tree.
class ResticRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto bin = LookPath("restic");
    ASSERT_TRUE(bin) << "restic must be installed: " << bin.error().Text();
    // The check also caches the options this restic needs, so the runner's command lines match the
    // installed version.
    ASSERT_TRUE(versionOK(Context::Background(), *bin)) << *bin << " is not a usable restic";
    // Keep restic's cache inside the test's folder.
    os::Setenv("RESTIC_CACHE_DIR", path("cache"));
    ASSERT_TRUE(testsupport::makeCert(dir_.string(), cert_));
    ASSERT_TRUE(
        testsupport::run(*bin, {"init", "-r", path("repo")}, {"RESTIC_PASSWORD=correct horse"}));
    // Local repositories still get the TLS options, so the certificate files must exist; the
    // Failures test depends on this.
    runner_ = {.Bin = *bin,
               .Repo = path("repo"),
               .CACert = cert_.cert,
               .ClientCert = cert_.both,
               .Password = "correct horse"};
    src_ = dir_ / "src";
    makeSource();
  }
  void TearDown() override {
    os::Unsetenv("RESTIC_CACHE_DIR");
    TempDirTest::TearDown();
  }

  void makeSource() {
    // A fixed seed gives the same 3 MiB of random, incompressible bytes every run, which keeps
    // BytesAdded above 3 << 20.
    std::mt19937 gen(7);
    std::string random(3 << 20, '\0');
    for (auto& c : random) c = static_cast<char>(gen());
    writeFile((src_ / "a.txt").string(), "hello\n");
    writeFile((src_ / "random.bin").string(), random);
    writeFile((src_ / "empty").string(), "");
    writeFile((src_ / "sub" / "dir" / "deep.txt").string(), "deep\n");
    // Exclusions are literal: x*.tmp leaves out only the file of that name.
    writeFile((src_ / "x*.tmp").string(), "excluded\n");
    writeFile((src_ / "xy.tmp").string(), "kept\n");
    writeFile((src_ / "skip" / "inner.txt").string(), "excluded\n");
    // The backslash is an ordinary name character only off Windows. Its exclusion, with the
    // backslash doubled, must drop that file while "back" stays.
    if (!kWindows) {
      writeFile((src_ / "back\\slash").string(), "excluded\n");
      writeFile((src_ / "back").string(), "kept\n");
    }
  }

  std::vector<std::string> excludes() const {
    // The skip folder is given with leading spaces and a trailing slash to exercise trimming on a
    // real run.
    std::vector<std::string> ex{(src_ / "x*.tmp").string(), "  " + (src_ / "skip").string() + "/"};
    if (!kWindows) ex.push_back((src_ / "back\\slash").string());
    return ex;
  }

  // The source as a backup with excludes() should hold it.
  std::map<std::string, std::string> wanted() const {
    // tree maps each relative path to a content hash, with folders ending in "/" and mapped to "".
    // The excluded entries are erased here.
    auto t = tree(src_);
    t.erase("x*.tmp");
    t.erase("skip/");
    t.erase("skip/inner.txt");
    t.erase("back\\slash");
    return t;
  }

  // The repository's snapshots as restic lists them.
  nlohmann::json snapshots() {
    std::string out;
    // restic is run directly, not through the runner, so the listing does not depend on the code
    // under test. A failed parse gives a null document.
    EXPECT_TRUE(testsupport::run(runner_.Bin, {"snapshots", "--json", "-r", path("repo")},
                             {"RESTIC_PASSWORD=correct horse"}, &out));
    auto doc = ParseJSON(TrimSpace(out));
    EXPECT_TRUE(doc) << out;
    return doc ? *doc : nlohmann::json();
  }

  testsupport::TestCert cert_;
  Runner runner_;
  fs::path src_;
};

TEST_F(ResticRunTest, EstimateBackupAndRestore) {
  const auto want = wanted();
  std::int64_t files = 0;
  // Only entries without a trailing "/" are files.
  for (const auto& [name, data] : want) files += HasSuffix(name, "/") ? 0 : 1;

  auto [estimate, e1] = runner_.Estimate(Context::Background(), {src_.string()}, excludes());
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(estimate.FilesNew, files);
  EXPECT_GT(estimate.BytesAdded, 3 << 20);
  EXPECT_EQ(snapshots(), nlohmann::json::array()) << "an estimate writes no snapshot";

  auto [stats, e2] = runner_.Backup(Context::Background(), {src_.string()}, excludes());
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(stats.FilesNew, files);
  EXPECT_EQ(stats.FilesChanged, 0);
  EXPECT_GT(stats.BytesAdded, 3 << 20);
  EXPECT_GT(stats.Duration, 0);
  EXPECT_EQ(stats.Unreadable, "");
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u) << snaps.dump();
  // The statistics' id is checked as a prefix of the full id restic lists.
  EXPECT_TRUE(HasPrefix(snaps[0].value("id", ""), stats.SnapshotID)) << snaps.dump();
  EXPECT_EQ(snaps[0].value("tags", nlohmann::json()), nlohmann::json::array({"tavo-agent"}));

  // The whole snapshot comes back byte for byte, below the target.
  const fs::path target = dir_ / "restored";
  ASSERT_FALSE(runner_.Restore(Context::Background(), stats.SnapshotID, target.string(), {}));
  // restic recreates the absolute source path below the target, so the tree is read at target plus
  // the source's path without its root.
  EXPECT_EQ(tree(target / src_.relative_path()), want);

  // Include paths limit what comes back.
  const fs::path partial = dir_ / "partial";
  const std::string deep = (src_ / "sub" / "dir" / "deep.txt").string();
  ASSERT_FALSE(runner_.Restore(Context::Background(), stats.SnapshotID, partial.string(), {deep}));
  auto got = tree(partial / src_.relative_path());
  EXPECT_EQ(
      got, (std::map<std::string, std::string>{
               {"sub/", ""}, {"sub/dir/", ""}, {"sub/dir/deep.txt", crypto::SHA256Hex("deep\n")}}));

  // A later backup counts what changed since.
  writeFile((src_ / "a.txt").string(), "hello again\n");
  writeFile((src_ / "new.txt").string(), "new\n");
  auto [next, e3] = runner_.Backup(Context::Background(), {src_.string()}, excludes());
  ASSERT_FALSE(e3) << e3.Text();
  // new.txt is the one new file and a.txt the one changed.
  EXPECT_EQ(next.FilesNew, 1);
  EXPECT_EQ(next.FilesChanged, 1);
  EXPECT_NE(next.SnapshotID, stats.SnapshotID);
  EXPECT_FALSE(next.SnapshotID.empty());
}

// Every status line restic prints reaches OnStatus, in order; the summary
// still makes the statistics.
TEST_F(ResticRunTest, BackupReportsStatus) {
  std::vector<Status> seen;
  Runner r = runner_;
  r.OnStatus = [&](const Status& s) { seen.push_back(s); };
  auto [stats, err] = r.Backup(Context::Background(), {src_.string()}, excludes());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(stats.SnapshotID.empty());
  ASSERT_FALSE(seen.empty()) << "restic printed no status line";
  // Across status lines, Fraction and BytesDone never decrease.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i].Fraction, seen[i - 1].Fraction);
    EXPECT_GE(seen[i].BytesDone, seen[i - 1].BytesDone);
  }
}

TEST_F(ResticRunTest, Failures) {
  Runner wrong = runner_;
  wrong.Password = "wrong";
  auto [s1, e1] = wrong.Backup(Context::Background(), {src_.string()}, {});
  EXPECT_TRUE(HasPrefix(e1.Text(), "restic backup failed: exit status 1: ")) << e1.Text();
  // restic's own complaint about the password reaches the message through the standard-error tail.
  EXPECT_NE(e1.Text().find("wrong password"), std::string::npos) << e1.Text();

  // The TLS options reach restic even for a local repository: a missing CA
  // file fails the run.
  Runner noCA = runner_;
  noCA.CACert = path("absent-ca.pem");
  auto [s2, e2] = noCA.Estimate(Context::Background(), {src_.string()}, {});
  EXPECT_TRUE(HasPrefix(e2.Text(), "restic backup failed: exit status 1: ")) << e2.Text();

  // An id absent from the repository fails with exit status 1, and the message names the id.
  Error e3 = runner_.Restore(Context::Background(), "deadbeef", path("target"), {});
  EXPECT_TRUE(HasPrefix(e3.Text(), "restic restore failed: exit status 1: ")) << e3.Text();
  EXPECT_NE(e3.Text().find("deadbeef"), std::string::npos) << e3.Text();
  // None of the failed runs above left a snapshot.
  EXPECT_EQ(snapshots(), nlohmann::json::array());
}

// restic reads options anywhere on its command line: a snapshot, source path,
// exclusion or include path from the server shaped like an option would run
// a program as root. None of them may.
TEST_F(ResticRunTest, ServerTextsNeverBecomeOptions) {
  const std::string planted = path("p");
  const std::string opt = "--password-command=touch " + planted;
  auto [stats, e1] = runner_.Backup(Context::Background(), {src_.string()}, {});
  ASSERT_FALSE(e1) << e1.Text();

  struct Case {
    std::string name;
    std::function<void()> run;
  };
  // Each case puts the option-shaped text in one position. Results are ignored because only the
  // planted file matters.
  const std::vector<Case> cases = {
      {"snapshot", [&] { (void)runner_.Restore(Context::Background(), opt, path("out1"), {}); }},
      {"source path",
       [&] {
         (void)runner_.Backup(Context::Background(), {src_.string(), opt}, {});
       }},
      {"source path of an estimate",
       [&] {
         (void)runner_.Estimate(Context::Background(), {opt, src_.string()}, {});
       }},
      {"exclusion", [&] { (void)runner_.Backup(Context::Background(), {src_.string()}, {opt}); }},
      {"include path",
       [&, &stats = stats] {
         (void)runner_.Restore(Context::Background(), stats.SnapshotID, path("out2"), {opt});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_FALSE(fs::exists(planted)) << "restic ran the planted command";
    // The file is removed so that a hit in one case cannot carry into the next.
    fs::remove(planted);
  }
}

// Variables in the agent's environment that restic would prefer to the
// runner's password or use for its repository never reach it.
TEST_F(ResticRunTest, EnvironmentCannotOverrideTheRunner) {
  const std::string planted = path("p");
  writeFile(path("wrong-password"), "wrong\n");
  writeFile(path("other-repo"), path("elsewhere"));
  // If any of these reached restic, it could run the command, use the wrong password or switch
  // repository; the successful backup and restore show none did.
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"RESTIC_PASSWORD_COMMAND", "touch " + planted},
      {"RESTIC_PASSWORD_FILE", path("wrong-password")},
      {"RESTIC_REPOSITORY_FILE", path("other-repo")},
  };
  for (const auto& [k, v] : vars) os::Setenv(k, v);
  auto [stats, err] = runner_.Backup(Context::Background(), {src_.string()}, {});
  const Error restored = runner_.Restore(Context::Background(), stats.SnapshotID, path("out"), {});
  // The variables are unset only after both calls, so both ran with them set.
  for (const auto& [k, v] : vars) os::Unsetenv(k);

  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(restored) << restored.Text();
  EXPECT_FALSE(fs::exists(planted)) << "restic ran the password command";
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  // Exactly one snapshot in the runner's repository shows the backup went to it and not elsewhere.
  EXPECT_EQ(snapshots().size(), 1u);
}

}  // namespace
}  // namespace tavo::restic
