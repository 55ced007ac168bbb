#include "common/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <unistd.h>

#include "support/files_posix.h"
#endif

namespace tavo::os {
namespace {

TEST(Os, ExecutableIsThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Text();
  const std::filesystem::path p(*exe);
  EXPECT_TRUE(p.is_absolute()) << *exe;
  EXPECT_EQ(p.stem(), "tavo_common_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << *exe;
}

TEST(Os, DirName) {
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"/usr/local/bin/tavo-agent", "/usr/local/bin"},
      {"/tavo-agent", "/"},
      {"tavo-agent", ""},
      {"state/ledger.json", "state"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.want);
  }
}

TEST(Os, MkdirAllAndExists) {
  const auto base = std::filesystem::temp_directory_path() / ("tavo-os-" + std::to_string(ProcessID()));
  const std::string deep = (base / "a" / "b" / "c").string();
  EXPECT_FALSE(Exists(deep));
  ASSERT_FALSE(MkdirAll(deep)) << "a fresh tree";
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(Exists(deep));
  EXPECT_FALSE(MkdirAll(deep)) << "an existing folder is no error";

  const std::string file = (base / "file").string();
  { std::ofstream(file) << "x"; }
  const Error err = MkdirAll(file + "/sub");
  EXPECT_EQ(err.Text(), "mkdir " + file + ": not a directory");  // the file in the way
  std::filesystem::remove_all(base);
}

// A folder tree with a link to a folder outside it: listing sees the link as
// a link, removal takes the link and leaves its target alone. (On Windows,
// whose C++ library cannot make links, os_win_test.cpp does the same with
// the system's calls.)
#ifndef _WIN32
TEST(Os, ReadDirAndRemoveAllNeverFollowLinks) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("tavo-os-rm-" + std::to_string(ProcessID()));
  fs::remove_all(base);
  const fs::path tree = base / "tree", outside = base / "outside";
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(outside);
  { std::ofstream(tree / "sub" / "deeper" / "f") << "x"; }
  { std::ofstream(outside / "keep") << "x"; }
  fs::create_directory_symlink(outside, tree / "sub" / "link");
  fs::create_symlink(outside / "keep", tree / "filelink");

  auto entries = ReadDir((tree / "sub").string());
  ASSERT_TRUE(entries) << entries.error().Text();
  std::map<std::string, std::pair<bool, bool>> seen;  // name -> folder, link
  for (const auto& e : *entries) seen[e.Name] = {e.Folder, e.Link};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{{"deeper", {true, false}},
                                                               {"link", {false, true}}}));
  EXPECT_TRUE(Lexists((tree / "sub" / "link").string()));
  auto real = RealPath((tree / "sub" / "link").string());
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(*real, fs::canonical(outside).string());

  ASSERT_FALSE(RemoveAll(tree.string()));
  EXPECT_FALSE(Lexists(tree.string()));
  EXPECT_TRUE(fs::exists(outside / "keep")) << "the link's target is left alone";
  EXPECT_FALSE(RemoveAll(tree.string())) << "a missing path is no error";

  EXPECT_EQ(ReadDir((base / "none").string()).error().Text(),
            "open " + (base / "none").string() + ": no such file or directory");
  EXPECT_EQ(RealPath((base / "none").string()).error().Text(),
            "realpath " + (base / "none").string() + ": no such file or directory");
  fs::remove_all(base);
}
#endif

#ifdef __GLIBC__
// The pages of this process in memory now.
long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Os, LargeFreedBlocksGoBackToTheSystem) {
  if (testsupport::kSanitized) {
    GTEST_SKIP() << "the sanitizers keep freed memory in a quarantine of their own";
  }
  GiveBackLargeBlocks();
  // As an answer read and decoded: a large block, and small ones made after
  // it that stay when it is freed.
  std::vector<std::unique_ptr<char[]>> kept;
  const long before = residentKiB();
  for (int i = 0; i < 4; ++i) {
    std::string large(16 << 20, 'x');
    kept.push_back(std::make_unique<char[]>(64));
  }
  EXPECT_LT(residentKiB() - before, 8 * 1024) << "KiB in memory before: " << before;
}
#endif

}  // namespace
}  // namespace tavo::os
