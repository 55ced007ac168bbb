// The POSIX side of restores: copies that keep what restic restored, moves
// across file systems, private folders, and in-place restores with the real
// restic across two file systems.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "backup/agent/agent.h"
#include "common/crypto.h"
#include "support/agent.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace tavo::agent {
namespace {

using namespace testsupport;
using json = nlohmann::json;
using Params = std::map<std::string, json>;

constexpr uid_t kNobody = 65534;

// Runs `body` on a thread of its own that has a private mount namespace in
// which a small tmpfs is mounted on `where`: the mount is seen only by that
// thread and the programs it starts, and goes with the namespace however the
// body ends.
::testing::AssertionResult onTmpfs(const std::string& where, const std::function<void()>& body) {
  std::string failure;
  std::thread t([&] {
    auto fail = [&](std::string_view what) {
      failure = fmt::format("{}: {}", what, std::strerror(errno));
    };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    // Nothing mounted here may reach the namespace the other tests run in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fail("making mounts private");
    }
    if (::mount("tavo-test", where.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
      return fail("mounting a tmpfs");
    }
    body();
    ::umount2(where.c_str(), MNT_DETACH);
  });
  t.join();
  if (!failure.empty()) return ::testing::AssertionFailure() << failure;
  return ::testing::AssertionSuccess();
}

// What a restore must keep of an entry: type, owner, group, mode, and the
// link target or the content's digest.
std::string describe(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string d = fmt::format("{}:{} ", st.st_uid, st.st_gid);
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK:
      return d + "link -> " + fs::read_symlink(p).string();
    case S_IFDIR:
      d += "folder";
      break;
    case S_IFIFO:
      d += "fifo";
      break;
    case S_IFREG: {
      auto data = os::ReadFile(p);
      d += "file " + (data ? crypto::SHA256Hex(*data).substr(0, 12) : "unreadable");
      break;
    }
    default:
      d += "other";
  }
  return d + fmt::format(" {:04o}", st.st_mode & 07777);
}

// describe() of every entry below `root`, by its path relative to it.
std::map<std::string, std::string> describeTree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out[it->path().lexically_relative(root).string()] = describe(it->path().string());
  }
  return out;
}

void chownTo(const std::string& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

class PathsPosix : public TempDirTest {};

TEST_F(PathsPosix, CopyFile) {
  writeFile(path("src"), "private");
  ::chmod(path("src").c_str(), 0600);
  writeFile(path("dst"), "an older and longer content");
  ::chmod(path("dst").c_str(), 0644);
  ASSERT_FALSE(copyFile(path("src"), path("dst")));
  EXPECT_EQ(readFile(path("dst")), "private");
  struct stat st {};
  ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the copy is as private as the original";

  EXPECT_EQ(copyFile(path("none"), path("dst")).Text(),
            "open " + path("none") + ": no such file or directory");
  EXPECT_EQ(copyFile(path("src"), path("no/dst")).Text(),
            "open " + path("no/dst") + ": no such file or directory");
}

TEST_F(PathsPosix, MoveAcrossFileSystemsCopies) {
  // /dev/shm is a file system of its own on most machines.
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  const std::string restored = "/dev/shm/" + dir_.filename().string();
  writeFile(restored + "/f.txt", "across");
  writeFile(path("dest/f.txt"), "old");
  const Error err = relocateTree(restored, path("dest"));
  fs::remove_all(restored);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readFile(path("dest/f.txt")), "across");
}

TEST_F(PathsPosix, MakeTempDir) {
  auto d = makeTempDir(dir_.string(), "tavo-restore-");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(HasPrefix(*d, path("tavo-restore-")));
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto other = makeTempDir(dir_.string(), "tavo-restore-");
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(*d, *other);
  EXPECT_FALSE(makeTempDir(path("none"), "x-"));
}

