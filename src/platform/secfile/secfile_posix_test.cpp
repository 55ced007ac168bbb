// Linux: secure writes on real files, run as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "common/log.h"
#include "platform/secfile/secfile.h"
#include "platform/secfile/secfile_internal.h"
#include "support/files_posix.h"
#include "support/tempdir.h"
#include "support/matchers.h"

namespace tavo::secfile {
namespace {

using namespace internal;

using testsupport::IsOk;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::StatOf;
using ::testing::UnorderedElementsAre;
using testsupport::WriteText;

// Every test stops in SetUp unless it runs as root in a folder that keeps trusted.* attributes,
// which the access-list checks depend on.
class Secfile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root, as the agent runs";
    ASSERT_TRUE(testsupport::KeepsTrustedAttributes(dir.path())) << dir.path() << " keeps no trusted.* attributes";
  }

  // Lists the names in the test folder. A failed open or listing is recorded as a test failure and
  // gives an empty list, so the assertions on names that follow also fail.
  std::vector<std::string> names() {
    auto folder = winfs::OpenPath(dir.path());
    EXPECT_THAT(folder, IsOk());
    auto n = winfs::Names(*folder);
    EXPECT_THAT(n, IsOk());
    return n ? *n : std::vector<std::string>{};
  }

  // Gives the access list of the file in SDDL text, or the error's text when it cannot be read, so
  // a comparison with kFileSDDL fails and shows why. A failed open gives "".
  std::string dacl(const std::string& path) {
    auto folder = winfs::OpenPath(dir.path());
    auto o = winfs::Open(*folder, fs::path(path).filename().string());
    EXPECT_TRUE(o) << path;
    if (!o) return "";
    auto d = winfs::DACL(o->H);
    return d ? *d : d.error().Text();
  }

  // Owner-only, so files in it are not reachable through the folder by other users while the tests
  // run.
  testsupport::TempDir dir{"tavo", testsupport::TempDir::kOwnerOnly};
};

TEST_F(Secfile, WritesWholeFilesWithTheAgentsAccessList) {
  struct {
    std::string name, old, data;
    mode_t oldMode;
    uid_t oldOwner;
    unsigned perm;
    // The mode expected after the write. Only the owner's bits survive: 0644 gives 0600, and 0755
    // has an execute bit, so the owner's execute bit is kept and the result is 0700.
    mode_t want;
  } cases[] = {
      {"new", "", "{\n}\n", 0, 0, 0600, 0600},
      {"someone else's", "old", "new content", 0666, 1000, 0600, 0600},
      {"certificate", "x", "-----BEGIN CERTIFICATE-----\n", 0644, 0, 0644, 0600},
      {"empty data", "old", "", 0600, 0, 0600, 0600},
      {"program", "",
       "\x7f"
       "ELF",
       0, 0, 0755, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // Stays 0 when there is no old file, so the inode check below then only requires any real
    // inode.
    ino_t oldIno = 0;
    if (c.oldMode != 0) {
      WriteText(path, c.old, c.oldMode);
      // Gives the old file another owner (1000 for "someone else's"), so the check of uid 0 below
      // shows that the file was replaced and not rewritten in place.
      ASSERT_EQ(::chown(path.c_str(), c.oldOwner, c.oldOwner), 0);
      oldIno = StatOf(path).st_ino;
    }
    ASSERT_FALSE(WriteFile(path, c.data, c.perm));
    EXPECT_EQ(ReadText(path), c.data);
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(StatOf(path).st_uid, 0u);
    // A new inode shows that a new file was swapped onto the name and the old one was not
    // truncated and refilled.
    EXPECT_NE(StatOf(path).st_ino, oldIno);
    EXPECT_EQ(dacl(path), kFileSDDL);
  }
  // Only the five targets remain, so each temporary file was renamed away and none was left.
  EXPECT_THAT(names(),
              UnorderedElementsAre("new", "someone else's", "certificate", "empty data", "program"))
      << "no temporary file is left";
}

// A target that is a non-empty folder cannot be replaced. The error names the "replace" step, the
// folder's content is untouched, and the staged temporary file is removed.
TEST_F(Secfile, AFailedSwapLeavesTheTargetAndNoTemporaryFile) {
  const std::string path = dir / "agent.json";
  ASSERT_TRUE(fs::create_directory(path));
  WriteText(path + "/inside", "x");
  const Error err = WriteFile(path, "data", 0600);
  EXPECT_EQ(err.Text(), "replace " + path + ": is a directory");
  EXPECT_EQ(ReadText(path + "/inside"), "x");
  EXPECT_THAT(names(), ElementsAre("agent.json"));
}

// The write fails part way. The target keeps its old content and the partly written temporary file
// does not stay behind.
TEST_F(Secfile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  const std::string path = dir / "jobs.json";
  WriteText(path, "old");
  // A file size limit makes the write fail part way.
  const int got = testsupport::RunChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 16-byte file size limit set in a child process, so it does not affect this test process.
    // The 100-byte write must hit it, and because SIGXFSZ is ignored the write returns an error
    // and the process is not killed.
    const rlimit small{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    const Error err = WriteFile(path, std::string(100, 'n'), 0600);
    // The exit codes are 2 when the limit could not be set, 1 for a different error and 0 for the
    // expected one.
    return err.Text() == "file too large" ? 0 : 1;
  });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_THAT(names(), ElementsAre("jobs.json"));
}

