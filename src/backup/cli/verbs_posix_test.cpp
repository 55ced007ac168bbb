// Removing the base folder on Linux: links and mounts below it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "backup/cli/cli_internal.h"
#include "common/os.h"
#include "support/appliance.h"
#include "support/tempdir.h"

namespace tavo::cli {
namespace {

using namespace internal;
namespace fs = std::filesystem;

// Every entry below `root`, links as themselves, by relative path.
std::set<std::string> entries(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// A file's text, or a note that it is gone.
std::string textOf(const fs::path& p) {
  auto text = os::ReadFile(p.string());
  return text ? *text : "(gone: " + text.error().Text() + ")";
}

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // What lies outside the base folder and must survive it.
    fs::create_directories(outside() / "docs");
    ASSERT_FALSE(testsupport::WriteFile((outside() / "docs" / "keep.txt").string(), "keep"));
    ASSERT_FALSE(testsupport::WriteFile((outside() / "secret").string(), "keep"));
    want_ = entries(outside());
    // The base folder, root's alone, below folders only root may change.
    fs::create_directories(base() / "state" / "bin");
    fs::permissions(base(), fs::perms::owner_all);
    ASSERT_FALSE(testsupport::WriteFile((base() / "agent.json").string(), "{}"));
    ASSERT_FALSE(testsupport::WriteFile((base() / "state" / "jobs.json").string(), "{}"));
  }

  fs::path dir() const { return tmp_.path(); }
  fs::path outside() const { return dir() / "outside"; }
  fs::path base() const { return dir() / "Tavo" / "Agent"; }

  testsupport::TempDir tmp_{"tavo-cli-wipe"};
  std::set<std::string> want_;
};

TEST_F(RemoveTree, LinksAreRemovedNotFollowed) {
  fs::create_directory_symlink(outside(), base() / "state" / "to-folder");
  fs::create_directory_symlink(outside() / "docs", base() / "state" / "bin" / "deeper");
  fs::create_symlink(outside() / "secret", base() / "to-file");
  fs::create_symlink("../../outside", base() / "relative");
  fs::create_symlink(base() / "missing", base() / "dangling");
  ASSERT_EQ(::mkfifo((base() / "fifo").c_str(), 0600), 0);

  EXPECT_FALSE(removeTree(base().string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base())));
  EXPECT_TRUE(fs::exists(dir() / "Tavo")) << "only the base folder goes";
  EXPECT_EQ(entries(outside()), want_);
  EXPECT_EQ(textOf(outside() / "secret"), "keep");

  EXPECT_FALSE(removeTree(base().string())) << "a missing folder is no error";
  EXPECT_FALSE(removeTree((dir() / "no" / "such" / "Agent").string()));
}

TEST_F(RemoveTree, BaseFolderThatIsALinkGoesAlone) {
  fs::remove_all(base());
  fs::create_directory_symlink(outside(), base());
  EXPECT_FALSE(removeTree(base().string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base())));
  EXPECT_EQ(entries(outside()), want_);
}

// Below a folder that another account may change, the base folder's name
// could be swapped for anything between the check and the removal.
TEST_F(RemoveTree, RefusedBelowAFolderOthersMayChange) {
  fs::permissions(dir() / "Tavo", fs::perms::all);
  Error err = removeTree(base().string());
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("Tavo"), std::string::npos) << err.Text();
  EXPECT_TRUE(fs::exists(base() / "agent.json")) << "nothing is removed";
}

// What is mounted below the base folder belongs to another file system: its
// files are never removed, and the folder stays with the mount.
TEST_F(RemoveTree, MountedFileSystemIsNotEntered) {
  const fs::path mnt = base() / "state" / "mnt";
  fs::create_directory(mnt);
  if (::mount("tavo-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ASSERT_FALSE(testsupport::WriteFile((mnt / "data.txt").string(), "mounted"));

  Error err = removeTree(base().string());
  EXPECT_TRUE(err) << "the mount point cannot go while mounted";
  EXPECT_EQ(textOf(mnt / "data.txt"), "mounted");
  EXPECT_FALSE(fs::exists(base() / "agent.json")) << "everything else has gone";
  EXPECT_FALSE(fs::exists(base() / "state" / "jobs.json"));
}

}  // namespace
}  // namespace tavo::cli