// What a restore cut short left is removed at the next start, but only a
// folder the record names as a staging folder; the record goes unless the
// folder could not be removed.
TEST_F(PathsPosix, LeftStagingIsRemoved) {
  LogCapture log;
  struct Case {
    std::string name;
    std::string recorded;  // the record's content; the folder is made first
    bool removed;
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"a staging folder", path("tavo-restore-ab12") + "\n", true,
       "restore: removed " + path("tavo-restore-ab12") + ", left by a restore that was cut short"},
      {"removed already", path("tavo-restore-gone") + "\n", true, ""},
      {"another folder", path("kept") + "\n", false, "names no staging folder"},
      {"a relative name", "tavo-restore-rel\n", false, "names no staging folder"},
      {"a parent's name", path("tavo-restore-x/..") + "\n", false, "names no staging folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const std::string folder = TrimSpace(c.recorded);
    const bool made = c.name != "removed already" && HasPrefix(folder, "/");
    if (made) writeFile(os::JoinPath(folder, "sub/restored.txt"), "restored\n");
    const std::string record = path("restore-staging");
    writeFile(record, c.recorded);
    removeLeftStaging(record);
    EXPECT_FALSE(fs::exists(record));
    if (made) {
      EXPECT_EQ(fs::exists(folder), !c.removed);
    }
    if (c.wantLog.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << log.Joined();
    } else {
      EXPECT_EQ(log.Count(c.wantLog), 1) << log.Joined();
    }
  }
  // Nothing recorded: nothing to do.
  log.Clear();
  removeLeftStaging(path("restore-staging"));
  EXPECT_TRUE(log.Lines().empty()) << log.Joined();
}

// Where a move is impossible, every restored entry is re-created as what it
// is: nothing is followed, no pipe is opened, no device is read, and owners,
// groups and modes (set-id bits included) stay as restic restored them.
TEST_F(PathsPosix, MoveAcrossFileSystemsKeepsWhatWasRestored) {
  const std::string restored = path("restored");
  const std::string mnt = path("mnt");
  fs::create_directories(mnt);
  writeFile(path("root-only"), "secret");
  ::chmod(path("root-only").c_str(), 0600);

  fs::create_directories(restored);
  writeFile(restored + "/a-setuid", "#!/bin/sh\n");
  chownTo(restored + "/a-setuid", kNobody);
  ::chmod((restored + "/a-setuid").c_str(), 04755);
  fs::create_symlink(path("root-only"), restored + "/b-secret");
  fs::create_symlink("/dev/zero", restored + "/c-zero");
  ASSERT_EQ(::mkfifo((restored + "/d-fifo").c_str(), 0640), 0);
  chownTo(restored + "/d-fifo", kNobody);
  writeFile(restored + "/e-private/f.txt", "private");
  ::chmod((restored + "/e-private/f.txt").c_str(), 0644);
  chownTo(restored + "/e-private/f.txt", kNobody);
  chownTo(restored + "/e-private", kNobody);
  ::chmod((restored + "/e-private").c_str(), 0700);
  ASSERT_EQ(::symlink("../elsewhere", (restored + "/f-relative").c_str()), 0);
  chownTo(restored + "/f-relative", kNobody);
  const auto want = describeTree(restored);

  ASSERT_TRUE(onTmpfs(mnt, [&] {
    // Something of another kind stands at two of the names already.
    writeFile(mnt + "/a-setuid", "old");
    fs::create_directories(mnt + "/c-zero");
    const Error err = relocateTree(restored, mnt);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(describeTree(mnt), want);
  }));
}

// A folder missing at its place comes back as restic restored it, with its
// owner and mode: a private folder never shows its files on the way.
TEST_F(AgentTest, InPlaceRestoreKeepsMissingFoldersAsRestored) {
  fs::create_directories(path("inplace"));
  mode("restoreprivate");
  auto a = newAgent();
  a->handleCommand(Context::Background(), "cmd-1", "restore",
                   {{"storageId", "s1"},
                    {"repoName", "r"},
                    {"snapshot", "5eed1e55"},
                    {"paths", json::array({path("inplace/private")})}});
  const auto reports = server_.Of("ReportCommand");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].args[1], "done") << reports[0].args[2];
  struct stat folder {
  }, file{};
  ASSERT_EQ(::lstat(path("inplace/private").c_str(), &folder), 0);
  ASSERT_EQ(::lstat(path("inplace/private/secret.txt").c_str(), &file), 0);
  EXPECT_EQ(folder.st_uid, 65534u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_uid, 65534u);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(path("inplace/private/secret.txt")), "secret");
  // Staged beside the top destination, on its file system: not in the
  // system's temporary folder.
  ASSERT_EQ(resticRuns().size(), 1u);
  EXPECT_EQ(fs::path(resticRuns()[0][8]).parent_path(), path("inplace"));
  for (const auto& e : fs::directory_iterator(path("inplace"))) {
    EXPECT_EQ(e.path().filename(), "private") << "left behind";
  }
}