// A staged file is whole and protected under its temporary name, and the
// target changes only when it is committed; one that is discarded goes.
TEST_F(Secfile, StagedFilesReachTheirNameOnlyWhenCommitted) {
  const std::string path = dir / "client.key";
  WriteText(path, "old", 0600);
  auto staged = Stage(path, "new", 0600);
  ASSERT_THAT(staged, IsOk());
  const std::vector<std::string> now = names();
  // While staged, the folder holds two names: the untouched target and the temporary file.
  ASSERT_EQ(now.size(), 2u);
  const std::string tempName = now[0] == "client.key" ? now[1] : now[0];
  // The temporary name is the target's name followed by ".tmp-", this process's ID and a sequence
  // number.
  EXPECT_TRUE(tempName.starts_with("client.key.tmp-" + std::to_string(::getpid()) + "-"))
      << tempName;
  EXPECT_EQ(ReadText(dir / tempName), "new");
  EXPECT_EQ(dacl(dir / tempName), kFileSDDL);
  EXPECT_EQ(ReadText(path), "old");

  ASSERT_THAT(Commit(*staged, path), IsOk());
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_THAT(names(), ElementsAre("client.key"));
  // Once committed, the file is on the target name, so Discard must not remove it.
  Discard(*staged);  // only closes a committed file
  EXPECT_EQ(ReadText(path), "new");

  auto dropped = Stage(path, "dropped", 0600);
  ASSERT_THAT(dropped, IsOk());
  Discard(*dropped);
  EXPECT_THAT(names(), ElementsAre("client.key"));
  EXPECT_EQ(ReadText(path), "new");

  // A commit that fails leaves the target; the discard then removes the file.
  const std::string folder = dir / "folder";
  ASSERT_TRUE(fs::create_directory(folder));
  // Staging does not touch the target, so it succeeds even when the target is a folder. The folder
  // is only found when the commit tries to replace it.
  auto blocked = Stage(folder, "x", 0600);
  ASSERT_THAT(blocked, IsOk());
  EXPECT_EQ(Commit(*blocked, folder).Text(), "replace " + folder + ": is a directory");
  Discard(*blocked);
  EXPECT_THAT(names(), UnorderedElementsAre("client.key", "folder"));
}

// Another process's sealing pass must leave a file being written alone, as
// a file opened without sharing is left alone elsewhere.
TEST_F(Secfile, AFileBeingWrittenIsHeldOpen) {
  // A name shaped like a temporary file of another process, using this PID plus one.
  const std::string path = dir / ("jobs.json.tmp-" + std::to_string(::getpid() + 1) + "-1");
  auto f = Create(path, 0600);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(f->Write("half"));
  auto folder = winfs::OpenPath(dir.path());
  ASSERT_TRUE(folder);
  const std::string name = fs::path(path).filename().string();
  // Returns whether the entry is listable and deletable. A failed open gives (true, true), so a
  // failure cannot pass for the held state (false, false).
  auto opened = [&] {
    auto o = winfs::Open(*folder, name);
    return o ? std::make_pair(o->Listable, o->Deletable) : std::make_pair(true, true);
  };
  EXPECT_EQ(opened(), std::make_pair(false, false)) << "in this process";
  // The same check from a child process, because the hold must be visible to other processes and
  // not only to this one.
  EXPECT_EQ(testsupport::RunChild([&] { return opened() == std::make_pair(false, false) ? 0 : 1; }),
            0)
      << "in another process";
  EXPECT_EQ(dacl(path), kFileSDDL) << "protected from the moment its name appears";

  ASSERT_FALSE(f->Close());
  // Closing the handle releases the hold.
  EXPECT_EQ(opened(), std::make_pair(true, true)) << "once the write is done";
}

