#include "common/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace tavo::os