// The in-place restore as an operator starts it, with the real restic: the
// backed-up tree lies partly on a file system of its own (a tmpfs) and partly
// in the test's folder, and holds a set-uid program of another account, a
// named pipe, a link to /dev/zero and a private folder of readable files.
TEST_F(AgentTest, InPlaceRestoreAcrossTwoFileSystems) {
  ASSERT_NO_FATAL_FAILURE(useRealRestic());

  const std::string work = path("work");
  const std::string mnt = work + "/mnt";
  const std::string data = mnt + "/data";
  const std::string local = work + "/local";
  const std::string outside = path("outside");
  fs::create_directories(mnt);
  fs::create_directories(local);
  fs::create_directories(outside);

  ASSERT_TRUE(onTmpfs(mnt, [&] {
    fs::create_directories(data);
    writeFile(data + "/setuid", "#!/bin/sh\necho hi\n");
    chownTo(data + "/setuid", kNobody);
    ::chmod((data + "/setuid").c_str(), 04755);
    ASSERT_EQ(::mkfifo((data + "/fifo").c_str(), 0640), 0);
    chownTo(data + "/fifo", kNobody);
    fs::create_symlink("/dev/zero", data + "/zero");
    for (const char* name : {"a.txt", "b.txt"}) {
      writeFile(data + "/private/" + name, name);
      ::chmod((data + "/private/" + name).c_str(), 0644);
      chownTo(data + "/private/" + name, kNobody);
    }
    chownTo(data + "/private", kNobody);
    ::chmod((data + "/private").c_str(), 0700);
    writeFile(data + "/docs/note.txt", "note");
    writeFile(local + "/f.txt", "local");
    const auto wantData = describeTree(data);
    const auto wantLocal = describeTree(local);

    schedule::Settings never;
    never.BackupTime = "never";
    serve(never, "UTC", {data, local});
    auto a = newAgent();
    a->refreshPaths(Context::Background());
    const JobResult job = a->runBackup(Context::Background(), "day", "", "2025-12-03");
    ASSERT_FALSE(job.err) << job.err.Text();
    const std::string snapshot = LoadJobs(path("jobs.json")).Last->Snapshot;
    ASSERT_FALSE(snapshot.empty());

    // Everything changed or gone since the backup.
    writeFile(data + "/setuid", "changed");
    chownTo(data + "/setuid", 0);
    ::chmod((data + "/setuid").c_str(), 0755);
    fs::remove(data + "/fifo");
    fs::remove(data + "/zero");
    writeFile(data + "/zero", "a file now");
    fs::remove_all(data + "/private");
    fs::remove(data + "/docs/note.txt");
    writeFile(local + "/f.txt", "changed");

    const Params params = {{"storageId", "s1"},
                           {"repoName", "r"},
                           {"snapshot", snapshot},
                           {"paths", json::array({data, local})}};
    a->handleCommand(Context::Background(), "restore-1", "restore", params);
    auto reports = server_.Of("ReportCommand");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].args[1], "done") << reports[0].args[2];
    EXPECT_EQ(describeTree(data), wantData);
    EXPECT_EQ(describeTree(local), wantLocal);
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(HasPrefix(e.path().filename().string(), "tavo-restore-"))
          << "the staging folder is left: " << e.path();
    }

    // A folder swapped for a link since: nothing is written where it leads.
    fs::remove_all(data + "/docs");
    fs::create_directory_symlink(outside, data + "/docs");
    a->handleCommand(Context::Background(), "restore-2", "restore", params);
    reports = server_.Of("ReportCommand");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].args[1], "error");
    EXPECT_EQ(reports[1].args[2], "not restoring into " + data + "/docs: it is a symbolic link");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(data + "/docs"));
  }));
  os::Unsetenv("RESTIC_CACHE_DIR");
}

}  // namespace
}  // namespace tavo::agent