// Once the swap is done the new content is in place: a folder that cannot
// be flushed afterwards does not make the write look failed.
TEST_F(Secfile, AFailedFolderFlushAfterTheSwapIsLoggedNotReturned) {
  // Collects every log line so the test can check the warning that the failed folder flush
  // produces.
  class Lines final : public LogWriter {
   public:
    Error Write(std::string_view line) override {
      got += line;
      return {};
    }
    std::string got;
  };
  const std::string path = dir / "ledger.json";
  WriteText(path, "old");
  // Builds the temporary file by hand so swapIn can be called directly with a folder flush that
  // fails.
  auto f = Create(nextTempName(path), 0600);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(f->Write("new"));
  auto log = std::make_shared<Lines>();
  auto previous = SetLogOutput(log);
  const Error err =
      swapIn(*f, path, [](const winfs::Handle&) { return Error::New("input/output error"); });
  // The previous log output is restored before any assertion, so a failure cannot leave log lines
  // going to this writer.
  SetLogOutput(previous);
  EXPECT_FALSE(err) << err.Text();
  // The swap counts as done even though the flush failed.
  EXPECT_TRUE(f->swapped);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_THAT(log->got, ::testing::HasSubstr("replace " + path +
                                             ": the new content is in place, but its folder "
                                             "could not be flushed to disk: input/output error\n"));
  EXPECT_THAT(names(), ElementsAre("ledger.json"));
}

// A symbolic link to a file ("restic") and one to a folder ("update") lie inside the folder.
// Create must replace each link with a regular file and leave the targets outside the folder as
// they were.
TEST_F(Secfile, CreateRemovesALinkNotItsTarget) {
  testsupport::TempDir outside{"tavo", testsupport::TempDir::kOwnerOnly};
  WriteText(outside / "target", "keep");
  ASSERT_TRUE(fs::create_directory(outside / "folder"));
  fs::create_symlink(outside / "target", dir / "restic");
  fs::create_directory_symlink(outside / "folder", dir / "update");

  // Mode 0755 is used because executables are written through Create.
  for (const std::string name : {"restic", "update"}) {
    SCOPED_TRACE(name);
    auto f = Create(dir / name, 0755);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_FALSE(f->Write("new"));
    ASSERT_FALSE(f->Close());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
    EXPECT_EQ(ReadText(dir / name), "new");
    EXPECT_EQ(dacl(dir / name), kFileSDDL);
  }
  EXPECT_EQ(ReadText(outside / "target"), "keep");
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
}

// Each error names the step that failed. Create removes what is already on the path before it
// creates the file, so a non-empty folder fails at "remove", while a missing parent folder fails
// at "create".
TEST_F(Secfile, CreateErrorsNameTheOperationAndPath) {
  const std::string missing = dir / "none/agent.json";
  EXPECT_EQ(Create(missing, 0600).error().Text(),
            "create " + missing + ": no such file or directory");
  const std::string full = dir / "full";
  ASSERT_TRUE(fs::create_directory(full));
  WriteText(full + "/x", "x");
  EXPECT_EQ(Create(full, 0600).error().Text(), "remove " + full + ": directory not empty");
}

// Four threads each write the target 20 times with 64 KiB of a single letter ('a' to 'd') while a
// reader reads it 200 times. A read must be empty (nothing written yet) or one whole write. A size
// other than 64 KiB, or more than one letter, would show a partial or mixed file.
TEST_F(Secfile, ConcurrentWritersNeverShowAPartialFile) {
  const std::string path = dir / "ledger.json";
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string data(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(WriteFile(path, data, 0600));
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string got = ReadText(path);
      if (got.empty()) continue;  // not written yet
      EXPECT_EQ(got.size(), 64u * 1024);
      EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_THAT(names(), ElementsAre("ledger.json"));
  EXPECT_EQ(dacl(path), kFileSDDL);
}

}  // namespace
}  // namespace tavo::secfile
