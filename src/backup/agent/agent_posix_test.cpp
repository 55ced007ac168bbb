// The POSIX side of restores: file copies that keep permissions, moves
// across file systems and private temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup/agent/agent.h"
#include "support/agent.h"
#include "support/matchers.h"

namespace tavo::agent {
namespace {

using namespace testsupport;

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
  const Error err = relocateTree(
      restored, [&](std::string_view rel, bool) { return path("dest/" + std::string(rel)); });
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

}  // namespace
}  // namespace tavo::agent
